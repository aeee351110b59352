#!/usr/bin/python3
"""Remote-operation protocol throughput and footprint on loopback (no peer speaks this
protocol, so the figures stand alone):

- small requests per second: 10 client processes, each sending code 9 (no operation)
  and waiting for its reply, one at a time;
- the time to list 10,000 accounts of one domain (code 25, one request);
- the resident memory of one idle admin connection (the growth over 1,000 of them).

    bench/rocd.py [BIN_DIR] [SECONDS]      (defaults: build/bin, 5)

Prints one JSON object. Run it several times and take medians: the machine is shared.
"""

import json
import multiprocessing
import os
import pathlib
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from rocd_client import RocdClient, number, text  # noqa: E402

BIN = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "build" / "bin"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
CLIENTS = 10
USERS = 10000
IDLE = 1000
PASSWORD = "Bench-pass1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def noop_worker(port, seconds, results):
    c = RocdClient.tcp(port)
    frame = struct.pack(">II", 9, 0)
    expected = struct.pack(">III", 10, 4, 0)
    done = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for _ in range(100):
            c.sock.sendall(frame)
            assert c.recv_exact(12) == expected
        done += 100
    results.put(done)
    c.close()


def make_users(home, count):
    """Account folders with user.dat records copied from one made by the admin tool (the
    same bytes but the name), so that filling a domain takes seconds, not minutes."""
    admin = [str(BIN / "ferrymail-admin"), "--home", str(home)]
    subprocess.run(admin + ["domain", "add", "bench.test"], check=True, capture_output=True)
    subprocess.run(admin + ["user", "add", "u00000@bench.test", "--password", PASSWORD], check=True,
                   capture_output=True)
    users = home / "data" / "bench.test" / "user"
    record = (users / "u00000" / "user.dat").read_bytes()
    for i in range(1, count):
        name = f"u{i:05d}"
        folder = users / name
        folder.mkdir(mode=0o700)
        (folder / "user.dat").write_bytes(name.encode().ljust(33, b"\0") + record[33:])


def main():
    home = pathlib.Path(tempfile.mkdtemp(prefix="rocd-bench-"))
    port = free_port()
    conf = home / "conf"
    conf.mkdir(parents=True)
    settings = {"rocd/ipaddress": "127.0.0.1", "rocd/listenport": port, "rocd/maxconnections": IDLE + 50,
                "rocd/singleconnections": IDLE + 50}
    for service in ("smtpd", "pop3d", "imap4d"):
        settings[f"{service}/enabled"] = 0
    (conf / "config.txt").write_bytes(("\r\n#\r\n\r\n" + "\r\n".join(f"{k}: {v}" for k, v in settings.items())).encode())
    make_users(home, USERS)
    subprocess.run([str(BIN / "ferrymail-admin"), "--home", str(home), "system", "password", "--password", PASSWORD],
                   check=True, capture_output=True)
    proc = subprocess.Popen([str(BIN / "FerrymailSvr"), "/s"], env=dict(os.environ, FERRYMAIL_HOME=str(home)))
    try:
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        result = {"clients": CLIENTS, "seconds": SECONDS}

        queue = multiprocessing.Queue()
        workers = [multiprocessing.Process(target=noop_worker, args=(port, SECONDS, queue)) for _ in range(CLIENTS)]
        for w in workers:
            w.start()
        total = sum(queue.get() for _ in workers)
        for w in workers:
            w.join()
        result["noop_per_second"] = round(total / SECONDS)

        with RocdClient.tcp(port, timeout=60) as c:
            assert c.login("system", PASSWORD)[0] == 0
            times = []
            for _ in range(5):
                start = time.perf_counter()
                reply = c.request(25, text("bench.test") + number(0) + number(USERS))
                times.append(time.perf_counter() - start)
                assert reply.status == 0 and reply.fields.number() == USERS
            times.sort()
            result["list_10000_users_ms_median"] = round(times[len(times) // 2] * 1000, 1)
            result["list_10000_users_ms_first"] = round(times[0] * 1000, 1)

        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        time.sleep(0.5)
        before = rss_kb(proc.pid)
        idle = [RocdClient.tcp(port) for _ in range(IDLE)]
        time.sleep(0.5)
        after = rss_kb(proc.pid)
        result["idle_connection_kb"] = round((after - before) / IDLE, 1)
        for c in idle:
            c.close()
        print(json.dumps(result))
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
