"""Peers of the outbound tests: a local DNS server (unbound) holding the test zone, and a
scripted SMTP server that answers from a table, records what it got, and can misbehave in
the ways real servers rarely do on demand (odd greetings, garbage codes, dropped
connections, failing TLS)."""

import pathlib
import shutil
import socket
import ssl
import subprocess
import threading
import time

from conftest import free_port


def free_udp_tcp_port():
    while True:
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


class Unbound:
    """unbound on 127.0.0.1 at a free port, answering only from `records` (local-data
    lines) and `zones` (extra local-zone lines, such as '"x.test." refuse'); every other
    name is NXDOMAIN at once."""

    def __init__(self, folder, records, zones=()):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.port = free_udp_tcp_port()
        lines = ["server:", "  interface: 127.0.0.1", f"  port: {self.port}", "  do-ip6: no",
                 "  do-daemonize: no", '  username: ""', '  chroot: ""', '  pidfile: ""', "  use-syslog: no",
                 '  logfile: ""', '  module-config: "iterator"', '  rrset-roundrobin: no', "  access-control: 127.0.0.0/8 allow",
                 '  local-zone: "." static', '  local-zone: "test." static']
        lines += [f"  local-zone: {zone}" for zone in zones]
        lines += [f"  local-data: '{record}'" for record in records]
        config = self.folder / "unbound.conf"
        config.write_text("\n".join(lines) + "\n")
        command = [shutil.which("unbound") or "/usr/sbin/unbound", "-d", "-c", str(config)]
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("unbound ended: " + self.proc.stderr.read().decode(errors="replace"))
            if self._answers():
                return
            time.sleep(0.02)
        raise RuntimeError("unbound did not answer")

    def _answers(self):
        # A minimal query for "test." SOA; any answer means the server is up.
        query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04test\x00\x00\x06\x00\x01"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.1)
            try:
                s.sendto(query, ("127.0.0.1", self.port))
                return s.recv(512)[:2] == b"\x12\x34"
            except OSError:
                return False

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc.stderr.close()


class Received:
    """One transaction the scripted server took."""

    def __init__(self, connection, helo, mail_from, rcpt_to, data, tls, auth):
        self.connection, self.helo, self.mail_from, self.rcpt_to = connection, helo, mail_from, rcpt_to
        self.data, self.tls, self.auth = data, tls, auth


class ScriptedSmtp:
    """An SMTP server on host:port whose replies come from `replies`, a dict from the
    command verb ("EHLO", "MAIL", "RCPT", "DATA", "STARTTLS", "AUTH", "." for the end of the
    data) to the reply bytes, or to a callable(conn) that does whatever it likes and returns
    False to end the connection. `greeting` is a list of byte chunks sent with a short pause
    between them. With `tls_context`, STARTTLS is offered and done; with tls_context
    "garbage", STARTTLS is offered and the handshake answered with junk."""

    def __init__(self, host, port, replies=None, greeting=(b"220 scripted.test ESMTP\r\n",), tls_context=None):
        self.replies = dict(replies or {})
        self.greeting = list(greeting)
        self.tls_context = tls_context
        self.received = []
        self.connections = 0
        self.commands = []
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(16)
        self.port = port
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def stop(self):
        self.running = False
        # close() alone leaves a thread blocked in accept() holding the port.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _ehlo_reply(self, tls_active):
        lines = [b"250-scripted.test", b"250-8BITMIME"]
        if self.tls_context is not None and not tls_active:
            lines.append(b"250-STARTTLS")
        lines.append(b"250 AUTH LOGIN PLAIN")
        return b"\r\n".join(lines) + b"\r\n"

    def _serve(self, conn, number):
        conn.settimeout(30)
        reader = conn.makefile("rb")
        state = dict(helo="", mail=None, rcpt=[], tls=False, auth=None)
        try:
            for chunk in self.greeting:
                conn.sendall(chunk)
                time.sleep(0.05)
            while True:
                line = reader.readline(65536)
                if not line:
                    return
                verb = line.split(b" ", 1)[0].split(b":", 1)[0].strip().upper().decode(errors="replace")
                with self.lock:
                    self.commands.append((number, line))
                reply = self.replies.get(verb)
                if callable(reply):
                    if reply(conn) is False:
                        return
                    continue
                if verb in ("EHLO", "HELO"):
                    state["helo"] = line.split(b" ", 1)[1].strip().decode() if b" " in line else ""
                    conn.sendall(reply or (self._ehlo_reply(state["tls"]) if verb == "EHLO" else b"250 ok\r\n"))
                elif verb == "STARTTLS":
                    conn.sendall(reply or b"220 go ahead\r\n")
                    if self.tls_context == "garbage":
                        conn.sendall(b"this is not TLS at all\r\n" * 4)
                        return
                    conn = self.tls_context.wrap_socket(conn, server_side=True)
                    reader = conn.makefile("rb")
                    state.update(tls=True, helo="", mail=None, rcpt=[])
                elif verb == "AUTH":
                    state["auth"] = self._auth(conn, reader, line)
                elif verb == "MAIL":
                    state["mail"] = line[line.index(b"<") + 1:line.rindex(b">")].decode()
                    conn.sendall(reply or b"250 sender ok\r\n")
                elif verb == "RCPT":
                    if reply is None:
                        state["rcpt"].append(line[line.index(b"<") + 1:line.rindex(b">")].decode())
                    conn.sendall(reply or b"250 recipient ok\r\n")
                elif verb == "DATA":
                    conn.sendall(reply or b"354 go on\r\n")
                    if reply and not reply.startswith(b"354"):
                        continue
                    data = self._read_data(reader)
                    if data is None:
                        return
                    end = self.replies.get(".")
                    if callable(end):
                        if end(conn) is False:
                            return
                        continue
                    with self.lock:
                        self.received.append(Received(number, state["helo"], state["mail"], list(state["rcpt"]),
                                                      data, state["tls"], state["auth"]))
                    conn.sendall(end or b"250 2.0.0 queued\r\n")
                elif verb == "RSET":
                    state.update(mail=None, rcpt=[])
                    conn.sendall(reply or b"250 reset\r\n")
                elif verb == "QUIT":
                    conn.sendall(reply or b"221 bye\r\n")
                    return
                else:
                    conn.sendall(reply or b"502 unknown\r\n")
        except (OSError, ssl.SSLError, ValueError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    @staticmethod
    def _auth(conn, reader, line):
        import base64
        conn.sendall(b"334 VXNlcm5hbWU6\r\n")
        user = base64.b64decode(reader.readline().strip()).decode()
        conn.sendall(b"334 UGFzc3dvcmQ6\r\n")
        password = base64.b64decode(reader.readline().strip()).decode()
        conn.sendall(b"235 2.7.0 accepted\r\n")
        return (user, password)

    @staticmethod
    def _read_data(reader):
        """The data as sent on the wire, end mark excluded, still dot-stuffed."""
        lines = []
        while True:
            line = reader.readline(1 << 20)
            if not line:
                return None
            if line == b".\r\n":
                return b"".join(lines)
            lines.append(line)

    def wait_received(self, count=1, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.received) >= count:
                    return list(self.received)
            time.sleep(0.05)
        raise AssertionError(f"the scripted server got {len(self.received)} of {count} messages")


def server_tls_context(tmp_path):
    key, crt = tmp_path / "peer.key", tmp_path / "peer.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(crt), "-days", "2", "-subj", "/CN=peer.test"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(crt), str(key))
    return context
