"""IMAP4 message commands end to end: a corpus of real-world message shapes appended to a
folder and read back with imaplib: ENVELOPE and BODYSTRUCTURE, every part by number
compared with Python's email package, partial fetches, \\Seen side effects, STORE seen by
another session, and SEARCH."""

import email
import email.policy
import imaplib
import re
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

import pytest

from smtp_support import PASSWORD, USER, delivering  # noqa: F401 (delivering is a fixture)
from test_imap4 import imap, logged_in, Raw, raw_login  # noqa: F401 (imap is a fixture)


def corpus():
    plain = EmailMessage()
    plain["From"] = '"Doe, Jane" <jane@example.org>'
    plain["To"] = "alice@example.test, Bob <bob@example.test>"
    plain["Subject"] = "plain words"
    plain["Message-ID"] = "<plain-1@example.org>"
    plain["Date"] = "Mon, 07 Dec 2026 10:00:00 +0000"
    plain.set_content("just some text\nover two lines\n")

    mixed = MIMEMultipart("mixed")
    mixed["From"] = "=?ISO-8859-1?Q?J=F6rg?= <joerg@example.de>"
    mixed["To"] = "alice@example.test"
    mixed["Subject"] = "=?UTF-8?B?w6R0dGFjaGVk?="
    mixed["Date"] = "Tue, 08 Dec 2026 11:00:00 +0100"
    alternative = MIMEMultipart("alternative")
    alternative.attach(MIMEText("hello in text", "plain", "utf-8"))
    alternative.attach(MIMEText("<p>hello in html</p>", "html", "utf-8"))
    mixed.attach(alternative)
    pdf = MIMEApplication(b"%PDF-1.4 fake" * 50, "pdf")
    pdf.add_header("Content-Disposition", "attachment", filename=("utf-8", "", "\u20ac rates.pdf"))
    mixed.attach(pdf)
    latin = MIMEText("Gr\u00fc\u00dfe aus K\u00f6ln", "plain", "iso-8859-1")
    latin.add_header("Content-Disposition", "attachment", filename="=?ISO-8859-1?Q?M=FCller.txt?=")
    mixed.attach(latin)

    inner = MIMEMultipart("mixed")
    inner["From"] = "inner@example.net"
    inner["Subject"] = "the forwarded one"
    inner.attach(MIMEText("inner text part", "plain"))
    inner.attach(MIMEApplication(b"\x00\x01binary" * 20, "octet-stream"))
    outer = MIMEMultipart("mixed")
    outer["From"] = "forwarder@example.net"
    outer["To"] = "alice@example.test"
    outer["Subject"] = "Fwd: the forwarded one"
    outer.attach(MIMEText("see below", "plain"))
    forwarded = email.message.Message()
    forwarded.set_type("message/rfc822")
    forwarded.set_payload([inner])
    outer.attach(forwarded)
    return [m.as_bytes(policy=email.policy.SMTP) for m in (plain, mixed, outer)]


CORPUS = corpus()  # built once: the MIME boundaries are random


def imap_parts(message, prefix=""):
    """(part number, part) for every leaf, numbered as RFC 3501 section 6.4.5 does."""
    if message.is_multipart():
        for index, part in enumerate(message.get_payload(), 1):
            number = f"{prefix}{index}"
            if part.get_content_type() == "message/rfc822":
                yield number, part
                inner = part.get_payload()[0]
                yield from imap_parts(inner, number + ".") if inner.is_multipart() else [(number + ".1", inner)]
            elif part.is_multipart():
                yield from imap_parts(part, number + ".")
            else:
                yield number, part
    else:
        yield prefix + "1", message


def normal(data):
    return data.replace(b"\r\n", b"\n").rstrip(b"\n")


@pytest.fixture
def folder(imap):
    client = logged_in(imap)
    for message in CORPUS:
        assert client.append("Inbox", None, None, message)[0] == "OK"
    client.select("Inbox")
    yield client
    client.logout()


