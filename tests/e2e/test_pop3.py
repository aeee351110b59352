"""POP3 end to end: mail delivered over SMTP read and deleted with Python's poplib over
plain, STLS and implicit TLS, APOP, and raw dialogues that check the bytes themselves."""

import base64
import hashlib
import imaplib
import poplib
import re
import smtplib
import subprocess
import time

import pytest

from smtp_support import PASSWORD, USER, Dialogue, admin, delivering, no_check  # noqa: F401 (delivering is a fixture)
from test_delivery import inbox_of, wait_for_files

BODIES = [
    "first message\r\n.leading dot\r\n..two dots\r\n.\r\nafter a lone dot\r\n",
    "second message\r\n" + "filler line\r\n" * 200,
    "third message\r\nshort\r\n",
]


@pytest.fixture
def mailbox(delivering, program_folder):
    """The server with three messages in alice's Inbox, in this order."""
    delivering.wait_listening("pop3")
    for number, body in enumerate(BODIES):
        with smtplib.SMTP("127.0.0.1", delivering.ports["smtp"], timeout=10) as client:
            client.sendmail("someone@elsewhere.example", [USER],
                            f"Subject: message {number}\r\nMessage-ID: <pop-{number}@x>\r\n\r\n{body}")
        wait_for_files(inbox_of(program_folder, USER), number + 1)
    return delivering


def multiline(dialogue, line):
    """Sends `line` and reads a whole multi-line reply, up to its end line."""
    dialogue.send(line)
    while not (dialogue.buffer.endswith(b"\r\n.\r\n") or dialogue.buffer.startswith(b"-ERR")):
        chunk = dialogue.sock.recv(65536)
        assert chunk, "the connection closed mid-reply"
        dialogue.buffer += chunk
    reply, dialogue.buffer = dialogue.buffer, b""
    return reply


def login(server, port_name="pop3", secure=None):
    if port_name == "pop3s":
        client = poplib.POP3_SSL("127.0.0.1", server.ports["pop3s"], context=no_check(), timeout=10)
    else:
        client = poplib.POP3("127.0.0.1", server.ports["pop3"], timeout=10)
        if secure == "stls":
            client.stls(context=no_check())
    client.user(USER)
    client.pass_(PASSWORD)
    return client


@pytest.mark.parametrize("how", ["plain", "stls", "implicit"])
def test_messages_come_back_as_sent(mailbox, how):
    client = login(mailbox, "pop3s" if how == "implicit" else "pop3", "stls" if how == "stls" else None)
    count, total = client.stat()
    assert count == 3
    listed = client.list()[1]
    assert sum(int(line.split()[1]) for line in listed) == total
    for number, body in enumerate(BODIES, start=1):
        response, lines, octets = client.retr(number)
        message = b"\r\n".join(lines) + b"\r\n"
        assert message.endswith(b"\r\n\r\n" + body.encode()), message[-200:]
        assert octets - 2 * len(lines) <= int(listed[number - 1].split()[1]) + 2
    client.quit()


def test_raw_retr_octet_count_and_stuffing(mailbox, program_folder):
    dialogue = Dialogue(mailbox.ports["pop3"])
    assert dialogue.reply().startswith(b"+OK ")
    assert dialogue.ask(f"USER {USER}") == b"+OK welcome\r\n"
    assert dialogue.ask(f"PASS {PASSWORD}") == b"+OK maildrop locked and ready\r\n"
    size = int(dialogue.ask("LIST 1").split()[2])
    dialogue.send("RETR 1")
    data = b""
    while not data.endswith(b"\r\n.\r\n"):
        chunk = dialogue.sock.recv(65536)
        assert chunk
        data += chunk
    status, rest = data.split(b"\r\n", 1)
    assert status == f"+OK {size} octets".encode()
    stored = rest[: -len(b".\r\n")].replace(b"\r\n..", b"\r\n.")
    assert len(stored) == size
    assert b"\r\n...two dots\r\n..\r\nafter a lone dot\r\n" in rest
    assert dialogue.ask("QUIT") == b"+OK good-bye\r\n"
    first, = [p for p in inbox_of(program_folder, USER).glob("*.eml") if b"first message" in p.read_bytes()]
    assert b'flags="00001"' in first.read_bytes().split(b"\r\n", 1)[0]  # RETR marked it read


