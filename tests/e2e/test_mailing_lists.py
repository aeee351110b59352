"""Mailing lists end to end: people join and leave by mail (with and without the
confirmation reply), and a posted message reaches every member decorated once."""

import re
import smtplib
import time

import pytest

from smtp_support import admin, start_server

LIST = "team@example.test"
OTHER = "outer@example.test"
MEMBERS = ["bob@example.test", "carol@example.test", "xcarol@example.test"]


def inbox(program_folder, user):
    name, domain = user.split("@")
    return program_folder / "data" / domain / "user" / name / "mbx" / "Inbox"


def messages(program_folder, user):
    folder = inbox(program_folder, user)
    if not folder.exists():
        return []
    return [p.read_bytes() for p in sorted(folder.iterdir()) if p.suffix != ".dat" and p.is_file()]


def wait_until(predicate, what, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def wait_for_mail(program_folder, user, count=1):
    return wait_until(lambda: len(messages(program_folder, user)) >= count and messages(program_folder, user),
                      f"{count} messages for {user}")


def settle(server):
    """Lets delivery finish what is queued: no queue file is left in any queue folder."""
    def empty():
        return not any(p.suffix == ".eml" for name in ("queue", "queuea", "queuea1", "queuel", "queuell", "report")
                       for p in (server.home / name).glob("*"))
    wait_until(empty, "the queues to empty")
    time.sleep(0.5)


def send(server, sender, recipients, text):
    # Real clients write these fields; they also lift the message over the smallest size taken.
    text = f"From: <{sender}>\r\nDate: Sun, 13 Dec 2026 17:00:00 +0000\r\n" + text
    with smtplib.SMTP("127.0.0.1", server.ports["smtp"], timeout=10) as client:
        client.sendmail(sender, recipients, text.encode())


@pytest.fixture
def lists(server_factory, program_folder, tmp_path, bin_dir):
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=False,
                          system__dnsserver="127.0.0.1:9")
    for member in MEMBERS:
        admin(bin_dir, server.home, "user", "add", member, "--password-stdin", stdin="Wonder1and\n")
    admin(bin_dir, server.home, "list", "create", LIST)
    server.tool = lambda *words, stdin=None: admin(bin_dir, server.home, *words, stdin=stdin)
    return server


def members(server):
    return server.tool("list", "members", LIST).stdout.split()


def test_subscribe_without_confirmation_adds_the_sender_or_the_named_address(lists, program_folder):
    lists.tool("config", "set", "listd/subscribeconfirm", "0")
    send(lists, "bob@example.test", [LIST], "Subject: SubScribe\r\n\r\nplease\r\n")
    notice = wait_for_mail(program_folder, "bob@example.test")[0]
    assert b"has been added to team@example.test" in notice
    send(lists, "bob@example.test", [LIST], "Subject: subscribe: <carol@example.test>\r\n\r\n")
    wait_for_mail(program_folder, "carol@example.test")
    assert members(lists) == ["bob@example.test", "carol@example.test"]


def confirmation_request(program_folder, user):
    request = wait_for_mail(program_folder, user)[-1]
    match = re.search(rb"lstconfirm\.([0-9A-Za-z._-]+)@example\.test", request)
    assert match, request[:800]
    return match.group(1).decode()


def test_subscription_waits_for_a_reply_from_the_subscriber_and_ignores_auto_replies(lists, program_folder):
    send(lists, "bob@example.test", [LIST], "Subject: subscribe\r\nMessage-ID: <ask-1@example.test>\r\n\r\n")
    uidl = confirmation_request(program_folder, "bob@example.test")
    pending = lists.home / "lpending" / (uidl + ".txt")
    assert pending.read_bytes().startswith(b"x-list: team@example.test\r\n")
    assert members(lists) == []
    confirm = f"lstconfirm.{uidl}@example.test"
    send(lists, "bob@example.test", [confirm],
         f"Subject: Auto: Subscribe({uidl})\r\nAuto-Submitted: auto-replied\r\n\r\naway\r\n")
    send(lists, "carol@example.test", [confirm], f"Subject: Re: Subscribe({uidl})\r\n\r\nme too\r\n")
    settle(lists)
    assert members(lists) == [] and pending.exists()
    send(lists, "bob@example.test", [confirm], f"Subject: Re: Subscribe({uidl}) your email\r\n\r\nyes\r\n")
    wait_until(lambda: members(lists) == ["bob@example.test"], "the confirmed member")
    assert not pending.exists()
    wait_for_mail(program_folder, "bob@example.test", 2)


def test_bounce_of_the_request_deletes_the_pending_file(lists, program_folder):
    send(lists, "carol@example.test", [LIST], "Subject: subscribe\r\n\r\n")
    uidl = confirmation_request(program_folder, "carol@example.test")
    pending = lists.home / "lpending" / (uidl + ".txt")
    send(lists, "", [f"lstconfirm.{uidl}@example.test"],
         "Subject: Undeliverable\r\nContent-Type: multipart/report; report-type=delivery-status; "
         "boundary=\"b\"\r\n\r\n--b\r\n\r\nfailed\r\n--b--\r\n")
    wait_until(lambda: not pending.exists(), "the pending file to go")
    assert members(lists) == []


