"""IMAP4 answers from the folders' header-field cache end to end: ENVELOPE, BODYSTRUCTURE,
header-field fetches and SUBJECT searches come out the same whatever became of the cache
file across a crash and a restart, and large messages come back byte for byte, whole and
in parts, while they are sent from the file in blocks."""

import imaplib
import random

import pytest

from smtp_support import USER, delivering  # noqa: F401 (delivering is a fixture)
from test_delivery import inbox_of
from test_imap4 import imap, logged_in  # noqa: F401 (imap is a fixture)
from test_imap4_messages import CORPUS

ITEMS = ("(UID RFC822.SIZE FLAGS ENVELOPE BODYSTRUCTURE BODY "
         "BODY.PEEK[HEADER.FIELDS (FROM TO CC SUBJECT DATE MESSAGE-ID CONTENT-TYPE)] BODY.PEEK[2.MIME])")
LONG_SUBJECT = "a subject far longer than the fifty bytes the folder index keeps of it, then xylophone"


def long_subject_message():
    return (f"From: Long <long@example.org>\r\nTo: u@example.test\r\nSubject: {LONG_SUBJECT}\r\n"
            "Message-ID: <long@example.org>\r\n\r\n" + "body line\r\n" * 20).encode()


def answers(server):
    client = logged_in(server)
    client.select("Inbox")
    typ, data = client.fetch("1:*", ITEMS)
    assert typ == "OK", data
    typ, found = client.uid("SEARCH", None, "SUBJECT", "xylophone")
    assert typ == "OK"
    typ, fields = client.uid("SEARCH", None, "FROM", "jane", "HEADER", "Message-ID", "plain")
    assert typ == "OK"
    client.logout()
    return data, found, fields


def damaged(kind, data):
    return {
        "deleted": None,
        "empty": b"",
        "truncated": data[:len(data) // 2],
        "zero-filled": bytes(len(data)),
        "newer format": data[:4] + b"\x02" + data[5:],
        "one byte flipped": data[:40] + bytes([data[40] ^ 0x55]) + data[41:],
        "records repeated": data + data[16:],
    }[kind]


@pytest.mark.parametrize("kind", ["deleted", "empty", "truncated", "zero-filled", "newer format",
                                  "one byte flipped", "records repeated"])
def test_answers_stay_the_same_whatever_became_of_the_cache(imap, program_folder, kind):
    client = logged_in(imap)
    for message in CORPUS + [long_subject_message()]:
        assert client.append("Inbox", None, None, message)[0] == "OK"
    client.logout()
    before = answers(imap)
    assert before[1][0] == b"4", "the whole subject is searched, not the index's 50 bytes"
    assert before[2][0] == b"1"
    cache = inbox_of(program_folder, USER) / "fields1.dat"
    assert cache.read_bytes()[:4] == b"FMHC"

    imap.restart()  # SIGKILL: a crash
    imap.wait_listening("imap")
    bad = damaged(kind, cache.read_bytes())
    if bad is None:
        cache.unlink()
    else:
        cache.write_bytes(bad)
    assert answers(imap) == before
    assert cache.read_bytes()[:4] == b"FMHC", "rebuilt"
    assert answers(imap) == before


def test_records_of_message_files_gone_meanwhile_are_not_used(imap, program_folder):
    client = logged_in(imap)
    for message in CORPUS:
        assert client.append("Inbox", None, None, message)[0] == "OK"
    client.logout()
    answers(imap)
    imap.restart()
    imap.wait_listening("imap")
    inbox = inbox_of(program_folder, USER)
    victim = sorted(inbox.glob("*.eml"))[0]
    victim.unlink()
    client = logged_in(imap)
    client.select("Inbox")
    typ, data = client.fetch("1:*", "(UID ENVELOPE BODYSTRUCTURE)")
    assert typ == "OK"
    assert sum(1 for piece in data if isinstance(piece, bytes) and b"ENVELOPE" in piece or
               isinstance(piece, tuple) and b"ENVELOPE" in piece[0]) == 2
    client.logout()


def big_body(size, seed):
    rng = random.Random(seed)
    lines, total = [], 0
    while total < size:
        line = rng.choice([b".", b"..", b"", b".leading dot", b"x" * rng.randint(1, 900)])
        lines.append(line)
        total += len(line) + 2
    return b"\r\n".join(lines) + b"\r\n"


def test_large_messages_come_back_byte_for_byte(imap):
    plain = b"From: big@example.org\r\nSubject: big\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\n\r\n" + big_body(9 << 20, 1)
    attachment = big_body(5 << 20, 2)
    multipart = (b"From: big@example.org\r\nSubject: parts\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n"
                 b"--zz\r\nContent-Type: text/plain\r\n\r\nshort text\r\n--zz\r\n"
                 b"Content-Type: application/octet-stream\r\n\r\n" + attachment + b"\r\n--zz--\r\n")
    client = logged_in(imap)
    client.sock.settimeout(60)
    for message in (plain, multipart):
        assert client.append("Inbox", None, None, message)[0] == "OK"
    client.select("Inbox")

    typ, data = client.fetch("1", "(RFC822.SIZE BODY.PEEK[])")
    assert typ == "OK"
    stored = data[0][1]
    assert stored.endswith(plain) and stored.startswith(b"X-Mime-Parser: ")
    assert f"RFC822.SIZE {len(stored)}".encode() in data[0][0]
    for start, count in ((0, 10), (5_000_000, 300_000), (len(stored) - 7, 100), (len(stored) + 5, 10)):
        typ, data = client.fetch("1", f"(BODY.PEEK[]<{start}.{count}>)")
        assert typ == "OK" and data[0][1] == stored[start:start + count], (start, count)
    typ, data = client.fetch("1", "(BODY.PEEK[TEXT] RFC822.HEADER UID)")
    assert data[0][1] == plain[plain.index(b"\r\n\r\n") + 4:]
    assert data[1][1] == stored[:stored.index(b"\r\n\r\n") + 4]
    assert b"UID" in data[2]

    typ, data = client.fetch("2", "(BODY.PEEK[2] BODY.PEEK[1] BODY.PEEK[2]<1000.5000>)")
    assert typ == "OK"
    assert data[0][1] == attachment and data[1][1] == b"short text"
    assert data[2][1] == attachment[1000:6000]
    # Two large messages in one command, each streamed after the other.
    typ, data = client.fetch("1:2", "(BODY.PEEK[])")
    assert typ == "OK" and data[0][1] == stored and data[2][1].endswith(multipart)
    # BODY[] without PEEK sets \Seen, and says so in the same response.
    typ, data = client.fetch("1", "(BODY[])")
    assert data[0][1].split(b"\r\n", 1)[1] == stored.split(b"\r\n", 1)[1] and b"\\Seen" in data[1]
    client.logout()
