"""The network frame through the real root and listeners, with an echo session behind
every service (frame-test-server): admission, limits, implicit TLS and STARTTLS, the
certificate cache, the idle sweep and IPv6."""

import hashlib
import shutil
import socket
import ssl
import subprocess
import time

import pytest

from conftest import read_config, wait_for, write_config
from tls_material import make_pfx

GREETING = b"+OK echo ready\r\n"


def configure(folder, **settings):
    values = dict(read_config(folder)[1])
    values.update({key.replace("__", "/"): str(value) for key, value in settings.items()})
    write_config(folder, values)


def write_list(folder, key, rows):
    (folder / "conf" / f"{key}.txt").write_text("".join(f"{row}\r\n" for row in rows))


def connect(port, host="127.0.0.1"):
    sock = socket.create_connection((host, port), timeout=5)
    sock.settimeout(5)
    return sock


def read_line(sock):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def refused(sock):
    """True when the server closed the connection without a greeting."""
    try:
        return sock.recv(100) == b""
    except ConnectionResetError:
        return True


def client_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def tls_connect(port):
    raw = connect(port)
    return client_context().wrap_socket(raw, server_hostname="mail.example.test")


def fingerprint(tls_sock):
    return hashlib.sha256(tls_sock.getpeercert(binary_form=True)).hexdigest()


@pytest.fixture
def frame(server_factory, program_folder, tmp_path):
    """A frame-test-server whose TLS listeners present a fresh certificate."""
    pfx = make_pfx(tmp_path, "server")
    configure(program_folder, ssl__certpath=pfx, ssl__certpassword="secret")
    server = server_factory("frame-test-server")
    server.pfx = pfx
    return server


def test_every_listener_greets_and_echoes(frame):
    frame.start()
    for name in ("smtp", "pop3", "imap", "rocd"):
        frame.wait_listening(name)
        with connect(frame.ports[name]) as sock:
            assert read_line(sock) == GREETING, name
            sock.sendall(b"ping\r\n")
            assert read_line(sock) == b"ping\r\n"


def test_connect_lists_allow_and_deny(frame, program_folder):
    configure(program_folder, smtpd__connectioncontrol__flag=0, pop3d__connectioncontrol__flag=1)
    write_list(program_folder, "_smtpd_connect_ipaddress", ["// a comment", "127.0.0.0/8"])
    write_list(program_folder, "_pop3d_connect_ipaddress", ["10.0.0.0/8", "127.0.0.1"])
    write_list(program_folder, "_imap4d_connect_ipaddress", ["garbage/33", "\x01\x02", "//", "300.1.1.1/8"])
    frame.start()
    frame.wait_listening("pop3")
    with connect(frame.ports["smtp"]) as sock:   # deny list holds us
        assert refused(sock)
    with connect(frame.ports["pop3"]) as sock:   # allow list holds us
        assert read_line(sock) == GREETING
    with connect(frame.ports["imap"]) as sock:   # malformed deny entries match nothing
        assert read_line(sock) == GREETING


def test_per_address_and_total_limits(frame, program_folder):
    configure(program_folder, pop3d__singleconnections=2, imap4d__maxconnections=1)
    frame.start()
    frame.wait_listening("imap")
    first, second = connect(frame.ports["pop3"]), connect(frame.ports["pop3"])
    assert read_line(first) == GREETING and read_line(second) == GREETING
    with connect(frame.ports["pop3"]) as third:
        assert refused(third)
    first.close()
    wait_for(lambda: _greets(frame.ports["pop3"]), 10, "a slot freed by the closed connection")
    second.close()
    with connect(frame.ports["imap"]) as only:
        assert read_line(only) == GREETING
        with connect(frame.ports["imap"]) as over:
            assert refused(over)


def _greets(port):
    with connect(port) as sock:
        try:
            return read_line(sock) == GREETING
        except OSError:
            return False


def test_implicit_tls_with_openssl_s_client(frame):
    frame.start()
    frame.wait_listening("pop3s")
    # s_client quits at the end of its input: keep it open until the echo is back.
    script = ("(printf 'hello over tls\\r\\n'; sleep 1; printf 'QUIT\\r\\n'; sleep 1) | "
              f"openssl s_client -connect 127.0.0.1:{frame.ports['pop3s']} -quiet")
    result = subprocess.run(["bash", "-c", script], capture_output=True, timeout=20)
    assert GREETING in result.stdout
    assert b"hello over tls\r\n" in result.stdout


