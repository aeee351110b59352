"""Delivery end to end: mail accepted over SMTP or dropped into "pickup" reaches the
mailbox of its local recipients, and remote recipients wait in "delay"."""

import smtplib
import subprocess
import threading
import time

from conftest import wait_for
from smtp_support import PASSWORD, USER, admin, delivering, no_check  # noqa: F401 (delivering is a fixture)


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
    assert text.endswith(b"first line\r\n.dotted line\r\n")
    # The queue file goes right after the message is stored, a moment after it shows (the
    # server may keep it under a ".spare-" dot name for the next message it receives).
    for folder in ("queuel", "queuell"):
        wait_for(lambda: not [f for f in (program_folder / folder).iterdir() if not f.name.startswith(".spare-")],
                 10, f"{folder} to be emptied")


def test_swaks_message_reaches_the_inbox_as_written(delivering, program_folder, tmp_path):
    body = "first line\r\n.leading dot\r\n..two dots\r\n.\tdot and tab\r\nlast line"
    data = tmp_path / "message.eml"
    data.write_bytes(("From: someone@elsewhere.example\r\nTo: " + USER + "\r\nSubject: swaks\r\n"
                      "Message-ID: <swaks-1@elsewhere.example>\r\n\r\n" + body).encode())
    done = subprocess.run(["swaks", "--server", f"127.0.0.1:{delivering.ports['smtp']}", "--from",
                           "someone@elsewhere.example", "--to", USER, "--data", str(data)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stdout + done.stderr
    stored = wait_for_files(inbox_of(program_folder, USER), 1)[0].read_bytes()
    header, stored_body = stored.split(b"\r\n\r\n", 1)
    assert stored_body == body.encode() + b"\r\n"  # swaks ends the last line before the end mark
    assert b"Message-ID: <swaks-1@elsewhere.example>" in header
    assert b"X-Rcpt-To" not in header and b"X-Sender" not in header


def test_pickup_file_is_processed_like_received_mail(delivering, program_folder):
    draft = program_folder / "temp" / "drop.eml"
    draft.write_bytes(b"X-Sender: <app@example.org>\r\nX-Rcpt-To: <" + USER.encode() +
                      b">, <far@remote.example>\r\nSubject: from an application\r\n\r\nhello\r\n")
    draft.rename(program_folder / "pickup" / "02026010100000000001.eml")
    wait_for_files(inbox_of(program_folder, USER), 1)
    waiting = wait_for_files(program_folder / "delay", 1, "*.eml")
    assert b"X-Rcpt-To: <far@remote.example>" in waiting[0].read_bytes()
    wait_for(lambda: not list((program_folder / "pickup").iterdir()), 10, "pickup to be emptied")


def test_global_refuse_rule_turns_the_message_away_at_the_end_of_data(delivering, program_folder):
    (program_folder / "config" / "Globalfilters.txt").write_text(
        "filtername: no invoices\ncondition: subject contains \"invoice\"\n"
        "actiontype: refuse\nactionvalue: we do not take invoices here\n")
    with smtplib.SMTP("127.0.0.1", delivering.ports["smtp"], timeout=10) as client:
        client.sendmail("someone@example.org", [USER], "Subject: hello\r\n\r\n" + "fine\r\n" * 20)
    with smtplib.SMTP("127.0.0.1", delivering.ports["smtp"], timeout=10) as client:
        client.mail("someone@example.org")
        client.rcpt(USER)
        code, text = client.data(b"Subject: Your INVOICE\r\n\r\n" + b"pay now\r\n" * 20)
        assert (code, text) == (550, b"message was refused by rule - we do not take invoices here")
        try:
            assert client.noop()[0] != 250
        except smtplib.SMTPServerDisconnected:
            pass  # the session ends with the refusal
    stored = wait_for_files(inbox_of(program_folder, USER), 1)
    time.sleep(0.3)
    assert len(list(p for p in inbox_of(program_folder, USER).iterdir() if p.suffix == ".eml")) == 1
    assert b"Subject: hello" in stored[0].read_bytes()


def test_forwarding_loop_is_reported_to_the_sender(delivering, program_folder, bin_dir):
    """Two accounts forwarding to each other without keeping copies: the message reaches
    nobody, so the sender gets a failure report that names the loop."""
    for name, target in (("bob", "carol"), ("carol", "bob")):
        admin(bin_dir, delivering.home, "user", "add", f"{name}@example.test", "--password-stdin", stdin="Secret-pass1\n")
        admin(bin_dir, delivering.home, "setting", "set", f"{name}@example.test", "forward", f"{target}@example.test")
    with smtplib.SMTP("127.0.0.1", delivering.ports["smtp"], timeout=10) as client:
        client.starttls(context=no_check())
        client.login(USER, PASSWORD)
        client.sendmail(USER, ["bob@example.test"], "Subject: round and round\r\nMessage-ID: <loop-1@x>\r\n\r\n" + "hi\r\n" * 50)
    report = wait_for_files(inbox_of(program_folder, USER), 1)[0].read_bytes()
    assert b"mail loop detected" in report
    assert b"bob@example.test" in report and b"Message-ID: <loop-1@x>" in report
    for name in ("bob", "carol"):
        assert not list(inbox_of(program_folder, f"{name}@example.test").glob("*.eml"))


def test_pickup_garbage_is_dropped_and_the_rest_still_delivered(delivering, program_folder):
    pickup = program_folder / "pickup"
    for name, data in (("02026010100000000001", b"\x00\xff garbage without any header"),
                       ("02026010100000000002", b"Subject: no envelope\r\n\r\nbody\r\n"),
                       ("02026010100000000003", b"X-Rcpt-To: <" + USER.encode() + b">\r\nX-Big: " + b"x" * 3_000_000
                        + b"\r\n\r\nheader too large\r\n"),
                       ("02026010100000000004", b"X-Rcpt-To: <" + USER.encode() + b">\r\n\r\n" + b"y" * 3_000_000)):
        draft = program_folder / "temp" / name
        draft.write_bytes(data)
        draft.rename(pickup / (name + ".eml"))
    stored = wait_for_files(inbox_of(program_folder, USER), 1)
    deadline = time.monotonic() + 10
    while list(pickup.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not list(pickup.iterdir())
    time.sleep(0.2)
    assert len(wait_for_files(inbox_of(program_folder, USER), 1)) == 1
    assert stored[0].read_bytes().endswith(b"y" * 1000)


def test_every_acknowledged_message_is_delivered_once_across_a_crash(delivering, program_folder, bin_dir):
    users = [f"user{n}@example.test" for n in range(10)]
    for user in users:
        admin(bin_dir, delivering.home, "user", "add", user, "--password-stdin", stdin="Secret-pass1\n")
    acknowledged = {}  # marker: the two mailboxes it went to
    stop = threading.Event()

    def client(number):
        sent = 0
        while not stop.is_set():
            marker = f"crash-{number}-{sent}"
            targets = [users[(number + sent) % 10], users[(number + sent + 3) % 10]]
            try:
                with smtplib.SMTP("127.0.0.1", delivering.ports["smtp"], timeout=5) as session:
                    session.mail("someone@outside.example")
                    for target in targets:
                        session.rcpt(target)
                    code, _ = session.data(f"Subject: {marker}\r\n\r\n{'padding line' * 10}\r\n".encode())
                    if code == 250:
                        acknowledged[marker] = targets
            except (OSError, smtplib.SMTPException):
                pass
            sent += 1

    threads = [threading.Thread(target=client, args=(n,)) for n in range(20)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 10
    while len(acknowledged) < 1000 and time.monotonic() < deadline:
        time.sleep(0.05)
    delivering.kill()
    stop.set()
    for thread in threads:
        thread.join(timeout=30)
    delivering.restart()
    assert acknowledged, "some messages were accepted before the crash"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if not [p for f in ("queuel", "queuell") for p in (program_folder / f).iterdir()]:
            break
        time.sleep(0.1)
    for user in users:
        subjects = [p.read_bytes().split(b"Subject: ", 1)[1].split(b"\r\n", 1)[0].decode()
                    for p in inbox_of(program_folder, user).glob("*.eml")]
        assert len(subjects) == len(set(subjects)), f"nothing was delivered twice to {user}"
        for marker, targets in acknowledged.items():
            if user in targets:
                assert subjects.count(marker) == 1, (marker, user)
