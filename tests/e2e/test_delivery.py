"""Delivery end to end: mail accepted over SMTP or dropped into "pickup" reaches the
mailbox of its local recipients, and remote recipients wait in "delay"."""

import smtplib
import time

from smtp_support import USER, delivering  # noqa: F401 (delivering is a fixture)


def inbox_of(program_folder, user):
    name, domain = user.split("@")
    return program_folder / "data" / domain / "user" / name / "mbx" / "Inbox"


def wait_for_files(folder, count, pattern="*", timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = sorted(p for p in folder.glob(pattern) if p.suffix != ".dat") if folder.exists() else []
        if len(found) >= count:
            return found
        time.sleep(0.05)
    raise AssertionError(f"{folder} holds fewer than {count} files")


def test_message_sent_over_smtp_lands_in_the_inbox_as_sent(delivering, program_folder):
    body = "Subject: delivered\r\nMessage-ID: <e2e-1@example.org>\r\n\r\nfirst line\r\n.dotted line\r\n"
    with smtplib.SMTP("127.0.0.1", delivering.ports["smtp"], timeout=10) as client:
        client.sendmail("someone@example.org", [USER], body)
    stored = wait_for_files(inbox_of(program_folder, USER), 1)
    text = stored[0].read_bytes()
    assert b"Subject: delivered\r\n" in text
    assert text.endswith(b"first line\r\n.dotted line")  # the data ends at the end mark
    for folder in ("queuel", "queuell"):
        assert not list((program_folder / folder).iterdir())


def test_pickup_file_is_processed_like_received_mail(delivering, program_folder):
    draft = program_folder / "temp" / "drop.eml"
    draft.write_bytes(b"X-Sender: <app@example.org>\r\nX-Rcpt-To: <" + USER.encode() +
                      b">, <far@remote.example>\r\nSubject: from an application\r\n\r\nhello\r\n")
    draft.rename(program_folder / "pickup" / "0202601010000000001.eml")
    wait_for_files(inbox_of(program_folder, USER), 1)
    waiting = wait_for_files(program_folder / "delay", 1, "*.eml")
    assert b"X-Rcpt-To: <far@remote.example>" in waiting[0].read_bytes()
    assert not list((program_folder / "pickup").iterdir())
