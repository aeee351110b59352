#!/usr/bin/python3
"""eod_load.py PORT CLIENT_IP MESSAGES MESSAGE_FILE OUT.json

Sends the message in MESSAGE_FILE (CR LF lines, already dot-stuffed) MESSAGES times, one
SMTP session each, from CLIENT_IP to u@example.test, and times two things per message:
  eod   end of data: from sending the end mark ".\r\n" to the reply. Before the mark is
        sent the client waits until the kernel has handed every body byte over (the send
        queue is empty, SIOCOUTQ) and then 0.1 s more, so the server has read the body
        and the time is only the server's end-of-data work (checks and commit).
  data  the whole DATA phase: from the 354 reply to the final reply, body transfer
        included, minus the 0.1 s pause.
Writes the lists of both (milliseconds) and the replies to OUT.json. A reply other than
250 is recorded, not fatal, so a refusal shows in the result."""

import fcntl
import json
import socket
import struct
import sys
import termios
import time

from smtp_sessions import reply

port, client, count, path, out = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
BODY = open(path, "rb").read()
assert BODY.endswith(b"\r\n")
PAUSE = 0.1


def unsent(sock):
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def one():
    with socket.create_connection(("127.0.0.1", port), timeout=120, source_address=(client, 0)) as sock:
        buffer = [b""]
        assert reply(sock, buffer).startswith(b"220")
        for command in (b"EHLO client.bench.test", b"MAIL FROM:<a@sender.test>", b"RCPT TO:<u@example.test>"):
            sock.sendall(command + b"\r\n")
            got = reply(sock, buffer)
            assert got.startswith(b"250"), (command, got)
        sock.sendall(b"DATA\r\n")
        assert reply(sock, buffer).startswith(b"354")
        start = time.monotonic()
        sock.sendall(BODY)
        while unsent(sock) > 0:
            time.sleep(0.001)
        time.sleep(PAUSE)
        mark = time.monotonic()
        sock.sendall(b".\r\n")
        final = reply(sock, buffer)
        done = time.monotonic()
        try:
            sock.sendall(b"QUIT\r\n")
            reply(sock, buffer)
        except (OSError, RuntimeError):
            pass  # a refusal may close the connection
        return (done - mark) * 1000, (done - start - PAUSE) * 1000, final.decode(errors="replace")


results = [one() for _ in range(count)]
json.dump({"eod_ms": [r[0] for r in results], "data_ms": [r[1] for r in results],
           "replies": sorted({r[2] for r in results})}, open(out, "w"))
