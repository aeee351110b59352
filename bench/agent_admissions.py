"""Connections admitted per second by a real FerrymailSvr, with no filter agent and with the
sample agent loaded (and a second server with none, for the spread between identical
servers): each connection is opened, its SMTP greeting read, and closed, one
after the other (so the figure is the whole admission path's latency, agent included).

    /usr/bin/python3 bench/agent_admissions.py BIN_DIR [CONNECTIONS] [RUNS]
"""

import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SERVICES = ["smtpd", "smtpd/ssl", "pop3d", "pop3d/ssl", "imap4d", "imap4d/ssl", "rocd"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(bin_dir, home, filters):
    (home / "conf").mkdir(parents=True)
    ports = {name: free_port() for name in SERVICES}
    settings = [f"{name}/ipaddress: 127.0.0.1\r\n{name}/listenport: {port}" for name, port in ports.items()]
    (home / "conf" / "config.txt").write_bytes(("\r\n#\r\n\r\n" + "\r\n".join(settings)).encode())
    (home / "conf" / "filters.txt").write_text(filters)
    (home / "conf" / "sample-agent.txt").write_text("192.0.2.1\n")
    proc = subprocess.Popen([str(bin_dir / "FerrymailSvr"), "/s"], env=dict(os.environ, FERRYMAIL_HOME=str(home)),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", ports["smtpd"]), timeout=1).close()
            return proc, ports["smtpd"]
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server did not listen")


def rate(port, connections):
    began = time.perf_counter()
    for _ in range(connections):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            if not client.recv(256).startswith(b"220"):
                raise SystemExit("no greeting")
    return connections / (time.perf_counter() - began)


def main():
    bin_dir = pathlib.Path(sys.argv[1])
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    sample = bin_dir.parent / "lib" / "sample_agent.so"
    work = pathlib.Path(tempfile.mkdtemp(prefix="agent-admissions."))
    try:
        servers = {}
        # Two servers without an agent show how far two identical servers differ on this
        # machine, which is what a difference with the agent must be read against.
        for name, filters in (("no agent (1)", ""), ("sample agent", f"sample <{sample}>\n"), ("no agent (2)", "")):
            servers[name] = start(bin_dir, work / name.replace(" ", "-").replace("(", "").replace(")", ""), filters)
        results = {name: [] for name in servers}
        for _ in range(runs):  # interleaved, so that both see the same machine load
            for name, (_, port) in servers.items():
                results[name].append(rate(port, connections))
        for name, rates in results.items():
            print(f"| {name} | {statistics.median(rates):.0f} connections/s | "
                  f"{1e6 / statistics.median(rates):.1f} µs per connection |")
    finally:
        for proc, _ in servers.values():
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