def fetch(client, numbers, items, uid=False):
    typ, data = client.uid("FETCH", numbers, items) if uid else client.fetch(numbers, items)
    assert typ == "OK", data
    return data


def test_every_part_comes_back_as_sent(folder):
    for number, raw in enumerate(CORPUS, 1):
        sent = email.message_from_bytes(raw, policy=email.policy.default)
        for part_number, part in imap_parts(sent):
            data = fetch(folder, str(number), f"(BODY.PEEK[{part_number}])")
            fetched = data[0][1]
            if part.get_content_type() == "message/rfc822":
                expected = part.get_payload()[0].as_bytes(policy=email.policy.SMTP)
            else:
                expected = part.get_payload(decode=False).encode("latin-1", "replace")
            assert normal(fetched) == normal(expected), (number, part_number)
    # Headers of an encapsulated message and a part's MIME header.
    data = fetch(folder, "3", "(BODY.PEEK[2.HEADER] BODY.PEEK[1.MIME])")
    assert b"Subject: the forwarded one" in data[0][1]
    assert b"Content-Type: text/plain" in data[1][1]


def test_envelope_and_bodystructure_name_the_parts(folder):
    data = fetch(folder, "1:3", "(UID RFC822.SIZE ENVELOPE BODYSTRUCTURE)")
    text = b"".join(piece if isinstance(piece, bytes) else b"".join(piece) for piece in data)
    assert b'"plain words"' in text and b'(("Doe, Jane" NIL "jane" "example.org"))' in text
    assert b'"<plain-1@example.org>"' in text
    assert re.search(rb'"alternative"', text, re.I) and re.search(rb'"mixed"', text, re.I)
    # 8-bit names travel as literals (imaplib hands their bytes over apart).
    assert re.search(rb'"filename" \{13\}\xe2\x82\xac rates.pdf', text), text
    assert re.search(rb'"filename" \{11\}M\xc3\xbcller.txt', text), text
    assert re.search(rb'"message" "rfc822"', text, re.I)
    sizes = [int(m) for m in re.findall(rb"RFC822\.SIZE (\d+)", text)]
    whole = [len(fetch(folder, str(n), "(BODY.PEEK[])")[0][1]) for n in (1, 2, 3)]
    assert sizes == whole


def test_partial_fetch_and_the_seen_side_effect(folder):
    whole = fetch(folder, "2", "(BODY.PEEK[])")[0][1]
    assert fetch(folder, "2", "(BODY.PEEK[]<10.20>)")[0][1] == whole[10:30]
    assert fetch(folder, "2", "(BODY.PEEK[TEXT]<0.5>)")[0][0].endswith(b"BODY[TEXT]<0> {5}")
    assert fetch(folder, "2", "(BODY.PEEK[]<999999.10>)")[0][0].endswith(b"{0}")
    assert b"\\Seen" not in fetch(folder, "1:3", "(FLAGS)")[0]
    data = fetch(folder, "1", "(BODY[HEADER.FIELDS (SUBJECT)])")
    assert data[0][1] == b"Subject: plain words\r\n\r\n"
    assert b"\\Seen" in fetch(folder, "1", "(FLAGS)")[0]
    assert b"\\Seen" not in fetch(folder, "2", "(FLAGS)")[0]


