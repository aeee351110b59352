"""Shared by the SMTP load drivers of bench/: reading one reply, and running numbered
sessions spread over processes."""

import multiprocessing as mp
import sys
import time


def reply(sock, buffer):
    """The last line of the next reply on `sock`; `buffer` is a one-item list holding what
    was read beyond it."""
    while True:
        while b"\r\n" not in buffer[0]:
            chunk = sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            buffer[0] += chunk
        line, buffer[0] = buffer[0].split(b"\r\n", 1)
        if line[3:4] != b"-":
            return line


def _worker(session, index, sessions, procs, queue):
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


def run(session, sessions, procs, name):
    """Runs session(k) for k in range(sessions) over `procs` processes; `session` returns
    whether its message was accepted. Returns the rate (sessions per second of wall-clock
    time), the accepted and refused counts and the median and 99th-percentile session
    time; exits with the first error a session raised."""
    queue = mp.Queue()
    workers = [mp.Process(target=_worker, args=(session, i, sessions, procs, queue)) for i in range(procs)]
    t0 = time.monotonic()
    for w in workers:
        w.start()
    results = [queue.get() for _ in workers]
    for w in workers:
        w.join()
    elapsed = time.monotonic() - t0
    errors = [r for r in results if isinstance(r, str)]
    if errors:
        sys.exit(f"{name}: {errors[0]}")
    times = sorted(t for r in results for t in r[2])
    return dict(rate=sessions / elapsed, accepted=sum(r[0] for r in results), refused=sum(r[1] for r in results),
                p50_ms=times[len(times) // 2] * 1000, p99_ms=times[int(len(times) * 0.99)] * 1000, seconds=elapsed)
