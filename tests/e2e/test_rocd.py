"""The remote-operation protocol against the real server, over TCP and the control socket,
with the client of rocd_client.py (written from docs/remote-operation.md)."""

import socket
import struct
import subprocess
import time

import pytest

from conftest import connect_control, write_config
from rocd_client import RocdClient, fixed, number, text

SYSTEM_PASSWORD = "Adm1n-Secret"


def admin(bin_dir, home, *words, stdin=None):
    return subprocess.run([str(bin_dir / "ferrymail-admin"), "--home", str(home), *words],
                          input=stdin, capture_output=True, text=True, timeout=60)


@pytest.fixture
def rocd(bin_dir, server_factory, program_folder, ports):
    """A server with the administrator password set, a domain and a user."""
    assert admin(bin_dir, program_folder, "system", "password", "--password-stdin",
                 stdin=SYSTEM_PASSWORD + "\n").returncode == 0
    assert admin(bin_dir, program_folder, "domain", "add", "example.test").returncode == 0
    assert admin(bin_dir, program_folder, "user", "add", "alice@example.test", "--password", "Wonder1and").returncode == 0
    server = server_factory().start()
    server.wait_listening("rocd")
    return server


def client(server):
    return RocdClient.tcp(server.ports["rocd"])


def no_reply_then_noop(c, frames):
    """Sends `frames` then a no-op: the first reply must be the no-op's."""
    c.sock.sendall(frames + struct.pack(">II", 9, 0))
    code, body = c.read_frame()
    return code, body


def test_greeting_gate_and_refused_codes(rocd):
    with client(rocd) as c:
        assert len(c.challenge) == 32 and all(ch in "0123456789abcdef" for ch in c.challenge)
        # Before a login: 11 gets no service, 9 is answered.
        assert no_reply_then_noop(c, struct.pack(">II", 11, 0)) == (10, number(0))
        # Codes outside 2..110 and the server's own even codes get no reply.
        for code in (1, 111, 0, 4, 0xFFFFFFFF):
            assert no_reply_then_noop(c, struct.pack(">II", code, 3) + b"abc") == (10, number(0)), code
        # A request code with no operation is answered "not available" (6).
        assert c.request(67, b"").status == 6
    with client(rocd) as other:
        assert other.challenge != c.challenge, "every connection gets its own challenge"


@pytest.mark.parametrize("body", [b"", b"x" * 7, b"x" * 239, b"x" * 241])
def test_login_with_a_body_of_the_wrong_size_is_malformed(rocd, body):
    with client(rocd) as c:
        assert c.request(3, body).status == 2


def test_unterminated_fixed_text_is_malformed(rocd):
    with client(rocd) as c:
        body = bytearray(c.login_body("system", SYSTEM_PASSWORD))
        body[0:98] = b"s" * 98
        assert c.request(3, bytes(body)).status == 2


def test_oversized_length_ends_the_connection(rocd):
    with client(rocd) as c:
        c.sock.sendall(struct.pack(">II", 9, 2 ** 31))
        c.sock.settimeout(5)
        assert c.sock.recv(16) == b""
    with client(rocd) as c:  # the server goes on
        assert c.request(9).status == 0


def test_system_login_and_a_replayed_login(rocd):
    with client(rocd) as c:
        assert c.login("system", "wrong")[0] == 1
        status, level, sid = c.login("system", SYSTEM_PASSWORD)
        assert (status, level, sid) == (0, 1, "")
        body = c.login_body("system", SYSTEM_PASSWORD)
        reply = c.request(11)
        assert reply.status == 0 and reply.fields.number() == 1
        assert reply.fields.text() == "example.test"
    # The same login bytes on another connection meet another challenge.
    with client(rocd) as c:
        assert c.request(3, body).status == 1


def test_lockout_after_five_failures(rocd):
    with client(rocd) as c:
        for _ in range(5):
            assert c.login("alice@example.test", "nope-1234", ip="192.0.2.50")[0] == 1
        assert c.login("alice@example.test", "Wonder1and", ip="192.0.2.50")[0] == 261
        assert c.login("alice@example.test", "Wonder1and", ip="192.0.2.51")[0] == 0
    with client(rocd) as c:
        assert c.login("system", SYSTEM_PASSWORD)[0] == 0
        reply = c.request(105, text("locked_accounts:"))
        assert reply.status == 0 and reply.fields.text() == "alice@example.test/192.0.2.50\r\n"
        status, answer = c.command({"cmd": "unlock", "locktype": "account",
                                    "lockid": "alice@example.test/192.0.2.50"})
        assert status == 0 and answer.startswith("cmd: unlock\r\n")
    with client(rocd) as c:
        assert c.login("alice@example.test", "Wonder1and", ip="192.0.2.50")[0] == 0


