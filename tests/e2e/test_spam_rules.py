"""Spam rules and actions at delivery, held mail released by the sender's confirmation,
and the automatic safe list, driven by real SMTP clients against the real server."""

import smtplib
import subprocess
import time

from outbound_peers import Unbound
from rocd_client import RocdClient
from smtp_support import USER, admin, configure, start_server

SPAMMER = "sender@remote.example"
RULES = "{$fn_body:casino}:5"
CASINO = "From: Sender <sender@remote.example>\r\nTo: {to}\r\nSubject: {subject}\r\n" \
         "Message-ID: <{mid}@remote.example>\r\n\r\nBig CASINO night\r\n"


def folder_of(program_folder, user, name):
    account, domain = user.split("@")
    return program_folder / "data" / domain / "user" / account / "mbx" / name


def messages(folder):
    return sorted(p for p in folder.glob("*.eml")) if folder.exists() else []


def wait_until(predicate, what, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = predicate()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def spam_server(server_factory, program_folder, tmp_path, bin_dir, preferences, lists=(), dns_server="127.0.0.1:9",
                **settings):
    configure(program_folder, **settings)
    for key, value in (("_avs_lowrules", RULES), *lists):
        admin(bin_dir, program_folder, "config", "set", key, value)
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=False,
                          system__dnsserver=dns_server)
    admin(bin_dir, server.home, "setting", "set", USER, "preferences", preferences)
    return server


def send(server, sender, recipients, text, source="127.0.0.1"):
    with smtplib.SMTP("127.0.0.1", server.ports["smtp"], timeout=10, source_address=(source, 0)) as client:
        client.sendmail(sender, recipients, text)


def test_spam_is_filed_in_junk_and_clean_mail_in_the_inbox(server_factory, program_folder, tmp_path, bin_dir):
    server = spam_server(server_factory, program_folder, tmp_path, bin_dir, "antispam: yes\r\n")
    send(server, SPAMMER, [USER], CASINO.format(to=USER, subject="offer", mid="junk1"))
    send(server, SPAMMER, [USER], "From: sender@remote.example\r\nTo: " + USER +
         "\r\nSubject: hi\r\n\r\nlunch tomorrow?\r\n")
    junk = wait_until(lambda: messages(folder_of(program_folder, USER, "Junk")), "the Junk copy")
    inbox = wait_until(lambda: messages(folder_of(program_folder, USER, "Inbox")), "the Inbox copy")
    assert b"CASINO" in junk[0].read_bytes()
    assert b"lunch" in inbox[0].read_bytes()
    assert len(junk) == 1 and len(inbox) == 1


def test_subject_tagging_marks_once(server_factory, program_folder, tmp_path, bin_dir):
    server = spam_server(server_factory, program_folder, tmp_path, bin_dir,
                         "antispam: yes\r\nantiaction: subject\r\n")
    send(server, SPAMMER, [USER], CASINO.format(to=USER, subject="offer", mid="tag1"))
    # A copy that was tagged before (it went through another mailbox first) keeps one tag.
    send(server, SPAMMER, [USER], CASINO.format(to=USER, subject="*SPAM* again", mid="tag2"))
    inbox = wait_until(lambda: len(messages(folder_of(program_folder, USER, "Inbox"))) == 2 and
                       messages(folder_of(program_folder, USER, "Inbox")), "two tagged copies")
    subjects = sorted(next(line for line in p.read_bytes().split(b"\r\n") if line.startswith(b"Subject:"))
                      for p in inbox)
    assert subjects == [b"Subject: *SPAM* again", b"Subject: *SPAM* offer"]
    assert not messages(folder_of(program_folder, USER, "Junk"))


def test_action_one_requeues_to_the_approver(server_factory, program_folder, tmp_path, bin_dir):
    server = spam_server(server_factory, program_folder, tmp_path, bin_dir, "antispam: yes\r\n",
                         lists=[("_avs_actions", "example.test/1/boss@example.test")])
    admin(bin_dir, server.home, "user", "add", "boss@example.test", "--password-stdin", stdin="Wonder1and\n")
    send(server, SPAMMER, [USER], CASINO.format(to=USER, subject="offer", mid="appr1"))
    held = wait_until(lambda: messages(folder_of(program_folder, "boss@example.test", "Inbox")), "the approver copy")
    text = held[0].read_bytes()
    assert b"Received: from ANTI-SPAM by <boss@example.test>\r\n  (APPROVE); " in text
    assert b"X-Originating-Path: " + USER.encode() + b"\r\n" in text
    assert b"X-Approve-Status: U\r\n" in text
    assert not messages(folder_of(program_folder, USER, "Inbox"))
    assert not messages(folder_of(program_folder, USER, "Junk"))