def test_tls_versions_below_1_2_are_refused(frame):
    frame.start()
    frame.wait_listening("imaps")
    context = client_context()
    context.minimum_version = ssl.TLSVersion.TLSv1
    context.maximum_version = ssl.TLSVersion.TLSv1_1
    with pytest.raises((ssl.SSLError, OSError)):
        with context.wrap_socket(connect(frame.ports["imaps"])) as tls:
            tls.recv(10)


def test_starttls_switches_a_plain_session(frame):
    frame.start()
    frame.wait_listening("smtp")
    raw = connect(frame.ports["smtp"])
    assert read_line(raw) == GREETING
    raw.sendall(b"TLS\r\n")
    assert read_line(raw) == b"+OK begin TLS\r\n"
    with client_context().wrap_socket(raw) as tls:
        tls.sendall(b"secret words\r\n")
        assert read_line(tls) == b"secret words\r\n"


def test_client_hello_in_one_byte_segments(frame):
    frame.start()
    frame.wait_listening("smtps")
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_context().wrap_bio(incoming, outgoing)
    with connect(frame.ports["smtps"]) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                for byte in outgoing.read():
                    sock.sendall(bytes([byte]))
                    time.sleep(0.0005)
                incoming.write(sock.recv(65536))
        for byte in outgoing.read():   # the client's Finished, also byte by byte
            sock.sendall(bytes([byte]))
        received = b""
        while GREETING not in received:
            try:
                received += tls.read(4096)
            except ssl.SSLWantReadError:
                incoming.write(sock.recv(65536))
        assert received == GREETING


def test_garbage_instead_of_tls_is_closed(frame):
    frame.start()
    frame.wait_listening("imaps")
    with connect(frame.ports["imaps"]) as sock:
        sock.sendall(b"GET / HTTP/1.0\r\n\r\n" * 10)
        data = b""
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        assert GREETING not in data


def test_certificate_swap_is_picked_up_within_five_seconds(frame, tmp_path):
    frame.start()
    frame.wait_listening("pop3s")
    with tls_connect(frame.ports["pop3s"]) as tls:
        before = fingerprint(tls)
    replacement = make_pfx(tmp_path, "replacement", common_name="new.example.test")
    shutil.copyfile(replacement, frame.pfx)
    time.sleep(5.5)
    with tls_connect(frame.ports["pop3s"]) as tls:
        after = fingerprint(tls)
        assert read_line(tls) == GREETING
    assert before != after


def test_idle_connection_closed_by_the_sweep(frame, program_folder):
    configure(program_folder, pop3d__timeout=1)
    frame.start()
    frame.wait_listening("pop3s")
    plain = connect(frame.ports["pop3"])
    assert read_line(plain) == GREETING
    silent_tls = connect(frame.ports["pop3s"])   # never says hello: no greeting either
    started = time.monotonic()
    plain.settimeout(15)
    silent_tls.settimeout(15)
    assert plain.recv(10) == b""
    assert silent_tls.recv(10) == b""
    assert time.monotonic() - started < 12   # idle 1 s + at most one 5 s sweep, with margin


def test_ipv6_loopback(frame, program_folder):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    configure(program_folder, smtpd__ipaddress=f"::1 {frame.ports['smtp']}, 127.0.0.1")
    frame.start()
    frame.wait_listening("smtp", host="::1")
    with connect(frame.ports["smtp"], host="::1") as sock:
        assert read_line(sock) == GREETING
    with connect(frame.ports["smtp"]) as sock:
        assert read_line(sock) == GREETING


def test_connect_and_drop_churn_leaves_no_descriptors(frame, program_folder):
    # A burst of connects overflows the default queue of 10 and costs SYN retries.
    configure(program_folder, imap4d__listenqueue=1024)
    frame.start()
    frame.wait_listening("imap")
    port = frame.ports["imap"]

    def descriptors():
        import os
        return len(os.listdir(f"/proc/{frame.proc.pid}/fd"))

    with connect(port) as sock:
        read_line(sock)
    time.sleep(0.5)
    baseline = descriptors()
    for i in range(20000):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.connect(("127.0.0.1", port))
        sock.close()
    # The last connects may still wait in the listen queue, where they hold no descriptor
    # yet; once accepted they count against the address's connection limit until their
    # sessions end, so the check waits for the queue to drain as well.
    wait_for(lambda: accept_backlog(port) == 0 and descriptors() <= baseline, 20,
             "every churned connection to be accepted and closed")
    with connect(port) as sock:
        assert read_line(sock) == GREETING


def accept_backlog(port):
    # Connections waiting in the accept queue of the listener on `port` (/proc/net/tcp
    # shows a listening socket's queue in its rx_queue field).
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
            return int(fields[4].split(":")[1], 16)
    return 0