def test_flags_stored_by_one_session_are_seen_by_another(imap, folder):
    typ, data = folder.store("1:2", "+FLAGS", "(\\Flagged \\Answered)")
    assert typ == "OK" and len(data) == 2 and b"FLAGS (\\Flagged \\Answered)" in data[0]
    other = logged_in(imap)
    other.select("Inbox")
    assert b"\\Flagged" in fetch(other, "2", "(FLAGS)")[0]
    assert other.store("2", "-FLAGS", "(\\Flagged)")[0] == "OK"
    other.logout()
    assert b"\\Flagged" not in fetch(folder, "2", "(FLAGS)")[0]
    typ, data = folder.store("3", "+FLAGS.SILENT", "(\\Deleted)")
    assert typ == "OK" and data == [None]
    raw = raw_login(imap)
    raw.ask("r1 SELECT Inbox")
    assert raw.ask("r2 UID STORE 1 FLAGS (\\Seen)") == "* 1 FETCH (FLAGS (\\Seen) UID 1)\r\nr2 OK STORE completed\r\n"
    assert "UNSEEN 2" in raw.ask("r3 STATUS Inbox (UNSEEN)")
    assert raw.ask("r4 STORE 1 -FLAGS (\\Seen)").startswith("* 1 FETCH (FLAGS ())")
    assert "UNSEEN 3" in raw.ask("r5 STATUS Inbox (UNSEEN)")
    assert raw.ask("r6 UID FETCH 100:* (FLAGS)").startswith("* 3 FETCH (UID 3 FLAGS (\\Deleted))")
    assert raw.ask("r7 STORE 1 FLAGS (\\Bogus)") == "* 1 FETCH (FLAGS ())\r\nr7 OK STORE completed\r\n"
    assert raw.ask("r8 STORE x FLAGS (\\Seen)") == "r8 NO STORE failure: arguments invalid\r\n"
    assert raw.ask("r9 FETCH 0 FLAGS") == "r9 NO FETCH failure: arguments invalid\r\n"
    assert raw.ask("r10 FETCH 1 (BODY.PEEK[1.2.3.4.5.6.7.8.9])") == (
        "* 1 FETCH (BODY[1.2.3.4.5.6.7.8.9] {0}\r\n)\r\nr10 OK FETCH completed\r\n")
    raw.close()


SEARCHES = [
    ("ALL", [1, 2, 3]),
    ("UNSEEN", [1, 3]),
    ("SEEN", [2]),
    ("SUBJECT plain", [1]),
    ("SUBJECT \u00e4ttached", [2]),
    ("FROM J\u00f6rg", [2]),
    ("TO bob@example.test", [1]),
    ("HEADER Message-ID plain-1", [1]),
    ("BODY \"inner text part\"", [3]),
    ("TEXT forwarder", [3]),
    ("LARGER 1500", [2]),
    ("NOT LARGER 1500", [1, 3]),
    ("OR SUBJECT plain SUBJECT Fwd", [1, 3]),
    ("2:*", [2, 3]),
    ("UID 1,3", [1, 3]),
    ("SENTON 7-Dec-2026", [1]),
    ("SENTBEFORE 8-Dec-2026", [1]),
    ("DRAFT", []),
    ("CHARSET UTF-8 SUBJECT words", [1]),
]


def test_search_criteria(imap, folder):
    assert folder.store("2", "+FLAGS", "(\\Seen)")[0] == "OK"
    raw = raw_login(imap)
    raw.ask("s0 SELECT Inbox")
    for number, (criteria, expected) in enumerate(SEARCHES, 1):
        reply = raw.ask(f"s{number} SEARCH {criteria}")
        found, done = reply.split("\r\n")[:2]
        assert done == f"s{number} OK SEARCH completed.", (criteria, reply)
        assert found.startswith("* SEARCH") and [int(n) for n in found.split()[2:]] == expected, (criteria, reply)
    assert raw.ask("u1 UID SEARCH SEEN") == "* SEARCH 2\r\nu1 OK SEARCH completed.\r\n"
    for bad in ("SINCE 32-Foo-2026", "(SEEN", "BOGUS", "OR SEEN", "LARGER x"):
        assert raw.ask(f"b1 SEARCH {bad}") == "b1 NO SEARCH failure: invalid arguments.\r\n", bad
    raw.ask("d0 CREATE Drafts2")
    assert raw.ask("d1 SELECT Drafts").endswith("OK [READ-WRITE] SELECT completed\r\n")
    raw.close()
