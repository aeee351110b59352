"""What the SMTP end-to-end tests share: a server with a certificate and the account
alice@example.test, and a raw dialogue client that reads whole multi-line replies."""

import base64
import socket
import ssl
import subprocess

import pytest

from conftest import read_config, write_config
from tls_material import make_pfx

USER = "alice@example.test"
PASSWORD = "Wonder1and"


def no_check():
    """A TLS client context that takes the server's self-signed test certificate."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def configure(folder, **settings):
    values = dict(read_config(folder)[1])
    values.update({key.replace("__", "/"): str(value) for key, value in settings.items()})
    write_config(folder, values)


def admin(bin_dir, home, *words, stdin=None):
    done = subprocess.run([str(bin_dir / "ferrymail-admin"), "--home", str(home), *words],
                          input=stdin, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done


def start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery, env=None, **settings):
    pfx = make_pfx(tmp_path, "server")
    configure(program_folder, ssl__certpath=pfx, ssl__certpassword="secret", log__smtpfilelog=1,
              smtpsend__delivery__stop=1 if hold_delivery else 0, **settings)
    server = server_factory()
    server.env.update(env or {})
    server.start()
    admin(bin_dir, server.home, "domain", "add", "example.test")
    admin(bin_dir, server.home, "user", "add", USER, "--password-stdin", stdin=PASSWORD + "\n")
    server.wait_listening("smtp")
    server.wait_listening("smtps")
    return server


@pytest.fixture
def smtp(server_factory, program_folder, tmp_path, bin_dir):
    """A started server with a certificate, the domain example.test and the account alice.
    Delivery is held, so that what reception queued stays in the queue folders."""
    return start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True)


@pytest.fixture
def delivering(server_factory, program_folder, tmp_path, bin_dir):
    """The same server with delivery running. Its DNS server never answers, so mail for
    remote domains fails for now and waits in "delay"."""
    return start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=False,
                        system__dnsserver="127.0.0.1:9")


class Dialogue:
    """A raw SMTP connection that sends lines and reads whole (multi-line) replies."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""

    def reply(self):
        lines = []
        while True:
            while b"\r\n" not in self.buffer:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return b"".join(lines)
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            lines.append(line + b"\r\n")
            if len(line) < 4 or line[3:4] != b"-":
                return b"".join(lines)

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode() + b"\r\n")

    def ask(self, line):
        self.send(line)
        return self.reply()

    def closed(self):
        try:
            return self.sock.recv(100) == b""
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.sock.close()


def b64(text):
    return base64.b64encode(text.encode()).decode()
