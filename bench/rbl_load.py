#!/usr/bin/python3
"""rbl_load.py PORT ADDRESSES SESSIONS PROCS OUT.json

SMTP sessions from many client addresses: session k comes from 127.1.<k/250>.<k%250+1>
(k taken modulo ADDRESSES; every 127.x address is local on Linux, so no alias is needed)
and sends MAIL FROM <a@spf.bench.test>, RCPT TO <u@example.test> and, when the RCPT is
accepted, one 1 KB message, then QUIT. PROCS processes share the SESSIONS. Writes the
rate (sessions per second of wall-clock time), the accepted and refused counts and the
median and 99th-percentile session time to OUT.json. A protocol surprise aborts."""

import json
import multiprocessing as mp
import socket
import sys
import time

port, addresses, sessions, procs, out = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                         int(sys.argv[4]), sys.argv[5])
BODY = b"Subject: bench\r\n\r\n" + (b"x" * 70 + b"\r\n") * 14 + b".\r\n"


def address(k):
    k %= addresses
    return f"127.1.{k // 250}.{k % 250 + 1}"


def reply(sock, buffer):
    while True:
        while b"\r\n" not in buffer[0]:
            chunk = sock.recv(4096)
            if not chunk:
                raise RuntimeError("connection closed")
            buffer[0] += chunk
        line, buffer[0] = buffer[0].split(b"\r\n", 1)
        if line[3:4] != b"-":
            return line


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


def worker(index, queue):
    accepted = refused = 0
    times = []
    try:
        for k in range(index, sessions, procs):
            t0 = time.monotonic()
            if session(k):
                accepted += 1
            else:
                refused += 1
            times.append(time.monotonic() - t0)
    except Exception as error:  # reported by the parent, which would wait forever otherwise
        queue.put(repr(error))
        return
    queue.put((accepted, refused, times))


if __name__ == "__main__":
    queue = mp.Queue()
    workers = [mp.Process(target=worker, args=(i, queue)) for i in range(procs)]
    t0 = time.monotonic()
    for w in workers:
        w.start()
    results = [queue.get() for _ in workers]
    for w in workers:
        w.join()
    elapsed = time.monotonic() - t0
    errors = [r for r in results if isinstance(r, str)]
    if errors:
        sys.exit("rbl_load: " + errors[0])
    times = sorted(t for r in results for t in r[2])
    result = dict(rate=sessions / elapsed, accepted=sum(r[0] for r in results), refused=sum(r[1] for r in results),
                  p50_ms=times[len(times) // 2] * 1000, p99_ms=times[int(len(times) * 0.99)] * 1000,
                  seconds=elapsed)
    json.dump(result, open(out, "w"))