def test_deletions_happen_only_at_quit(mailbox, program_folder):
    client = login(mailbox)
    client.dele(2)
    client.rset()
    client.quit()
    assert len(wait_for_files(inbox_of(program_folder, USER), 3)) == 3

    client = login(mailbox)
    uids = client.uidl()[1]
    client.dele(2)
    with pytest.raises(poplib.error_proto, match="no such message"):
        client.list(2)
    client.quit()
    client = login(mailbox)
    assert client.stat()[0] == 2
    assert client.uidl()[1] == [b"1 " + uids[0].split()[1], b"2 " + uids[2].split()[1]]
    client.quit()

    # Dropping the connection without QUIT removes nothing.
    client = login(mailbox)
    client.dele(1)
    client.sock.close()
    time.sleep(0.3)
    client = login(mailbox)
    assert client.stat()[0] == 2
    client.quit()


def test_retr_counts_the_message_read_for_imap4(mailbox):
    """RETR marks the message read, and the folder's unseen counter, which IMAP4 STATUS
    answers from, drops with it; TOP reads without marking."""
    client = login(mailbox)
    client.retr(1)
    client.top(2, 0)
    client.quit()
    imap = imaplib.IMAP4("127.0.0.1", mailbox.ports["imap"], timeout=10)
    imap.login(USER, PASSWORD)
    assert imap.status("Inbox", "(MESSAGES UNSEEN)")[1] == [b"Inbox (MESSAGES 3 UNSEEN 2)"]
    imap.select("Inbox")
    assert imap.search(None, "UNSEEN")[1] == [b"2 3"]
    imap.logout()

    # A deleted message that was read leaves the counter as it is.
    client = login(mailbox)
    client.retr(2)
    client.dele(1)
    client.quit()
    imap = imaplib.IMAP4("127.0.0.1", mailbox.ports["imap"], timeout=10)
    imap.login(USER, PASSWORD)
    assert imap.status("Inbox", "(MESSAGES UNSEEN)")[1] == [b"Inbox (MESSAGES 2 UNSEEN 1)"]
    imap.logout()


def test_apop_with_the_greeting_timestamp(mailbox):
    client = poplib.POP3("127.0.0.1", mailbox.ports["pop3"], timeout=10)
    assert re.search(rb"<[^>]+>", client.getwelcome())
    client.apop(USER, PASSWORD)
    assert client.stat()[0] == 3
    client.quit()

    dialogue = Dialogue(mailbox.ports["pop3"])
    dialogue.reply()
    # A digest of the password alone is a replayable secret and is refused.
    digest = hashlib.md5(PASSWORD.encode()).hexdigest()
    assert dialogue.ask(f"APOP {USER} {digest}") == b"-ERR invalid username/password\r\n"


def test_dialogue_table(mailbox):
    dialogue = Dialogue(mailbox.ports["pop3"])
    dialogue.reply()
    assert multiline(dialogue, "CAPA") == b"+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\nSTLS\r\n.\r\n"
    table = [
        ("AUTH PLAIN", b"-ERR invalid command sequence\r\n"),
        ("USER " + USER, b"+OK welcome\r\n"),
        ("PASS " + PASSWORD, b"+OK maildrop locked and ready\r\n"),
        ("USER " + USER, b"-ERR invalid command\r\n"),
        ("LIST 4", b"-ERR no such message\r\n"),
        ("LIST 99999999999", b"-ERR no such message\r\n"),
        ("NOOP", b"+OK \r\n"),
    ]
    for line, expected in table:  # four errors of the five allowed
        assert dialogue.ask(line) == expected, line
    assert multiline(dialogue, "LIST 0").startswith(b"+OK 3 Messages( ")
    assert dialogue.ask("STLS") == b"-ERR bad command sequence\r\n"  # the fifth
    top = multiline(dialogue, "TOP 1 0")
    assert top.startswith(b"+OK\r\nX-Mime-Parser: ") and b'flags="00001"' in top
    assert top.endswith(b"Subject: message 0\r\nMessage-ID: <pop-0@x>\r\n\r\n.\r\n")


def test_error_limit_closes_the_session(mailbox):
    dialogue = Dialogue(mailbox.ports["pop3"])
    dialogue.reply()
    for _ in range(5):
        assert dialogue.ask("BOGUS").startswith(b"-ERR")
    dialogue.send("BOGUS")
    assert dialogue.closed()