def test_web_session_resume_follows_the_address_pattern(rocd):
    with client(rocd) as c:
        assert c.login("system", SYSTEM_PASSWORD)[0] == 0
        assert c.request(93, number(1) + text("webmail/disableipverify") + text("0")).status == 0
    with client(rocd) as c:
        status, level, sid = c.login("alice@example.test", "Wonder1and", session=True, ip="192.0.2.10")
        assert status == 0 and level == 4 and len(sid) == 32
        again = client(rocd)
        assert again.login("alice@example.test", "Wonder1and", session=True, ip="192.0.2.10")[2] == sid
        again.close()
    with client(rocd) as c:
        assert c.resume(sid, ip="192.0.2.77") == (0, ("example.test", "alice", 4))
        # The user reads its own record but not the domain's list.
        reply = c.request(27, text("example.test") + text("alice"))
        assert reply.status == 0 and reply.fields.text() == "alice"
        assert c.request(25, text("example.test") + number(0) + number(10)).status == 3
    with client(rocd) as c:
        assert c.resume(sid, ip="198.51.100.1")[0] == 1
        assert no_reply_then_noop(c, struct.pack(">II", 27, 0)) == (10, number(0)), "still not logged in"


def test_sessions_survive_a_restart(rocd):
    with client(rocd) as c:
        sid = c.login("alice@example.test", "Wonder1and", session=True)[2]
        reply = c.request(81, text(sid) + text("note.txt") + number(0) + text("draft"))
        assert reply.status == 0
    rocd.restart()
    rocd.wait_listening("rocd")
    with client(rocd) as c:
        assert c.resume(sid)[0] == 0
        reply = c.request(85, text(sid))
        assert reply.status == 0 and reply.fields.number() == 1
        assert (reply.fields.text(), reply.fields.number()) == ("note.txt", 5)
        assert c.request(79, text(sid)).status == 0
    with client(rocd) as c:
        assert c.resume(sid)[0] == 1


def test_domains_and_users_over_the_protocol(rocd):
    with client(rocd) as c:
        assert c.login("system", SYSTEM_PASSWORD)[0] == 0
        domain = text("shop.test") + number(1) + number(0) + number(0) + number(0) + number(0) + text("") + number(0)
        assert c.request(15, domain).status == 0
        assert c.request(15, domain).status == 5
        user = (text("bob") + text("Bob") + text("Builder") + number(1) + number(0) + number(0) + number(0) +
                number(0x4))
        assert c.request(29, text("shop.test") + user + text("weak")).status == 7
        assert c.request(29, text("shop.test") + user + text("Build3r-ok")).status == 0
        reply = c.request(25, text("shop.test") + number(0) + number(100))
        assert reply.status == 0
        assert (reply.fields.number(), reply.fields.number(), reply.fields.text()) == (1, 1, "bob")
        reply = c.request(83, text("BOB@shop.test"))
        assert (reply.status, reply.fields.text(), reply.fields.text(), reply.fields.number()) == (0, "shop.test", "bob", 0)
        assert c.request(41, text("shop.test") + text("bob") + number(1) + text("signature") + text("-- Bob")).status == 0
    with client(rocd) as c:
        assert c.login("bob@shop.test", "Build3r-ok")[0] == 0
        assert c.request(41, text("shop.test") + text("bob") + number(0) + text("signature") + text("")).fields.text() == "-- Bob"
        assert c.request(13, text("example.test")).status == 3
        change = text("shop.test") + text("bob") + text("bob") + text("") + text("") + number(1) + number(0) + \
            number(0) + number(0) + number(0)
        assert c.request(31, change + text("N3w-password")).status == 0
    with client(rocd) as c:
        assert c.login("bob@shop.test", "N3w-password")[0] == 0