def test_confirmation_command_and_identifiers_that_name_paths(lists, program_folder):
    send(lists, "bob@example.test", [LIST], "Subject: subscribe\r\n\r\n")
    uidl = confirmation_request(program_folder, "bob@example.test")
    outside = lists.home / "secret.txt"
    outside.write_text("x-list: team@example.test\r\nX-Sender: <carol@example.test>\r\n\r\n")
    send(lists, "carol@example.test", ["lstconfirm.../secret@example.test"], "Subject: Re: ../secret\r\n\r\n")
    settle(lists)
    assert outside.exists() and members(lists) == []
    assert (lists.home / "lpending" / (uidl + ".txt")).exists()


def test_unsubscribe_removes_only_the_whole_address(lists, program_folder):
    lists.tool("list", "add", LIST, "xcarol@example.test", "carol@example.test", "bob@example.test")
    send(lists, "carol@example.test", [LIST], "Subject: Unsubscribe\r\n\r\n")
    notice = wait_for_mail(program_folder, "carol@example.test")[0]
    assert b"has been removed from team@example.test" in notice
    assert members(lists) == ["xcarol@example.test", "bob@example.test"]


def test_posted_message_reaches_every_member_decorated_once(lists, program_folder):
    lists.tool("list", "add", LIST, "bob@example.test", "carol@example.test", LIST)  # a member of itself too
    lists.tool("list", "set", LIST, "subjectkeyword", "[team] ")
    lists.tool("list", "set", LIST, "textfooter", stdin="-- posted to the team list\r\n")
    lists.tool("list", "set", LIST, "forcereplyto", LIST)
    # A second list that has the first among its members adds its own keyword only.
    lists.tool("list", "create", OTHER)
    lists.tool("list", "add", OTHER, LIST, "xcarol@example.test")
    lists.tool("list", "set", OTHER, "textfooter", stdin="-- posted to the outer list\r\n")
    lists.tool("list", "set", OTHER, "subjectkeyword", "[outer] ")
    send(lists, "someone@example.org", [OTHER], "Subject: hello all\r\nMessage-ID: <post-1@example.org>\r\n\r\nhi\r\n")
    for member in ("bob@example.test", "carol@example.test", "xcarol@example.test"):
        copy = wait_for_mail(program_folder, member)[0]
        assert copy.count(b"-- posted to") == 1, copy
        assert copy.count(b"-- posted to the outer list") == 1
    settle(lists)
    bob = messages(program_folder, "bob@example.test")
    assert len(bob) == 1
    assert b"Subject: [team] [outer] hello all\r\n" in bob[0]
    assert b"Reply-To: team@example.test\r\n" in bob[0]


def test_personalised_copies_carry_the_member(lists, program_folder):
    lists.tool("list", "add", LIST, "bob@example.test", "carol@example.test")
    lists.tool("list", "set", LIST, "textfooter", "you get this as {$subscriber} from {$list}")
    lists.tool("list", "set", LIST, "listheaders", "1")
    send(lists, "someone@example.org", [LIST], "Subject: personal\r\n\r\nhi\r\n")
    for member in ("bob@example.test", "carol@example.test"):
        copy = wait_for_mail(program_folder, member)[0]
        assert f"you get this as {member} from {LIST}".encode() in copy
        assert b"List-Id: <team.example.test>\r\n" in copy
        assert b"List-Unsubscribe: <mailto:team@example.test?subject=unsubscribe>\r\n" in copy


def test_list_copies_count_towards_the_posters_traffic(server_factory, program_folder, tmp_path, bin_dir):
    """Every copy a list makes counts like a recipient the poster's client sent to itself:
    a client allowed three recipients in the window is over its limit after one post to a
    list of three (four recipients), where the post alone would leave it at one."""
    conf = program_folder / "conf"
    conf.mkdir(parents=True, exist_ok=True)
    (conf / "_traffic_ip_rule.txt").write_bytes(b"127.0.0.1: 3/0\r\n")
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=False,
                          system__dnsserver="127.0.0.1:9", traffic__enabled=1)
    for member in MEMBERS:
        admin(bin_dir, server.home, "user", "add", member, "--password-stdin", stdin="Wonder1and\n")
    admin(bin_dir, server.home, "list", "create", LIST)
    admin(bin_dir, server.home, "list", "add", LIST, *MEMBERS)
    send(server, "poster@example.org", [LIST], "Subject: to all three\r\n\r\nhi\r\n")
    for member in MEMBERS:
        wait_for_mail(program_folder, member)
    with pytest.raises(smtplib.SMTPException) as refused:
        send(server, "poster@example.org", [MEMBERS[0]], "Subject: once more\r\n\r\nhi\r\n")
    assert "too many traffic from your IP address, please try it later" in str(refused.value)
