"""Content tests at the end of DATA for an untrusted client (127.0.0.3): word and number
lists, the signature requirement, the recipient's contacts, and URI blocklist lookups
answered by a local unbound. Messages go out through smtplib; the tests read the replies,
the queue and the anti-spam journal."""

import smtplib
import time

import pytest

from conftest import wait_for
from outbound_peers import Unbound
from smtp_support import USER, admin, start_server
from test_attachment_blocking import journal
from test_reception import queued

CLIENT = "127.0.0.3"
SENDER = "carol@remote.test"
URI_RECORDS = ["spammer.test.uri.test. IN A 127.0.0.2", "tricky.test.uri.test. IN A 127.0.0.1"]


@pytest.fixture
def content(server_factory, program_folder, tmp_path, bin_dir):
    dns = Unbound(tmp_path / "dns", URI_RECORDS)
    conf = program_folder / "conf"
    conf.mkdir(parents=True, exist_ok=True)
    lists = {
        "_avs_subject_words": "*lottery*\r\n{$r:\\bfree\\s+money\\b}\r\n",
        "_avs_body_words": "*cheap pills*\r\n{$r:^(a+)+$}\r\n",
        "_avs_number_bl": "+1 555 010 9999",
        "_avs_dkim_domain": "bigmail.test",
        "_surbl_servers": "uri.test",
        "_avs_trusteddomain": "",
        "_rbls_trustedip": "",
        "_avs_trustedip": "",
    }
    for key, text in lists.items():
        (conf / f"{key}.txt").write_bytes(text.encode())
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True,
                          system__dnsserver=dns.address, log__dailylog=1)
    yield server
    dns.stop()


def send(server, subject, body, sender=SENDER, headers=""):
    text = f"From: <{sender}>\r\nTo: <{USER}>\r\nSubject: {subject}\r\n{headers}\r\n{body}\r\n"
    client = smtplib.SMTP("127.0.0.1", server.ports["smtp"], source_address=(CLIENT, 0), timeout=30)
    client.ehlo("client.test")
    client.mail(sender)
    assert client.rcpt(USER)[0] == 250
    code, reply = client.data(text.encode())
    try:
        client.quit()
    except smtplib.SMTPServerDisconnected:
        pass
    return code, reply.decode()


FILLER = "An ordinary line of text so that the message is long enough.\r\n"


@pytest.mark.parametrize("subject, body, headers, reply, journal_text", [
    ("Meeting", FILLER, "", None, None),
    ("You won the LOTTERY", FILLER, "", "suspicious spam content - #1 filter", "subject: *lottery*"),
    ("Get free   money", FILLER, "", "suspicious spam content - #1 filter", "subject: {$r:\\bfree\\s+money\\b}"),
    ("Offer", FILLER + "Buy cheap pills here\r\n", "", "suspicious spam content - #2 filter", "body: *cheap pills*"),
    ("Offer", FILLER + "a" * 30000 + "!\r\n", "", None, None),
    ("Call", FILLER + "Call (1) 555-010.9999 today\r\n", "", "suspicious spam content - #3 filter",
     "black number: +1 555 010 9999"),
    ("Links", FILLER + "http://www.spammer.test/offer\r\n", "", "suspicious spam content - #URI filter",
     "URI black list: spammer.test"),
    ("Links", FILLER + "http://tricky.test/ and http://clean.test/\r\n", "", None, None),
])
def test_content_lists(content, subject, body, headers, reply, journal_text):
    code, text = send(content, subject, FILLER + body, headers=headers)
    if reply is None:
        assert (code, text) == (250, "message queued")
        assert len(queued(content.home)) == 1
    else:
        assert (code, text) == (550, reply)
        assert queued(content.home) == {}
        wait_for(lambda: f" - rejected - {journal_text}" in journal(content.home), 10, "the journal line")


def test_listed_signer_domain_needs_a_signature(content):
    assert send(content, "News", FILLER, sender="news@bigmail.test") == (
        550, "suspicious spam content - dkim or domainkeys required")
    assert send(content, "News", FILLER, sender="news@bigmail.test", headers="DKIM-Signature: v=1; d=bigmail.test\r\n")[0] == 250


def test_sender_in_contacts_passes_a_listed_subject(content, bin_dir):
    admin(bin_dir, content.home, "setting", "set", USER, "contacts", SENDER)
    assert send(content, "You won the LOTTERY", FILLER)[0] == 250


def test_sender_in_the_automatic_safe_list_passes_and_the_list_is_saved(content):
    # alice wrote to carol an hour ago; carol's answer is trusted, and its use is recorded.
    safe = content.home / "data" / "example.test" / "user" / "alice" / "config" / "autosafelist.txt"
    safe.parent.mkdir(parents=True, exist_ok=True)
    written = int(time.time()) - 3600
    safe.write_bytes(f"{written}<{SENDER}>\r\n".encode())
    assert send(content, "You won the LOTTERY", FILLER)[0] == 250
    line = safe.read_bytes().decode()
    assert line.endswith(f"<{SENDER}>\r\n") and int(line.split("<")[0]) >= written + 3600 - 5
    assert send(content, "You won the LOTTERY", FILLER, sender="dave@remote.test")[0] == 550