def test_text_commands(rocd, bin_dir, program_folder):
    assert admin(bin_dir, program_folder, "setting", "set", "alice@example.test", "preferences",
                 "secretquestion: first pet\r\nsecretanswer: Rex\r\n").returncode == 0
    with client(rocd) as c:
        assert c.login("system", SYSTEM_PASSWORD)[0] == 0
        change = text("example.test") + text("alice") + text("alice") + text("") + text("") + number(1) + \
            number(0) + number(0) + number(0) + number(0x200)
        assert c.request(31, change + text("")).status == 0
        assert c.request(35, text("example.test") + text("news") + text("a@x.test\r\nb@y.test\r\n") + number(1)).status == 0
    with client(rocd) as c:
        # The public level of a front end's anonymous pages: no password, few commands.
        reply = c.request(3, c.login_body("", "", login_type=1, ip="203.0.113.9"))
        assert reply.status == 0 and reply.fields.number() == 16
        assert no_reply_then_noop(c, struct.pack(">II", 11, 0)) == (10, number(0))
        assert c.command({"cmd": "secretquestion", "user": "alice@example.test"}) == \
            (0, "cmd: secretquestion\r\nquestion: first pet\r\n")
        assert c.command({"cmd": "resetpassword", "user": "alice@example.test", "question": "first pet",
                          "answer": "wrong", "password": "Fresh-pass1"})[0] == 1
        assert c.command({"cmd": "resetpassword", "user": "alice@example.test", "question": "first pet",
                          "answer": "rex", "password": "Fresh-pass1"})[0] == 0
        assert c.command({"cmd": "unsubscribe", "list": "news@example.test", "email": "A@x.test"})[0] == 0
        assert c.command({"cmd": "duindex"}) == (0, "cmd: duindex\r\n")
        assert c.command({"cmd": "notjunk", "uidl": "x"})[0] == 4  # no such held message
        assert c.command({"cmd": "subscribeconfirm", "uidl": "x"})[0] == 4  # no such pending subscription
        assert c.command({"cmd": "subscribeconfirm", "uidl": "../x"})[0] == 4
        assert c.command({"cmd": "unlock", "locktype": "account", "lockid": "a/b"})[0] == 3
        assert c.command({"cmd": "approve", "domain": "example.test", "user": "alice", "mbx": "Inbox",
                          "uidl": "x"})[0] == 3
    with client(rocd) as c:
        assert c.login("alice@example.test", "Fresh-pass1")[0] == 0
    members = (program_folder / "data" / "example.test" / "user" / "news" / "alias.dat").read_bytes()
    assert members == b"b@y.test\r\n"


def test_public_level_may_not_read_the_password_level(rocd):
    with client(rocd) as c:
        assert c.request(3, c.login_body("", "", login_type=1)).status == 0
        assert no_reply_then_noop(c, struct.pack(">II", 91, 27) + text("security/password_level")) == (10, number(0))
        reply = c.request(91, text("webmail/sessiontimeout"))
        assert reply.status == 0 and reply.fields.text() == "60"


def test_control_socket_speaks_the_protocol_and_counts_clients(rocd):
    sock = connect_control(rocd.home)
    with RocdClient(sock) as c:
        # A client running as the server's own user is the administrator at once.
        reply = c.request(11)
        assert reply.status == 0 and reply.fields.number() == 1
        second = RocdClient(connect_control(rocd.home))
        assert second.request(9).status == 0
        second.close()
    with RocdClient(connect_control(rocd.home)) as c:
        assert c.request(105, text("web_sessions:")).status == 0


