"""IMAP4 end to end: Python's imaplib over plain, STARTTLS and implicit TLS with LOGIN and
CRAM-MD5, folder management, APPEND, IDLE notices from deliveries and from other sessions,
EXPUNGE, COPY, and raw dialogues that check the replies themselves."""

import imaplib
import re
import smtplib
import socket
import time

import pytest

from conftest import wait_for

from smtp_support import PASSWORD, USER, admin, delivering, no_check, start_server  # noqa: F401 (delivering is a fixture)
from test_delivery import inbox_of, wait_for_files


# Messages below a minimum size are not stored; test messages carry this body.
FILLER = b"a line of body text that makes the message large enough to be stored\r\n" * 3


@pytest.fixture
def imap(delivering):
    delivering.wait_listening("imap")
    delivering.wait_listening("imaps")
    return delivering


def connect(server, how="plain"):
    if how == "imaps":
        client = imaplib.IMAP4_SSL("127.0.0.1", server.ports["imaps"], ssl_context=no_check(), timeout=10)
    else:
        client = imaplib.IMAP4("127.0.0.1", server.ports["imap"], timeout=10)
        if how == "starttls":
            client.starttls(ssl_context=no_check())
    return client


def logged_in(server, how="plain"):
    client = connect(server, how)
    client.login(USER, PASSWORD)
    return client


def deliver(server, program_folder, count, subject="hello"):
    before = len(list(inbox_of(program_folder, USER).glob("*.eml"))) if inbox_of(program_folder, USER).exists() else 0
    with smtplib.SMTP("127.0.0.1", server.ports["smtp"], timeout=10) as client:
        for number in range(count):
            client.sendmail("someone@elsewhere.example", [USER],
                            f"Subject: {subject} {number}\r\nMessage-ID: <imap-{time.time()}-{number}@x>\r\n\r\n"
                            "a few words of body text\r\n")
    wait_for_files(inbox_of(program_folder, USER), before + count, pattern="*.eml")


class Raw:
    """A raw IMAP connection: sends lines, reads up to the tagged reply."""

    def __init__(self, port, secure=False):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = no_check().wrap_socket(sock) if secure else sock
        self.buffer = b""
        self.greeting = self.line()

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("utf-8", "replace") + "\r\n"

    def send(self, data):
        self.sock.sendall(data.encode() if isinstance(data, str) else data)

    def ask(self, text, tag=None):
        """Sends `text` (a line) and returns every reply line up to the tagged one."""
        tag = tag or text.split(" ", 1)[0]
        self.send(text + "\r\n")
        lines = []
        while True:
            lines.append(self.line())
            if lines[-1].startswith(tag + " ") or lines[-1].startswith("+"):
                return "".join(lines)

    def closed(self, timeout=5):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def raw_login(server):
    raw = Raw(server.ports["imap"])
    assert raw.ask(f"a0 LOGIN {USER} {PASSWORD}").endswith("a0 OK login completed, now in authenticated state\r\n")
    return raw


# --- login --------------------------------------------------------------------------------------

@pytest.mark.parametrize("how", ["plain", "starttls", "imaps"])
def test_imaplib_logs_in_over_every_transport(imap, how):
    client = logged_in(imap, how)
    typ, data = client.capability()
    assert typ == "OK"
    caps = data[0].decode().split()
    assert "IDLE" in caps and "UIDPLUS" in caps and "AUTH=CRAM-MD5" in caps
    assert ("STARTTLS" in caps) == (how == "plain")
    assert client.logout()[0] == "BYE"


def test_cram_md5_and_refused_logins(imap):
    client = connect(imap)
    assert client.login_cram_md5(USER, PASSWORD)[0] == "OK"
    client.logout()
    raw = Raw(imap.ports["imap"])
    assert raw.greeting.startswith("* OK ") and "Ferrymail IMAP4 Service" in raw.greeting
    assert raw.ask(f"a1 LOGIN {USER} wrong") == "a1 NO invalid password\r\n"
    assert raw.ask('a2 LOGIN "al+ice@example.test" x') == "a2 NO invalid user name\r\n"
    assert raw.ask("a3 AUTHENTICATE PLAIN") == "a3 NO auth mechanism not supported\r\n"
    assert raw.ask("a4 SELECT Inbox") == "a4 BAD command unknown or arguments invalid\r\n"
    # The user name and password as literals, as clients send unusual ones.
    assert raw.ask("a5 LOGIN {%d}" % len(USER)) == "+ Ready for additional command text.\r\n"
    assert raw.ask(USER + " {%d}" % len(PASSWORD), tag="+") == "+ Ready for additional command text.\r\n"
    assert raw.ask(PASSWORD, tag="a5") == "a5 OK login completed, now in authenticated state\r\n"
    raw.close()


