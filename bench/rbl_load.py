#!/usr/bin/python3
"""rbl_load.py PORT ADDRESSES SESSIONS PROCS OUT.json

SMTP sessions from many client addresses: session k comes from 127.1.<k/250>.<k%250+1>
(k taken modulo ADDRESSES; every 127.x address is local on Linux, so no alias is needed)
and sends MAIL FROM <a@spf.bench.test>, RCPT TO <u@example.test> and, when the RCPT is
accepted, one 1 KB message, then QUIT. PROCS processes share the SESSIONS. Writes the
rate (sessions per second of wall-clock time), the accepted and refused counts and the
median and 99th-percentile session time to OUT.json. A protocol surprise aborts."""

import json
import socket
import sys

from smtp_sessions import reply, run

port, addresses, sessions, procs, out = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                         int(sys.argv[4]), sys.argv[5])
BODY = b"Subject: bench\r\n\r\n" + (b"x" * 70 + b"\r\n") * 14 + b".\r\n"


def address(k):
    k %= addresses
    return f"127.1.{k // 250}.{k % 250 + 1}"


def session(k):
    with socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(address(k), 0)) as sock:
        buffer = [b""]
        assert reply(sock, buffer).startswith(b"220")
        for command, code in ((b"EHLO client.bench.test", b"250"), (b"MAIL FROM:<a@spf.bench.test>", b"250")):
            sock.sendall(command + b"\r\n")
            got = reply(sock, buffer)
            assert got.startswith(code), got
        sock.sendall(b"RCPT TO:<u@example.test>\r\n")
        rcpt = reply(sock, buffer)
        accepted = rcpt.startswith(b"250")
        if accepted:
            sock.sendall(b"DATA\r\n")
            assert reply(sock, buffer).startswith(b"354")
            sock.sendall(BODY)
            got = reply(sock, buffer)
            assert got.startswith(b"250"), got
        elif not rcpt.startswith(b"5"):
            raise RuntimeError(rcpt)
        sock.sendall(b"QUIT\r\n")
        reply(sock, buffer)
        return accepted


if __name__ == "__main__":
    json.dump(run(session, sessions, procs, "rbl_load"), open(out, "w"))