def test_held_message_is_released_by_a_reply_not_by_an_auto_reply(server_factory, program_folder, tmp_path,
                                                                      bin_dir):
    server = spam_server(server_factory, program_folder, tmp_path, bin_dir, "antispam: yes\r\n", avs__action=0)
    send(server, SPAMMER, [USER], CASINO.format(to=USER, subject="offer", mid="hold1"))
    wait_until(lambda: messages(folder_of(program_folder, USER, "Junk")), "the held copy")
    records = wait_until(lambda: list((program_folder / "pending").glob("*.txt")), "the held-message record")
    record = records[0].name[:-len(".txt")]
    text = records[0].read_bytes().decode()
    assert text == f"uidl: {record}\r\nfrom: {SPAMMER}\r\nto: {USER}\r\n"
    confirm = f"avdconfirm.{record}@example.test"

    # An automatic answer is consumed and changes nothing.
    send(server, SPAMMER, [confirm], f"From: {SPAMMER}\r\nTo: {confirm}\r\nSubject: Re: {record}\r\n"
         "Auto-Submitted: auto-replied\r\n\r\nI am away\r\n")
    time.sleep(1.5)
    assert records[0].exists()
    assert not messages(folder_of(program_folder, USER, "Inbox"))

    send(server, SPAMMER, [confirm], f"From: {SPAMMER}\r\nTo: {confirm}\r\nSubject: Re: Pending message({record})"
         " confirm\r\n\r\nyes, that was me\r\n")
    inbox = wait_until(lambda: messages(folder_of(program_folder, USER, "Inbox")), "the released copy")
    assert b"CASINO" in inbox[0].read_bytes()
    # The copy is stored in the Inbox before it is taken out of Junk.
    wait_until(lambda: not messages(folder_of(program_folder, USER, "Junk")), "Junk to be emptied")
    wait_until(lambda: not records[0].exists(), "the record to go")


def test_correspondent_learnt_from_outgoing_mail_skips_the_checks(server_factory, program_folder, tmp_path,
                                                                     bin_dir):
    server = spam_server(server_factory, program_folder, tmp_path, bin_dir, "antispam: yes\r\n")
    draft = program_folder / "temp" / "out.eml"
    draft.write_bytes(b"X-Sender: <" + USER.encode() + b">\r\nX-Rcpt-To: <" + SPAMMER.encode() +
                      b">\r\nFrom: " + USER.encode() + b"\r\nSubject: hello\r\n\r\nhi\r\n")
    draft.rename(program_folder / "pickup" / "02026010100000000001.eml")
    safe = program_folder / "data" / "example.test" / "user" / "alice" / "config" / "autosafelist.txt"
    wait_until(lambda: safe.exists() and SPAMMER.encode() in safe.read_bytes(), "the learnt correspondent")
    server.restart()
    server.wait_listening("smtp")
    send(server, SPAMMER, [USER], CASINO.format(to=USER, subject="reply", mid="safe1"))
    inbox = wait_until(lambda: messages(folder_of(program_folder, USER, "Inbox")), "the trusted copy")
    assert b"CASINO" in inbox[0].read_bytes()
    assert not messages(folder_of(program_folder, USER, "Junk"))


def test_filing_spam_cleans_old_junk_by_age(server_factory, program_folder, tmp_path, bin_dir):
    spam_server(server_factory, program_folder, tmp_path, bin_dir, "antispam: yes\r\n")
    junk = folder_of(program_folder, USER, "Junk")
    stamp = junk / "clearstamp.dat"

    def drop(name):
        # A stored message keeps its queue name, and the name carries its arrival time.
        draft = program_folder / "temp" / "drop.eml"
        draft.write_bytes(("X-Sender: <" + SPAMMER + ">\r\nX-Rcpt-To: <" + USER + ">\r\n" +
                           CASINO.format(to=USER, subject=name, mid=name)).encode())
        draft.rename(program_folder / "pickup" / (name + ".eml"))
        wait_until(lambda: not (program_folder / "pickup" / (name + ".eml")).exists(), "the pickup")
        wait_until(stamp.exists, "the cleaning stamp after filing " + name)

    recent = time.strftime("0%Y%m%d%H%M%S", time.localtime(time.time() - 2 * 86400)) + "00001"
    drop(recent)
    assert stamp.stat().st_size == 8
    stamp.unlink()  # a folder is cleaned at most hourly; forget the last cleaning
    drop("02020010112000000002")
    assert not any(p.name.startswith("02020") for p in messages(junk))
    assert any(p.name.startswith(recent) for p in messages(junk))
    assert not messages(folder_of(program_folder, USER, "Inbox"))