def test_bare_user_name_logs_into_the_default_domain(server_factory, program_folder, tmp_path, bin_dir):
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True,
                          domains__default="example.test")
    server.wait_listening("imap")
    raw = Raw(server.ports["imap"])
    assert raw.ask(f"a1 LOGIN alice {PASSWORD}").startswith("a1 OK login completed")
    raw.close()


def test_journal_and_transcript_never_show_a_password(server_factory, program_folder, tmp_path, bin_dir):
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True,
                          env={"FERRYMAIL_JOURNAL_FLUSH_MS": "200"}, log__imap4filelog=1)
    server.wait_listening("imap")
    raw = Raw(server.ports["imap"])
    raw.ask(f"a1 LOGIN {USER} Wrong-Secret-1")
    raw.ask("a2 LOGIN {%d}" % len(USER))
    raw.ask(USER + " {14}", tag="+")
    raw.ask("Wrong-Secret-2", tag="a2")
    raw.ask("a3 AUTHENTICATE CRAM-MD5")
    raw.ask("YWxpY2UgV3JvbmctU2VjcmV0LTM=", tag="a3")  # "alice Wrong-Secret-3"
    raw.ask("a4 LOGOUT")
    raw.close()

    def logged():
        return "".join(p.read_text(errors="replace") for p in (program_folder / "log").rglob("*") if p.is_file())
    wait_for(lambda: "a4 LOGOUT" in logged(), 10, "the session in the journal")
    text = logged()
    assert f"a1 LOGIN {USER} *******" in text
    assert "Wrong-Secret" not in text and "YWxpY2Ug" not in text


# --- folders ------------------------------------------------------------------------------------

def test_folder_management_with_imaplib(imap):
    client = logged_in(imap)
    typ, listed = client.list()
    assert typ == "OK"
    text = b"\n".join(listed).decode()
    assert '(\\Trash \\HasNoChildren) "." "Deleted Items"' in text
    assert '(\\Sent \\HasNoChildren) "." "Sent Items"' in text
    assert '(\\HasNoChildren) "." "Inbox"' in text
    assert client.create("Projects")[0] == "OK"
    assert client.create("Projects.2026")[0] == "OK"
    assert client.create('"Entw&APw-rfe"')[0] == "OK"
    text = b"\n".join(client.list()[1]).decode()
    assert '(\\HasChildren) "." "Projects"' in text and '"Entw&APw-rfe"' in text
    assert client.rename("Projects.2026", "Projects.2027")[0] == "OK"
    assert client.subscribe("Projects")[0] == "OK"
    assert b'"Projects"' in b"".join(client.lsub()[1])
    assert client.delete("Projects.2027")[0] == "OK"
    typ, data = client.delete("Inbox")
    assert typ == "NO" and b"system foler can't be deleted" in data[0]
    typ, data = client.status("Inbox", "(UIDNEXT UIDVALIDITY MESSAGES)")
    assert typ == "OK" and re.search(rb'"?Inbox"? \(UIDNEXT 1 UIDVALIDITY \d+ MESSAGES 0\)', data[0]), data
    client.logout()


def test_select_reports_the_folder(imap, program_folder):
    deliver(imap, program_folder, 2)
    raw = raw_login(imap)
    reply = raw.ask("s1 SELECT Inbox")
    assert reply.startswith("* 2 EXISTS\r\n* 2 RECENT\r\n* OK [UIDVALIDITY ")
    assert reply.endswith("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                          "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\Answered \\Flagged \\Draft)] Limited\r\n"
                          "s1 OK [READ-WRITE] SELECT completed\r\n")
    assert raw.ask("s2 EXAMINE Inbox").endswith("s2 OK [READ-ONLY] EXAMINE completed\r\n")
    assert "* 0 RECENT" in raw.ask("s3 EXAMINE Inbox")
    assert raw.ask("s4 SELECT Nowhere") == "s4 NO [NONEXISTENT] SELECT failure: invalid mailbox\r\n"
    assert raw.ask("s5 CLOSE") == "s5 BAD command unknown or arguments invalid\r\n"  # nothing selected now
    raw.close()