def test_flood_and_a_client_that_never_reads(rocd):
    with client(rocd) as c:
        burst = struct.pack(">II", 9, 0) * 10000
        c.sock.sendall(burst)
        expected = struct.pack(">III", 10, 4, 0) * 10000
        received = b""
        while len(received) < len(expected):
            chunk = c.sock.recv(65536)
            assert chunk
            received += chunk
        assert received == expected
    rss_before = rss_kb(rocd.proc.pid)
    lazy = socket.create_connection(("127.0.0.1", rocd.ports["rocd"]))
    lazy.setblocking(False)
    frame = struct.pack(">II", 9, 0) * 8192
    sent = 0
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            sent += lazy.send(frame)
        except BlockingIOError:
            time.sleep(0.05)
    assert rss_kb(rocd.proc.pid) - rss_before < 32 * 1024, "a client that never reads must not grow the server"
    lazy.close()
    with client(rocd) as c:
        assert c.request(9).status == 0


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def test_folders_and_messages(rocd):
    message = b"From: a@x.test\r\nSubject: hi\r\n\r\n.leading dot\r\nbody\r\n"
    account = text("example.test") + text("alice")
    with client(rocd) as c:
        assert c.login("alice@example.test", "Wonder1and")[0] == 0
        reply = c.request(57, account + text("Inbox") + number(0) + text(message))
        assert reply.status == 0
        name = reply.fields.text()
        reply = c.request(53, account + text("Inbox") + number(0) + number(50))
        assert reply.status == 0
        total, listed = reply.fields.number(), reply.fields.number()
        assert (total, listed) == (1, 1)
        assert reply.fields.text() == name
        uid, size = reply.fields.number(), reply.fields.number()
        assert uid >= 1
        # Download in two pieces; the bytes are the message as uploaded.
        first = c.request(55, account + text("Inbox") + text(name) + number(0) + number(10))
        assert first.status == 0 and first.fields.number() == 10
        rest = c.request(55, account + text("Inbox") + text(name) + number(10) + number(100000))
        assert rest.status == 0
        count = rest.fields.number()
        downloaded = first.body[8:] + rest.body[8:8 + count]
        stored = next((rocd.home / "data" / "example.test" / "user" / "alice" / "mbx" / "Inbox").glob("*.eml"))
        assert downloaded == stored.read_bytes().split(b"\n", 1)[1], "the stored message without the store's own line"
        assert downloaded.startswith(b"From: a@x.test\r\n") and downloaded.endswith(b"\r\n.leading dot\r\nbody\r\n")
        assert c.request(55, account + text("Inbox") + text(name) + number(len(downloaded)) + number(10)).body == \
            number(0) + number(0)
        assert c.request(63, account + text("Inbox") + text(name) + number(1)).status == 0
        header = c.request(65, account + text("Inbox") + text(name))
        assert header.status == 0 and "Subject: hi" in header.fields.text()
        assert c.request(45, account + text("Projects")).status == 0
        assert c.request(45, account + text("projects")).status == 5
        moved = c.request(61, account + text("Inbox") + text(name) + text("Projects") + number(1))
        assert moved.status == 0
        status = c.request(51, account + text("Projects"))
        assert status.status == 0 and status.fields.number() == 1
        reply = c.request(43, account)
        assert reply.status == 0
        folders = {}
        for _ in range(reply.fields.number()):
            folder = reply.fields.text()
            folders[folder] = (reply.fields.number(), reply.fields.number(), reply.fields.number())
        assert folders["Projects"][0] == 1 and folders["Inbox"][0] == 0
        assert c.request(47, account + text("Projects") + text("Archive")).status == 0
        assert c.request(49, account + text("Archive")).status == 0
        assert c.request(51, account + text("Archive")).status == 4
        assert c.request(53, text("example.test") + text("bob") + text("Inbox") + number(0) + number(1)).status == 3
        assert c.request(53, account + text("Inbox") + number(0)).status == 2


def test_web_mail_is_queued_delivered_and_kept(rocd, program_folder):
    message = b"From: alice@example.test\r\nTo: alice@example.test\r\nSubject: from the web\r\n\r\n.dot line\r\nbye\r\n"
    with client(rocd) as c:
        status, level, sid = c.login("alice@example.test", "Wonder1and", session=True)
        assert status == 0
        assert c.request(69, text("bob@example.test") + text("alice@example.test") + number(1) + text(message)).status == 3
        assert c.request(69, text("alice@example.test") + text("not an address") + number(1) + text(message)).status == 7
        reply = c.request(69, text("alice@example.test") + text("alice@example.test") + number(1) + text(message))
        assert reply.status == 0
        assert c.request(69, text("alice@example.test") + text("") + number(2) + text(b"From: alice@example.test\r\nSubject: draft\r\n\r\nnot finished yet\r\n")).status == 0
    user = program_folder / "data" / "example.test" / "user" / "alice" / "mbx"

    def inbox_message():
        for path in (user / "Inbox").glob("*.eml"):
            data = path.read_bytes()
            if b"from the web" in data:
                return data
        return None

    deadline = time.monotonic() + 30
    while inbox_message() is None and time.monotonic() < deadline:
        time.sleep(0.2)
    data = inbox_message()
    assert data is not None, "the web-mail message reaches the recipient"
    assert b"SMTPD-WEB" in data
    assert b"\r\n.dot line\r\n" in data and b"..dot line" not in data
    assert any(b"from the web" in p.read_bytes() for p in (user / "Sent%20Items").glob("*.eml"))
    assert any(b"Subject: draft" in p.read_bytes() for p in (user / "Drafts").glob("*.eml"))