def test_chosen_sender_domain_vouching_for_its_host_is_delivered(server_factory, program_folder, tmp_path,
                                                                   bin_dir):
    # bank.test names 127.0.0.2 in its SPF record and 127.0.0.4 as its MX host; 127.0.0.3 is
    # neither. At the high level all of this mail is spam by the rules.
    dns = Unbound(tmp_path / "dns", ['bank.test. IN TXT "v=spf1 ip4:127.0.0.2 -all"',
                                     "bank.test. IN MX 10 mx.bank.test.", "mx.bank.test. IN A 127.0.0.4"])
    try:
        server = spam_server(server_factory, program_folder, tmp_path, bin_dir, "antispam: high\r\n",
                             lists=[("_avs_highrules", RULES), ("_avs_spfmxdomains", "bank.test")],
                             dns_server=dns.address)
        cases = [("127.0.0.2", "a@bank.test", "a@bank.test", "Inbox"),
                 ("127.0.0.4", "b@bank.test", "b@bank.test", "Inbox"),
                 ("127.0.0.3", "c@bank.test", "c@bank.test", "Junk"),
                 # A From address of another domain is not vouched for by the sender's domain.
                 ("127.0.0.2", "d@bank.test", "d@phish.test", "Junk")]
        for source, sender, author, _ in cases:
            send(server, sender, [USER], CASINO.format(to=USER, subject=sender, mid=sender.split("@")[0])
                 .replace("sender@remote.example", author), source=source)

        def filed():
            found = {}
            for name in ("Inbox", "Junk"):
                for path in messages(folder_of(program_folder, USER, name)):
                    sender = next(line for line in path.read_bytes().split(b"\r\n") if line.startswith(b"Subject:"))
                    found[sender[len(b"Subject: "):].decode()] = name
            return found if len(found) == len(cases) else None
        assert wait_until(filed, "all four messages") == {sender: folder for _, sender, _, folder in cases}
    finally:
        dns.stop()


def test_admin_sets_the_level_lists_and_releases_held_mail(server_factory, program_folder, tmp_path, bin_dir):
    server = spam_server(server_factory, program_folder, tmp_path, bin_dir, "secretquestion: pet\r\n", avs__action=0)
    assert admin(bin_dir, server.home, "spam", "show", USER).stdout == \
        "level: off\nspam subject tagged instead of filed: no\n"
    admin(bin_dir, server.home, "spam", "set", USER, "low")
    assert admin(bin_dir, server.home, "spam", "show", USER).stdout.startswith("level: low\n")
    # Other preferences stay as they were.
    assert "secretquestion: pet" in admin(bin_dir, server.home, "setting", "get", USER, "preferences").stdout

    send(server, SPAMMER, [USER], CASINO.format(to=USER, subject="offer", mid="adm1"))
    wait_until(lambda: messages(folder_of(program_folder, USER, "Junk")), "the held copy")
    record = wait_until(lambda: list((program_folder / "pending").glob("*.txt")), "the record")[0].name[:-4]
    queue_name, counter, random_part = record.split(".")
    assert len(random_part) == 20 and random_part.isdigit()
    listing = admin(bin_dir, server.home, "held", "list").stdout.splitlines()
    assert len(listing) == 1
    name, since, sender, recipient = listing[0].split("\t")
    assert (name, sender, recipient) == (record, SPAMMER, USER)
    assert since == time.strftime("%Y-%m-%d %H:%M:%S", time.strptime(queue_name[1:15], "%Y%m%d%H%M%S"))
    assert admin(bin_dir, server.home, "held", "list", "bob@example.test").stdout == "(none)\n"

    # The confirmation link needs no password: the public level of a front end may use it,
    # so a name made of the arrival time and the counter alone must not release anything.
    with RocdClient.tcp(server.ports["rocd"]) as c:
        assert c.request(3, c.login_body("", "", login_type=1, ip="203.0.113.9")).status == 0
        for guess in (f"{queue_name}.{counter}", f"{queue_name}.{counter}.{int(random_part) ^ 1:020d}"):
            assert c.command({"cmd": "notjunk", "uidl": guess})[0] == 4, guess
    assert not messages(folder_of(program_folder, USER, "Inbox"))

    refused = subprocess.run([str(bin_dir / "ferrymail-admin"), "--home", str(server.home), "held", "release",
                              f"{queue_name}.{counter}"], capture_output=True, text=True, timeout=30)
    assert refused.returncode == 1 and "not found" in refused.stderr
    assert admin(bin_dir, server.home, "held", "release", record).stdout == f"held mail of {record} released\n"
    inbox = wait_until(lambda: messages(folder_of(program_folder, USER, "Inbox")), "the released copy")
    assert b"CASINO" in inbox[0].read_bytes()
    assert not messages(folder_of(program_folder, USER, "Junk"))
    assert admin(bin_dir, server.home, "held", "list").stdout == "(none)\n"