DIALOGUE = [
    ("d1 CAPABILITY", "* CAPABILITY IMAP4rev1 IDLE AUTH=CRAM-MD5 AUTHENTICATE STARTTLS UIDPLUS CHILDREN SPECIAL-USE "
                      "XLIST\r\nd1 OK CAPABILITY completed\r\n"),
    ("d2 noop", "d2 OK NOOP completed\r\n"),
    ("d3 STARTTLS", "d3 NO bad command sequence\r\n"),
    ("d4 SELECT", "d4 NO select failure: arguments invalid\r\n"),
    ("d5 EXAMINE", "d5 NO EXAMINE failure: arguments invalid\r\n"),
    ("d6 EXAMINE Nowhere", "d6 NO [NONEXISTENT] EXAMINE failure: invalid mailbox\r\n"),
    ("d7 LIST x", "d7 NO LIST failure: arguments invalid\r\n"),
    ("d8 XLIST", "d8 NO XLIST failure: arguments invalid\r\n"),
    ('d9 LIST "" ""', '* LIST (\\Noselect) "." ""\r\nd9 OK LIST Completed\r\n'),
    ('d10 XLIST "" ""', '* XLIST (\\Noselect) "." ""\r\nd10 OK LIST Completed\r\n'),
    ('d11 LIST "" Jun*', '* LIST (\\Junk \\Spam \\HasNoChildren) "." "Junk"\r\nd11 OK LIST Completed\r\n'),
    ('d12 XLIST "" %Items', '* XLIST (\\Trash \\HasNoChildren) "." "Deleted Items"\r\n'
                           '* XLIST (\\Sent \\HasNoChildren) "." "Sent Items"\r\nd12 OK XLIST Completed\r\n'),
    ('d13 LIST "" 0*', "d13 OK LIST Completed\r\n"),
    ("d14 LSUB x", "d14 NO LSUB failure: arguments invalid\r\n"),
    ("d15 SUBSCRIBE Nowhere", "d15 NO subscribe failure: arguments invalid\r\n"),
    ("d16 UNSUBSCRIBE", "d16 NO unsubscribe failure: arguments invalid\r\n"),
    ("d17 CREATE", "d17 NO CREATE failure: arguments invalid\r\n"),
    ("d18 CREATE Inbox", "d18 NO [ALREADYEXISTS] CREATE failure: arguments invalid\r\n"),
    ("d19 DELETE Nowhere", "d19 NO [NONEXISTENT] DELETE failure: arguments invalid\r\n"),
    ('d20 DELETE "Sent Items"', "d20 NO [CANNOT] DELETE failure: system foler can't be deleted\r\n"),
    ("d21 RENAME Inbox Other", "d21 NO [CANNOT] RENAME failure: system foler can't be renamed\r\n"),
    ("d22 RENAME Nowhere", "d22 NO RENAME failure: arguments invalid\r\n"),
    ("d23 STATUS Inbox", "d23 NO STATUS failure: arguments invalid\r\n"),
    ("d24 STATUS Nowhere (MESSAGES)", "d24 NO [NONEXISTENT] status failure: invalid mailbox\r\n"),
    ("d24a CREATE Work", "d24a OK CREATE completed\r\n"),
    ("d24b CREATE WORK", "d24b NO [ALREADYEXISTS] CREATE failure: arguments invalid\r\n"),
    ("d24c RENAME Nowhere Elsewhere", "d24c NO [NONEXISTENT] RENAME failure: arguments invalid\r\n"),
    ("d24d RENAME Work junk", "d24d NO [ALREADYEXISTS] RENAME failure: system error\r\n"),
    ("d24e DELETE Work", "d24e OK DELETE completed\r\n"),
    ("d25 STATUS Junk (UIDNEXT UIDVALIDITY)",
     re.compile(r"\* STATUS Junk \(UIDNEXT 1 UIDVALIDITY \d+\)\r\nd25 OK STATUS completed\r\n")),
    ("d26 STATUS Junk (RECENT bogus UNSEEN)", "* STATUS Junk (RECENT 0 UNSEEN 0)\r\nd26 OK STATUS completed\r\n"),
    ("d27 CHECK", "d27 BAD command unknown or arguments invalid\r\n"),
    ("d28 EXPUNGE", "d28 BAD command unknown or arguments invalid\r\n"),
    ("d29 AUTHENTICATE CRAM-MD5", "d29 BAD command unknown or arguments invalid\r\n"),
    ("d30 SELECT Junk", re.compile(r"\* 0 EXISTS\r\n\* 0 RECENT\r\n.*d30 OK \[READ-WRITE\] SELECT completed\r\n", re.S)),
    ("d31 CHECK", "d31 OK Check completed\r\n"),
    ("d32 UID COPY 1:* Inbox", "d32 OK COPY completed\r\n"),
    ("d33 COPY x Inbox", "d33 NO COPY failure: arguments invalid\r\n"),
    ('d34 LIST "ab" *', '* LIST (\\Noselect) "." ""\r\nd34 OK LIST Completed\r\n'),
    ("d35 CLOSE", "d35 OK CLOSE completed\r\n"),
    ("d36 LOGOUT", "* BYE IMAP4rev1 Server logging out\r\nd36 OK LOGOUT completed\r\n"),
]