def test_fetchmail_downloads_and_empties_the_mailbox(mailbox, program_folder, tmp_path):
    rc = tmp_path / "fetchmailrc"
    mbox = tmp_path / "mbox"
    rc.write_text(f"poll 127.0.0.1 service {mailbox.ports['pop3']} protocol pop3 auth password\n"
                  f"  user '{USER}' there with password '{PASSWORD}' is 'root' here\n"
                  f"  options nokeep sslproto '' mda 'cat >> {mbox}'\n")
    rc.chmod(0o600)
    done = subprocess.run(["fetchmail", "-f", str(rc), "--nodetach", "--nosyslog", "-v"],
                          capture_output=True, text=True, timeout=60, env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"})
    assert done.returncode == 0, done.stdout + done.stderr
    text = mbox.read_bytes().replace(b"\r\n", b"\n")
    for body in BODIES:
        assert body.replace("\r\n", "\n").encode() in text
    assert not list(inbox_of(program_folder, USER).glob("*.eml"))


def test_openssl_starttls_pop3(mailbox):
    done = subprocess.run(["openssl", "s_client", "-quiet", "-starttls", "pop3", "-connect",
                           f"127.0.0.1:{mailbox.ports['pop3']}"],
                          input=f"USER {USER}\r\nPASS {PASSWORD}\r\nSTAT\r\nQUIT\r\n", capture_output=True, text=True,
                          timeout=30)
    assert "+OK maildrop locked and ready" in done.stdout, done.stdout + done.stderr
    assert "+OK 3 " in done.stdout


def test_logins_other_folders_and_lockout(mailbox):
    def attempt(*lines):
        dialogue = Dialogue(mailbox.ports["pop3"])
        dialogue.reply()
        replies = [dialogue.ask(line) for line in lines]
        dialogue.close()
        return replies

    # A folder named after a backslash, by its directory name.
    assert attempt(f"USER {USER}\\Sent%20Items", f"PASS {PASSWORD}", "STAT") == [
        b"+OK welcome\r\n", b"+OK maildrop locked and ready\r\n", b"+OK 0 0\r\n"]
    assert attempt(f"USER {USER}\\NoSuchFolder", f"PASS {PASSWORD}")[1] == b"-ERR invalid username/password\r\n"
    assert attempt("USER alice+tag@example.test", f"PASS {PASSWORD}")[1] == b"-ERR invalid username/password\r\n"
    # Binary bytes and a command of 10 KB get ordinary replies.
    assert attempt("\x01\x02\xff", "USER " + "x" * 10240, "PASS y") == [
        b"-ERR invalid command sequence\r\n", b"+OK welcome\r\n", b"-ERR invalid username/password\r\n"]

    for _ in range(10):
        reply = attempt(f"USER {USER}", "PASS wrong")[1]
        if reply != b"-ERR invalid username/password\r\n":
            break
    assert attempt(f"USER {USER}", f"PASS {PASSWORD}")[1] == (
        b"-ERR too many failed logon, your account can not logon in 15 minutes\r\n")


def test_auth_plain_after_stls(mailbox):
    client = poplib.POP3("127.0.0.1", mailbox.ports["pop3"], timeout=10)
    client.stls(context=no_check())
    assert client._shortcmd("AUTH").startswith(b"+OK List of supported mechanisms")
    while client._getline()[0] != b".":
        pass
    token = base64.b64encode(f"\0{USER}\0{PASSWORD}".encode()).decode()
    assert client._shortcmd("AUTH PLAIN " + token) == b"+OK maildrop locked and ready"
    assert client.stat()[0] == 3
    client.quit()


def test_a_client_that_stops_reading_holds_nobody_up(mailbox, program_folder):
    with smtplib.SMTP("127.0.0.1", mailbox.ports["smtp"], timeout=30) as client:
        client.sendmail("someone@elsewhere.example", [USER], "Subject: big\r\nMIME-Version: 1.0\r\n\r\n" + ("x" * 998 + "\r\n") * 8000)
    wait_for_files(inbox_of(program_folder, USER), 4)
    stalled = Dialogue(mailbox.ports["pop3"])
    stalled.reply()
    stalled.ask(f"USER {USER}")
    stalled.ask(f"PASS {PASSWORD}")
    stalled.send("RETR 4")  # and never read
    time.sleep(0.5)
    client = login(mailbox)
    assert client.stat()[0] == 4
    # A message removed behind the session's back cannot be opened.
    for stored in inbox_of(program_folder, USER).glob("*.eml"):
        if b"third message" in stored.read_bytes():
            stored.unlink()
    with pytest.raises(poplib.error_proto, match="open message failed"):
        client.retr(3)
    client.quit()
    stalled.close()
