"""Submission traffic limits and outbound delivery limits end to end: a user over its
limit is refused and locked (lock file, notice in the Inbox), the lock ends over the
remote-operation protocol and with ferrymail-admin; an address over its limit is refused;
deliveries to one domain keep to their connection limit against a sink that counts them."""

import asyncio
import poplib
import re
import smtplib
import threading
import time

import pytest
from aiosmtpd.controller import Controller

from conftest import wait_for
from rocd_client import RocdClient, text
from smtp_support import PASSWORD, USER, admin, start_server
from test_outbound import SINK_HOST, dns, dkim_key, drop, mx_port, queue_empty  # noqa: F401  (fixtures)

SYSTEM_PASSWORD = "Adm1n-Secret"
USER_REFUSAL = "too many outgoing traffic from your user account or domain, please try it later"
IP_REFUSAL = "too many traffic from your IP address, please try it later"


def limited(server_factory, program_folder, tmp_path, bin_dir, user_rules="", ip_rules="", **settings):
    conf = program_folder / "conf"
    conf.mkdir(parents=True, exist_ok=True)
    (conf / "_traffic_user_rule.txt").write_bytes(user_rules.encode())
    (conf / "_traffic_ip_rule.txt").write_bytes(ip_rules.encode())
    admin(bin_dir, program_folder, "system", "password", "--password-stdin", stdin=SYSTEM_PASSWORD + "\n")
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True,
                          traffic__enabled=1, **settings)
    server.wait_listening("rocd")
    return server


def send(server, recipients, login=True):
    with smtplib.SMTP("127.0.0.1", server.ports["smtp"], timeout=10) as s:
        if login:
            s.login(USER, PASSWORD)
        s.sendmail(USER, recipients, b"From: <" + USER.encode() + b">\r\nSubject: traffic test\r\n\r\n" + b"hello there\r\n" * 20)


def refused_with(server, recipients, reply, login=True):
    with pytest.raises(smtplib.SMTPException) as raised:
        send(server, recipients, login)
    assert reply in str(raised.value)


def inbox(server):
    box = poplib.POP3("127.0.0.1", server.ports["pop3"], timeout=10)
    try:
        box.user(USER)
        box.pass_(PASSWORD)
        return [b"\r\n".join(box.retr(i + 1)[1]).decode() for i in range(len(box.list()[1]))]
    finally:
        box.quit()


def lock_files(program_folder):
    return sorted((program_folder / "lock").glob("*.dat"))


def test_user_over_limit_is_locked_noticed_and_unlocked(server_factory, program_folder, tmp_path, bin_dir):
    server = limited(server_factory, program_folder, tmp_path, bin_dir, user_rules="*@*: 2/locksmtp\r\n")
    server.wait_listening("pop3")
    send(server, ["a@remote.test", "b@remote.test"])
    send(server, [USER])  # mail inside the domain never counts
    refused_with(server, ["c@remote.test"], USER_REFUSAL)

    [lock] = lock_files(program_folder)
    lock_id = lock.stem
    assert re.fullmatch(r"\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}", lock_id)
    assert lock.read_bytes() == f"user: {USER}\r\nlocktype: 1\r\n".encode()
    [notice] = [m for m in inbox(server) if "Access Limited" in m]
    assert f"Subject: Access Limited (SMTP_DENIED) for {USER}" in notice
    assert f"http://localhost/webmail/ajax/unlock.asp?id={lock_id}" in notice
    with pytest.raises(smtplib.SMTPAuthenticationError):
        send(server, ["d@remote.test"])
    assert len(lock_files(program_folder)) == 1

    done = admin(bin_dir, program_folder, "unlock", lock_id)
    assert done.stdout == f"{lock_id} unlocked\n"
    assert lock_files(program_folder) == []
    send(server, ["d@remote.test", "e@remote.test"])  # the user's window was cleared too