def test_dialogue_table(imap):
    raw = None
    for number, (line, expected) in enumerate(DIALOGUE):
        if number in (0, 15, 29):  # a fresh session before the refusals pass the error limit
            raw = raw_login(imap)
        reply = raw.ask(line)
        if isinstance(expected, str):
            assert reply == expected, line
        else:
            assert expected.fullmatch(reply), (line, reply)
    assert raw.closed()


# --- append, idle, expunge, copy ------------------------------------------------------------------

def test_append_stores_the_message_with_flags_and_date(imap, program_folder):
    client = logged_in(imap)
    message = b"From: me@example.test\r\nSubject: appended\r\n\r\n" + b"line of text\r\n" * 2000
    typ, data = client.append("Drafts", "(\\Seen \\Draft)", imaplib.Time2Internaldate(1700000000), message)
    assert typ == "OK" and re.match(rb"\[APPENDUID \d+ 1\] APPEND completed", data[0]), data
    stored = list((inbox_of(program_folder, USER).parent / "Drafts").glob("*.eml"))
    assert len(stored) == 1 and stored[0].read_bytes().endswith(b"\r\n\r\n" + b"line of text\r\n" * 2000)
    assert stored[0].name.startswith("020231114")  # named after the given date
    typ, data = client.append("Nowhere", None, None, message)
    assert typ == "NO" and b"mailbox doesn't exist" in data[0]
    client.logout()
    raw = raw_login(imap)
    assert raw.ask("a1 APPEND Inbox {0}") == "a1 NO APPEND failure: null message\r\n"
    raw.close()
    assert not list((program_folder / "temp").glob("imap*"))


def test_idle_sees_deliveries_and_expunges_from_other_sessions(imap, program_folder):
    deliver(imap, program_folder, 3)
    idler = raw_login(imap)
    idler.ask("i1 SELECT Inbox")
    assert idler.ask("i2 IDLE") == "+ IDLE accepted, awaiting DONE command.\r\n"
    started = time.monotonic()
    deliver(imap, program_folder, 1, subject="while idling")
    assert idler.line() == "* 4 EXISTS\r\n"
    assert time.monotonic() - started < 5
    assert idler.line() == "* 1 RECENT\r\n"

    other = logged_in(imap)
    assert other.append("Inbox", "(\\Deleted)", None, b"Subject: doomed\r\n\r\n" + FILLER)[0] == "OK"
    assert idler.line() == "* 5 EXISTS\r\n" and idler.line() == "* 1 RECENT\r\n"
    other.select("Inbox")
    assert other.expunge()[0] == "OK"
    assert idler.line() == "* 5 EXPUNGE\r\n"
    other.logout()
    idler.send("DONE\r\n")
    assert idler.line() == "i2 OK IDLE terminated\r\n"
    assert idler.ask("i3 NOOP") == "i3 OK NOOP completed\r\n"
    idler.close()


def test_expunge_numbers_and_copy(imap, program_folder):
    client = logged_in(imap)
    for flags in ("()", "(\\Deleted)", "(\\Deleted \\Seen)", "(\\Flagged)"):
        assert client.append("Drafts", flags, None, b"Subject: draft\r\n\r\n" + FILLER)[0] == "OK"
    client.logout()
    raw = raw_login(imap)
    raw.ask("e0 SELECT Drafts")
    assert raw.ask("e1 COPY 1:* Inbox") == "e1 OK COPY completed\r\n"
    assert raw.ask("e2 COPY 1 Nowhere") == "e2 NO [TRYCREATE] target mailbox doesn't existed\r\n"
    assert raw.ask("e3 UID EXPUNGE") == "e3 NO EXPUNGE failure: message set is missed\r\n"
    assert raw.ask("e4 EXPUNGE") == "* 2 EXPUNGE\r\n* 2 EXPUNGE\r\n* 2 EXISTS\r\ne4 OK EXPUNGE completed\r\n"
    assert raw.ask("e5 UID EXPUNGE 1:*") == "* 2 EXISTS\r\ne5 OK EXPUNGE completed\r\n"
    raw.ask("e6 SELECT Inbox")
    assert raw.ask("e7 UID EXPUNGE 1:2") == "* 2 EXPUNGE\r\n* 3 EXISTS\r\ne7 OK EXPUNGE completed\r\n"
    assert raw.ask("e8 CLOSE") == "e8 OK CLOSE completed\r\n"
    raw.close()
    inbox = inbox_of(program_folder, USER)
    assert len(list(inbox.glob("*.eml"))) == 2  # the copies kept their flags: one left for CLOSE
    assert len(list((inbox.parent / "Drafts").glob("*.eml"))) == 2


