#!/usr/bin/python3
"""traffic_load.py PORT MODE SESSIONS RECIPIENTS PROCS OUT.json

SMTP sessions of one message each (1 KB), spread over PROCS processes. MODE:
  anon  session k comes from 127.3.<a/250>.<a%250+1> with a = k % 200, unauthenticated,
        MAIL FROM <s<a>@sender.test>;
  auth  session k comes from 127.0.0.1 and authenticates (AUTH LOGIN) as
        user<j>@domain<j>.test with j = k % 50 (password "Bench-pass1"), MAIL FROM that
        address.
Each message goes to RECIPIENTS recipients: u@example.test when RECIPIENTS is 1 in anon
mode, otherwise r<k>-<n>@remote.test (relayed). Writes the rate (sessions per second of
wall-clock time), the accepted and refused counts and the median and 99th-percentile
session time to OUT.json. A refused message is counted, a protocol surprise aborts."""

import base64
import json
import socket
import sys

from smtp_sessions import reply, run

port, mode, sessions, recipients, procs, out = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]),
                                                int(sys.argv[5]), sys.argv[6])
BODY = b"Subject: bench\r\n\r\n" + (b"x" * 70 + b"\r\n") * 14 + b".\r\n"


def command(sock, buffer, text, code):
    sock.sendall(text + b"\r\n")
    got = reply(sock, buffer)
    if not got.startswith(code):
        raise RuntimeError(f"{text!r}: {got!r}")
    return got


def session(k):
    if mode == "anon":
        a = k % 200
        source, sender, user = f"127.3.{a // 250}.{a % 250 + 1}", f"s{a}@sender.test", None
    else:
        j = k % 50
        source, user = "127.0.0.1", f"user{j}@domain{j}.test"
        sender = user
    if recipients == 1 and mode == "anon":
        rcpts = ["u@example.test"]
    else:
        rcpts = [f"r{k}-{n}@remote.test" for n in range(recipients)]
    with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as sock:
        buffer = [b""]
        assert reply(sock, buffer).startswith(b"220")
        command(sock, buffer, b"EHLO client.bench.test", b"250")
        if user:
            command(sock, buffer, b"AUTH LOGIN", b"334")
            command(sock, buffer, base64.b64encode(user.encode()), b"334")
            command(sock, buffer, base64.b64encode(b"Bench-pass1"), b"235")
        command(sock, buffer, b"MAIL FROM:<" + sender.encode() + b">", b"250")
        taken = 0
        for rcpt in rcpts:
            sock.sendall(b"RCPT TO:<" + rcpt.encode() + b">\r\n")
            got = reply(sock, buffer)
            if got.startswith(b"250"):
                taken += 1
            elif not got[:1] in (b"4", b"5"):
                raise RuntimeError(got)
        accepted = False
        if taken:
            command(sock, buffer, b"DATA", b"354")
            sock.sendall(BODY)
            got = reply(sock, buffer)
            accepted = got.startswith(b"250")
            if not accepted and not got[:1] in (b"4", b"5"):
                raise RuntimeError(got)
        sock.sendall(b"QUIT\r\n")
        try:
            reply(sock, buffer)
        except RuntimeError:
            pass
        return accepted


if __name__ == "__main__":
    json.dump(run(session, sessions, procs, "traffic_load"), open(out, "w"))