def test_unlock_over_the_protocol_and_bad_lock_ids(server_factory, program_folder, tmp_path, bin_dir):
    server = limited(server_factory, program_folder, tmp_path, bin_dir,
                     user_rules=f"{USER}: 1/lockacct/{{$user}}\r\n")
    refused_with(server, ["a@remote.test", "b@remote.test"], USER_REFUSAL)
    [lock] = lock_files(program_folder)
    assert lock.read_bytes().endswith(b"locktype: 2\r\n")
    outside = program_folder / "conf" / "keep.dat"
    outside.write_bytes(b"user: alice@example.test\r\nlocktype: 2\r\n")
    (program_folder / "lock" / "{00000000-0000-0000-0000-000000000001}.dat").write_bytes(b"user: alice@exa")
    with RocdClient.tcp(server.ports["rocd"]) as c:
        assert c.login("system", SYSTEM_PASSWORD)[0] == 0
        for bad in ("../conf/keep", "/etc/passwd", "{00000000-0000-0000-0000-00000000000}"):
            assert c.command({"cmd": "unlock", "locktype": "traffic", "lockid": bad})[0] == 7, bad
        assert c.command({"cmd": "unlock", "locktype": "traffic",
                          "lockid": "{00000000-0000-0000-0000-000000000001}"})[0] == 7  # cut short
        assert c.command({"cmd": "unlock", "locktype": "traffic",
                          "lockid": "{00000000-0000-0000-0000-000000000002}"})[0] == 4  # no such lock
        status, answer = c.command({"cmd": "unlock", "lockid": lock.stem})
        assert status == 0 and answer.startswith("cmd: unlock\r\n")
    assert outside.exists() and not lock.exists()
    send(server, ["a@remote.test"])  # the account is enabled again


def test_address_over_limit_is_refused(server_factory, program_folder, tmp_path, bin_dir):
    server = limited(server_factory, program_folder, tmp_path, bin_dir, ip_rules="127.0.0.1: 3\r\n")
    for _ in range(3):
        send(server, [USER], login=False)
    refused_with(server, [USER], IP_REFUSAL, login=False)
    send(server, [USER])  # authenticated mail is not counted by address


class CountingSink:
    """aiosmtpd on the MX address: holds every message a while and records how many
    sessions were in DATA at once."""

    def __init__(self, port, hold=1.5):
        self.hold, self.active, self.peak, self.received = hold, 0, 0, []
        self.lock = threading.Lock()
        self.controller = Controller(self, hostname=SINK_HOST, port=port)
        self.controller.start()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.active += 1
            self.peak = max(self.peak, self.active)
        await asyncio.sleep(self.hold)
        with self.lock:
            self.active -= 1
            self.received.extend(envelope.rcpt_tos)
        return "250 OK"


def test_outbound_connection_limit_holds(server_factory, program_folder, tmp_path, bin_dir, dns, mx_port):  # noqa: F811
    (program_folder / "conf").mkdir(parents=True, exist_ok=True)
    (program_folder / "conf" / "_smtpsend_delivery_connection.txt").write_bytes(b"remote.test:1\r\n*:10\r\n")
    admin(bin_dir, program_folder, "system", "password", "--password-stdin", stdin=SYSTEM_PASSWORD + "\n")
    sink = CountingSink(mx_port)
    try:
        server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=False,
                              system__dnsserver=dns.address, smtpsend__delivery__port=mx_port,
                              smtpsend__delivery__tls=0, log__dailylog=1)
        server.wait_listening("rocd")
        for i in range(4):
            drop(program_folder, [f"r{i}@remote.test"])
        seen = set()
        deadline = time.time() + 30
        with RocdClient.tcp(server.ports["rocd"]) as c:
            assert c.login("system", SYSTEM_PASSWORD)[0] == 0
            while len(sink.received) < 4 and time.time() < deadline:
                seen.add(c.request(105, text("traffic_session:")).fields.text())
                time.sleep(0.2)
        assert len(sink.received) == 4
        assert sink.peak == 1
        assert "0.0.0.0/remote.test: 1 running, 0 in window\r\n" in seen
        wait_for(lambda: queue_empty(program_folder), 10, "an empty queue")
        # A waiting recipient is journalled once when its wait starts, not on every pass of
        # the scanner over its file (which comes every few hundred milliseconds).
        journal = "".join(p.read_text() for p in (program_folder / "log").glob("Journal-*-enRemoteDeliveryError.log"))
        waited = [line.split("\t")[1] for line in journal.splitlines() if "postponed: delivery limit reached" in line]
        assert waited and len(waited) == len(set(waited)), waited
    finally:
        sink.controller.stop()