def test_copy_into_approval_releases_a_held_message(imap, program_folder, bin_dir):
    admin(bin_dir, imap.home, "user", "add", "bob@example.test", "--password-stdin", stdin=PASSWORD + "\n")
    draft = program_folder / "temp" / "held.eml"
    draft.write_bytes(b"X-Sender: <someone@elsewhere.example>\r\nX-Rcpt-To: <" + USER.encode() + b">\r\n"
                      b"X-Approve-Status: U\r\nX-Originating-Path: <bob@example.test>\r\n"
                      b"Subject: waiting for approval\r\n\r\n" + FILLER)
    draft.rename(program_folder / "pickup" / "02026010100000000001.eml")
    held, = wait_for_files(inbox_of(program_folder, USER), 1, pattern="*.eml")
    client = logged_in(imap)
    assert client.create("Approval")[0] == "OK"
    client.select("Inbox")
    assert client.copy("1", "Approval")[0] == "OK"
    client.logout()
    released, = wait_for_files(inbox_of(program_folder, "bob@example.test"), 1, pattern="*.eml")
    text = released.read_bytes()
    assert b"Subject: waiting for approval" in text and b"X-Approve-Status" not in text
    assert b'flags="00016"' in held.read_bytes().split(b"\r\n", 1)[0]
    assert len(list((inbox_of(program_folder, USER).parent / "Approval").glob("*.eml"))) == 1


def test_hostile_input_gets_replies_or_a_clean_close(imap, program_folder):
    raw = raw_login(imap)
    assert raw.ask('h1 SELECT "unbalanced').startswith("h1 NO")
    assert raw.ask("h2 CREATE ((((").startswith("h2 ")
    assert raw.ask("h3 CREATE " + "x" * 300).startswith("h3 NO CREATE failure")
    assert raw.ask('h4 CREATE "a/b"').startswith("h4 NO CREATE failure")
    assert raw.ask('h5 CREATE ".."').startswith("h5 NO CREATE failure")
    assert raw.ask('h6 CREATE "&Jjo"').startswith("h6 NO CREATE failure")  # unterminated UTF-7
    assert raw.ask("h7 LIST" + " x" * 900).startswith("h7 ")
    assert raw.ask("h8 APPEND Inbox {4294967296}") == "h8 NO [OVERQUOTA] APPEND failure: insufficient storage\r\n"
    assert raw.ask("h9 NOOP") == "h9 OK NOOP completed\r\n"
    raw.send("h10 APPEND Inbox {100}\r\n")
    assert raw.line() == "+ Ready for additional command text.\r\n"
    raw.send(b"short")
    raw.close()
    time.sleep(0.5)
    assert not list((program_folder / "temp").glob("imap*"))
    flood = Raw(imap.ports["imap"])
    flood.send("x" * 3000)
    assert flood.closed()
    # Twenty mistakes after login are tolerated, the next one ends the session.
    clumsy = raw_login(imap)
    for number in range(20):
        assert clumsy.ask(f"m{number} FETCH 1 FLAGS").endswith("BAD command unknown or arguments invalid\r\n")
    clumsy.send("m21 FETCH 1 FLAGS\r\n")
    assert clumsy.closed()
    # A session that vanishes while idling is forgotten before the next delivery notifies it.
    vanishing = raw_login(imap)
    vanishing.ask("v1 SELECT Inbox")
    assert vanishing.ask("v2 IDLE").startswith("+ IDLE accepted")
    vanishing.close()
    time.sleep(0.3)
    deliver(imap, program_folder, 2, subject="after the idler left")
    assert raw_login(imap).ask("v3 NOOP") == "v3 OK NOOP completed\r\n"
