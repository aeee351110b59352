"""Shared fixtures: the real FerrymailSvr in a temporary program folder, every listener on
a free loopback port.

The binaries come from FERRYMAIL_BIN_DIR, else <repo>/build/bin. Run with Debian's
/usr/bin/python3, where the python3-* test packages (aiosmtpd, dkim, dns) live.
"""

import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CONTROL_SOCKET = "lock/{933495A9-9CBF-4517-80E5-9C08763A3984}.sock"

# Listener name -> the keys that place it: (address key, port key).
LISTENERS = {
    "smtp": ("smtpd/ipaddress", "smtpd/listenport"),
    "smtps": ("smtpd/ssl/ipaddress", "smtpd/ssl/listenport"),
    "pop3": ("pop3d/ipaddress", "pop3d/listenport"),
    "pop3s": ("pop3d/ssl/ipaddress", "pop3d/ssl/listenport"),
    "imap": ("imap4d/ipaddress", "imap4d/listenport"),
    "imaps": ("imap4d/ssl/ipaddress", "imap4d/ssl/listenport"),
    "rocd": ("rocd/ipaddress", "rocd/listenport"),
}

START_TIMEOUT = float(os.environ.get("FERRYMAIL_START_TIMEOUT", "30"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(folder, settings, head=""):
    """Writes conf/config.txt as the server does: head, the separator, CR LF lines."""
    conf = pathlib.Path(folder) / "conf"
    conf.mkdir(parents=True, exist_ok=True)
    body = "\r\n".join(f"{key}: {value}" for key, value in settings.items())
    (conf / "config.txt").write_bytes((head + "\r\n#\r\n\r\n" + body).encode())


def read_config(folder):
    """The keys of conf/config.txt in file order, as (key, value) pairs, and its head."""
    data = (pathlib.Path(folder) / "conf" / "config.txt").read_bytes().decode("latin-1")
    head, _, body = data.partition("#\r\n\r\n")
    pairs = []
    for line in body.split("\r\n"):
        if line[:1] in (" ", "\t") and pairs:  # a continued value
            key, value = pairs.pop()
            pairs.append((key, value + "\r\n" + line))
            continue
        key, _, value = line.partition(": ")
        pairs.append((key, value))
    return head.strip(), pairs


def connect_control(folder):
    """A client socket connected to the server's control channel. Deep temporary folders
    exceed the 108 bytes of a socket address, so the folder is reached through /proc."""
    lock = os.open(pathlib.Path(folder) / "lock", os.O_PATH | os.O_DIRECTORY)
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        client.connect(f"/proc/self/fd/{lock}/{pathlib.Path(CONTROL_SOCKET).name}")
    except OSError:
        client.close()
        raise
    finally:
        os.close(lock)
    return client


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.fixture(scope="session")
def bin_dir():
    path = pathlib.Path(os.environ.get("FERRYMAIL_BIN_DIR", REPO / "build" / "bin"))
    assert (path / "FerrymailSvr").exists(), f"build first: {path}/FerrymailSvr is missing"
    return path


@pytest.fixture
def ports():
    return {name: free_port() for name in LISTENERS}


@pytest.fixture
def program_folder(tmp_path, ports):
    """A fresh program folder whose config places every listener on loopback."""
    folder = tmp_path / "home"
    settings = {}
    for name, (address_key, port_key) in LISTENERS.items():
        settings[address_key] = "127.0.0.1"
        settings[port_key] = str(ports[name])
    write_config(folder, settings)
    return folder


class Server:
    """One running FerrymailSvr."""

    def __init__(self, bin_dir, home, ports, binary="FerrymailSvr"):
        self.bin_dir = bin_dir
        self.binary = binary
        self.home = pathlib.Path(home)
        self.ports = ports
        self.env = {}  # extra environment for the server process
        self.proc = None

    def start(self):
        env = dict(os.environ, FERRYMAIL_HOME=str(self.home), **self.env)
        self.proc = subprocess.Popen([str(self.bin_dir / self.binary), "/s"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: (self.home / CONTROL_SOCKET).exists() or self.proc.poll() is not None,
                 START_TIMEOUT, "the server's control socket")
        assert self.proc.poll() is None, f"server ended at start: {self.proc.stderr.read()!r}"
        return self

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=30)
        if self.proc and self.proc.stderr:
            self.proc.stderr.close()

    def restart(self):
        self.kill()
        (self.home / CONTROL_SOCKET).unlink(missing_ok=True)
        return self.start()

    def wait_listening(self, name, host="127.0.0.1", timeout=START_TIMEOUT):
        """Waits until the listener `name` (a key of LISTENERS) accepts connections."""
        def accepting():
            try:
                socket.create_connection((host, self.ports[name]), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(accepting, timeout, f"the {name} listener")

    def events(self):
        path = self.home / "log" / "events.log"
        return path.read_text(errors="replace") if path.exists() else ""


@pytest.fixture
def server_factory(bin_dir, program_folder, ports):
    """Builds (not starts) a Server for the test's program folder; kills it at the end."""
    servers = []

    def make(binary="FerrymailSvr"):
        server = Server(bin_dir, program_folder, ports, binary)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.kill()


@pytest.fixture
def server(server_factory):
    """A started server."""
    return server_factory().start()