def test_switches_services_contacts_and_redirect(rocd, tmp_path):
    account = text("example.test") + text("alice")
    with client(rocd) as c:
        assert c.login("system", SYSTEM_PASSWORD)[0] == 0
        reply = c.request(99, number(0) + text("rocd") + number(0))
        assert reply.status == 0 and reply.fields.number() == 1 and reply.fields.number() >= 1
        reply = c.request(99, number(1) + text("blocked_ips") + number(0))
        assert reply.status == 0 and reply.fields.number() == 0
        assert c.request(99, number(0) + text("webmail") + number(0)).status == 6
        assert c.request(99, number(0) + text("nothing") + number(0)).status == 4
        reply = c.request(101, text("rocd"))
        assert reply.status == 0 and reply.fields.number() == 1
        assert reply.fields.number() >= 1 and "127.0.0.1:" in reply.fields.text()
        with client(rocd) as victim:
            listing = c.request(101, text("rocd")).fields
            listing.number(), listing.number()
            port = victim.sock.getsockname()[1]
            line = next(l for l in listing.text().split("\r\n") if f":{port}" in l)
            assert c.request(103, text("rocd") + text("disconnect") + text(line)).status == 0
            victim.sock.settimeout(10)
            with pytest.raises((ConnectionError, OSError)):
                victim.request(9)
        assert c.request(95, account + number(1) + text("bob@x.test")).status == 0
        folder = str(tmp_path / "alice-mbx")
        reply = c.request(97, account + number(1) + text(folder))
        assert reply.status == 0 and reply.fields.text() == folder
        assert c.request(97, account + number(1) + text("relative/path")).status == 7
        assert c.request(97, account + number(1) + text("")).status == 0
    with client(rocd) as c:
        assert c.login("alice@example.test", "Wonder1and")[0] == 0
        reply = c.request(95, account + number(0) + text(""))
        assert reply.status == 0 and reply.fields.text() == "bob@x.test"
        assert c.request(97, account + number(1) + text("/tmp")).status == 3
        assert c.request(99, number(0) + text("rocd") + number(0)).status == 3


def test_a_login_sent_before_the_greeting_fails(rocd):
    sock = socket.create_connection(("127.0.0.1", rocd.ports["rocd"]), timeout=10)
    early = RocdClient.__new__(RocdClient)
    early.sock = sock
    early.challenge = "0" * 32  # a guess: the real challenge has not been read yet
    sock.sendall(struct.pack(">II", 3, 240) + early.login_body("system", SYSTEM_PASSWORD))
    code, body = early.read_frame()
    assert code == 2 and len(body) == 36, "the greeting comes first"
    code, body = early.read_frame()
    assert (code, body) == (4, number(1))
    sock.close()


def test_only_the_administrator_points_mailboxes_at_folders(rocd, bin_dir, program_folder):
    assert admin(bin_dir, program_folder, "user", "add", "ann@example.test", "--password", "Ann-pass1").returncode == 0
    with client(rocd) as c:
        assert c.login("system", SYSTEM_PASSWORD)[0] == 0
        change = text("example.test") + text("ann") + text("ann") + text("") + text("") + number(1) + number(0) + \
            number(0) + number(0) + number(0x1)
        assert c.request(31, change + text("")).status == 0  # ann administers example.test
    with client(rocd) as c:
        assert c.login("ann@example.test", "Ann-pass1")[:2] == (0, 2)
        setting = text("example.test") + text("alice") + number(1) + text("mbx_redirect") + text("/etc")
        assert c.request(41, setting).status == 3
        assert c.request(23, text("example.test") + number(1) + text("rootfolder") + text("/tmp")).status == 3
        change = text("example.test") + text("alice") + text("alice") + text("") + text("") + number(1) + \
            number(0) + number(0) + number(0) + number(0x400)
        assert c.request(31, change + text("")).status == 0
        reply = c.request(27, text("example.test") + text("alice"))
        fields = reply.fields
        for _ in range(3):
            fields.text()
        for _ in range(4):
            fields.number()
        assert fields.number() & 0x400 == 0


def test_upload_keeps_to_the_mailbox_limit(rocd):
    account = text("example.test") + text("alice")
    with client(rocd) as c:
        assert c.login("system", SYSTEM_PASSWORD)[0] == 0
        change = text("example.test") + text("alice") + text("alice") + text("") + text("") + number(1) + \
            number(0) + number(0) + number(2) + number(0)
        assert c.request(31, change + text("")).status == 0  # 2 KB
        big = b"Subject: big\r\n\r\n" + b"x" * 4096 + b"\r\n"
        assert c.request(57, account + text("Inbox") + number(0) + text(big)).status == 7
        small = b"From: a@x.test\r\nSubject: small\r\n\r\n" + b"y" * 200 + b"\r\n"
        assert c.request(57, account + text("Inbox") + number(0) + text(small)).status == 0
