#!/usr/bin/python3
"""Memory per idle connection: holds N idle connections on one listener of the real
frame (frame-test-server, whose echo session adds nothing of its own) and reports the
growth of the server's resident memory per connection.

    bench/idle_connections.py [BIN_DIR] [N]      (defaults: build/bin, 10000)
"""

import os
import pathlib
import resource
import socket
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "build" / "bin"
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 10000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def open_connections(port, count):
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        conns.append(s)
    for s in conns:  # every session has been created and has greeted
        assert s.recv(64).startswith(b"+OK")
    return conns


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < COUNT + 100:
        sys.exit(f"need at least {COUNT + 100} descriptors, have {hard}")
    home = pathlib.Path(tempfile.mkdtemp(prefix="ferrymail-bench-"))
    port = free_port()
    (home / "conf").mkdir()
    settings = {"pop3d/ipaddress": "127.0.0.1", "pop3d/listenport": port, "pop3d/listenqueue": 4096,
                "pop3d/maxconnections": COUNT * 2, "pop3d/singleconnections": COUNT * 2,
                "smtpd/enabled": 0, "imap4d/enabled": 0, "rocd/enabled": 0}
    (home / "conf" / "config.txt").write_bytes(
        ("\r\n#\r\n\r\n" + "\r\n".join(f"{k}: {v}" for k, v in settings.items())).encode())
    server = subprocess.Popen([str(BIN / "frame-test-server"), "/s"], env=dict(os.environ, FERRYMAIL_HOME=str(home)))
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        warm = open_connections(port, 500)  # thread buffers, allocator arenas
        for s in warm:
            s.close()
        time.sleep(1)
        before = rss_kb(server.pid)
        conns = open_connections(port, COUNT)
        time.sleep(1)
        after = rss_kb(server.pid)
        per_connection = (after - before) * 1024 / COUNT
        print(f"idle connections: {COUNT}")
        print(f"server resident memory: {before} kB before, {after} kB with the connections")
        print(f"per connection: {per_connection:.0f} bytes (target: at most 4096)")
        for s in conns:
            s.close()
    finally:
        server.kill()
        server.wait()
        subprocess.run(["rm", "-rf", str(home)])


if __name__ == "__main__":
    main()
