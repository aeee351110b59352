"""Remote delivery end to end: the server finds the recipient domain's servers in a local
DNS zone, delivers over SMTP to loopback peers (aiosmtpd with STARTTLS, and a scripted
server for the faults), signs with DKIM, reuses connections, and turns failures into delays
or permanent failures."""

import base64
import email
import email.policy
import itertools
import json
import smtplib
import pathlib
import subprocess
import time

import dkim
import pytest

from conftest import free_port, wait_for
from outbound_peers import ScriptedSmtp, Unbound, server_tls_context
from smtp_support import PASSWORD, USER, admin, start_server

SINK_HOST = "127.0.0.2"  # mx1.remote.test, the aiosmtpd sink
ZONE = [
    "remote.test. IN MX 10 mx1.remote.test.", "mx1.remote.test. IN A 127.0.0.2",
    "twomx.test. IN MX 10 mxa.twomx.test.", "twomx.test. IN MX 20 mxb.twomx.test.",
    "mxa.twomx.test. IN A 127.0.0.3", "mxb.twomx.test. IN A 127.0.0.4",
    "amx.test. IN A 127.0.0.5",
    "nullmx.test. IN MX 0 .",
    "scripted.test. IN MX 10 mx.scripted.test.", "mx.scripted.test. IN A 127.0.0.6",
    "scripted2.test. IN MX 10 mx.scripted.test.",
]
SCRIPTED_HOST = "127.0.0.6"
_stems = itertools.count(1)


@pytest.fixture(scope="module")
def dkim_key(tmp_path_factory):
    folder = tmp_path_factory.mktemp("dkim")
    key = folder / "sel1.pem"
    subprocess.run(["openssl", "genrsa", "-out", str(key), "2048"], check=True, capture_output=True)
    der = subprocess.run(["openssl", "rsa", "-in", str(key), "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return key, "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()


@pytest.fixture(scope="module")
def dns(tmp_path_factory, dkim_key):
    record = dkim_key[1]
    strings = " ".join('"%s"' % record[i:i + 250] for i in range(0, len(record), 250))
    server = Unbound(tmp_path_factory.mktemp("dns"), ZONE + [f"sel1._domainkey.example.test. IN TXT {strings}"])
    yield server
    server.stop()


@pytest.fixture(scope="module")
def mx_port():
    return free_port()


@pytest.fixture
def scripted(mx_port):
    """Starts scripted servers on the MX port of the given loopback addresses; stops them
    after the test."""
    started = []

    def start(host=SCRIPTED_HOST, **script):
        started.append(ScriptedSmtp(host, mx_port, **script))
        return started[-1]
    yield start
    for peer in started:
        peer.stop()


@pytest.fixture
def sink(tmp_path, mx_port):
    """aiosmtpd on mx1.remote.test with STARTTLS; bad@remote.test is refused with 550."""
    key, crt = tmp_path / "sink.key", tmp_path / "sink.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(crt), "-days", "2", "-subj", "/CN=sink.test"],
                   check=True, capture_output=True)
    out = tmp_path / "sink"
    proc = subprocess.Popen(["/usr/bin/python3", str(pathlib.Path(__file__).parent / "recsink.py"), SINK_HOST, str(mx_port),
                             str(out), "--cert", str(crt), "--key", str(key),
                             "--reject-rcpt", "bad@remote.test=550 5.1.1 no such user"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert b"recsink on" in proc.stdout.readline()
    yield out
    proc.kill()
    proc.wait()


def sink_messages(out, count, timeout=20):
    def ready():
        return len(list(out.glob("*.json"))) >= count
    wait_for(ready, timeout, f"{count} messages at the sink")
    found = []
    for meta in sorted(out.glob("*.json")):
        found.append((json.loads(meta.read_text()), meta.with_suffix("").with_suffix(".eml").read_bytes()))
    return found


@pytest.fixture
def outbound(server_factory, program_folder, tmp_path, bin_dir, dns, mx_port):
    def start(**settings):
        values = dict(system__dnsserver=dns.address, smtpsend__delivery__port=mx_port,
                      smtpsend__delivery__retryinterval=1)
        values.update(settings)
        return start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=False,
                            env={"FERRYMAIL_JOURNAL_FLUSH_MS": "200"}, **values)
    return start


def drop(program_folder, recipients, body=b"Subject: test\r\n\r\nhello\r\n", sender="app@example.test", extra=b""):
    """Queues a message through "pickup", as an application on the host would."""
    rcpt = ", ".join(f"<{r}>" for r in recipients).encode()
    draft = program_folder / "temp" / "drop.eml"
    draft.write_bytes(b"X-Sender: <" + sender.encode() + b">\r\nX-Rcpt-To: " + rcpt + b"\r\n" + extra + body)
    draft.rename(program_folder / "pickup" / ("0202601010000%07d.eml" % next(_stems)))


def journal(program_folder, index):
    path = program_folder / "log" / "temp.log"
    text = path.read_text(errors="replace") if path.exists() else ""
    return [line.split("|", 1)[1] for line in text.splitlines() if line.startswith(f"{index}|")]


def wait_journal(program_folder, index, needle, timeout=20):
    wait_for(lambda: any(needle in line for line in journal(program_folder, index)), timeout,
             f"journal {index} holding {needle!r}")
    return [line for line in journal(program_folder, index) if needle in line]


def queue_empty(program_folder):
    folders = ["pickup", "delay"] + [p.name for p in program_folder.glob("queue*")]
    return not any(f.suffix in (".eml", ".out") for name in folders for f in (program_folder / name).glob("*"))


def delayed(program_folder):
    # A retry may take a file out of "delay" between the listing and the read.
    found = []
    for path in (program_folder / "delay").glob("*.eml"):
        try:
            found.append(path.read_bytes())
        except FileNotFoundError:
            pass
    return found


# --- delivery through MX -------------------------------------------------------------------

def test_authenticated_message_is_delivered_through_mx_over_starttls(outbound, sink):
    server = outbound()
    body = ("From: alice@example.test\r\nTo: friend@remote.test\r\nSubject: over MX\r\n"
            "Message-ID: <mx-1@example.test>\r\nBcc: hidden@remote.test\r\n\r\n"
            "first\r\n.leading dot\r\n..two dots\r\n\r\n\r\n")
    with smtplib.SMTP("127.0.0.1", server.ports["smtp"], timeout=10) as client:
        client.starttls()
        client.login(USER, PASSWORD)
        client.sendmail(USER, ["friend@remote.test"], body)
    (meta, data), = sink_messages(sink, 1)
    assert meta["tls"] is True
    assert meta["mail_from"] == USER and meta["rcpt_tos"] == ["friend@remote.test"]
    header, text = data.split(b"\r\n\r\n", 1)
    assert text == b"first\r\n.leading dot\r\n..two dots\r\n\r\n\r\n"
    for internal in (b"X-Sender", b"X-Rcpt-To", b"Bcc:", b"X-FMS-TRACKID", b"X-FMS-Auth-User"):
        assert internal not in header
    assert b"Subject: over MX" in header and b"Received:" in header


def test_refused_recipient_fails_for_good_and_the_next_mx_is_not_tried(scripted, outbound, program_folder):
    scripted("127.0.0.3", replies={"RCPT": b"550 5.1.1 unknown user\r\n"})
    second = scripted("127.0.0.4")
    outbound()
    drop(program_folder, ["nobody@twomx.test"])
    line, = wait_journal(program_folder, 8, "nobody@twomx.test")
    assert 'MTA="mxa.twomx.test";smtp;RCPT error 550 5.1.1 unknown user' in line
    wait_for(lambda: queue_empty(program_folder), 10, "the message to leave the queue")
    assert second.connections == 0 and not delayed(program_folder)


def test_unreachable_first_mx_falls_through_to_the_second(scripted, outbound, program_folder):
    second = scripted("127.0.0.4")
    outbound()
    drop(program_folder, ["someone@twomx.test"])
    got, = second.wait_received()
    assert got.rcpt_to == ["someone@twomx.test"]
    wait_journal(program_folder, 8, 'MTA="mxa.twomx.test";connect failed')


def test_domain_without_mx_is_reached_at_its_address(scripted, outbound, program_folder):
    peer = scripted("127.0.0.5")
    outbound()
    drop(program_folder, ["someone@amx.test"])
    assert peer.wait_received()[0].rcpt_to == ["someone@amx.test"]


@pytest.mark.parametrize("recipient, reason", [
    ("someone@nowhere.test", "no mx record found 0x0000232b"),   # NXDOMAIN
    ("someone@nullmx.test", "no mx record found 0x00000000"),    # the domain takes no mail
])
def test_domains_that_cannot_take_mail_fail_at_once(outbound, program_folder, recipient, reason):
    outbound()
    drop(program_folder, [recipient])
    line, = wait_journal(program_folder, 8, reason)
    assert recipient in line
    wait_for(lambda: queue_empty(program_folder), 10, "the message to leave the queue")
    assert not delayed(program_folder)


# --- temporary failures, retries and expiry ------------------------------------------------

def test_temporary_refusal_waits_in_delay_is_retried_and_expires(scripted, outbound, program_folder):
    peer = scripted(replies={"RCPT": b"451 4.3.0 try later\r\n"})
    outbound(smtpsend__delivery__expiration=4)
    now = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime())
    drop(program_folder, ["later@scripted.test"], body=f"Date: {now}\r\nSubject: retry\r\n\r\nbody\r\n".encode())
    wait_for(lambda: delayed(program_folder), 10, "the message in delay")
    assert b"X-Rcpt-To: <later@scripted.test>" in delayed(program_folder)[0]
    wait_for(lambda: peer.connections >= 2, 15, "a retry")
    wait_for(lambda: queue_empty(program_folder), 20, "the message to expire")
    lines = journal(program_folder, 8)
    assert any("smtp;RCPT error 451 4.3.0 try later" in line for line in lines)
    assert not peer.received


def faults():
    def drop_connection(conn):
        conn.close()
        return False

    def garbage_greeting(conn):
        return False

    return [
        ("greeting of 1 MB", dict(greeting=[b"220-" + b"x" * (1 << 20) + b"\r\n"]), "WELCOME socket error"),
        ("garbage reply to MAIL", dict(replies={"MAIL": b"hello there\r\n"}), "smtp;MAIL error hello there"),
        ("drop after the data", dict(replies={".": drop_connection}), "DATA stream recv error"),
        ("4xx greeting", dict(greeting=[b"421 busy\r\n"]), "smtp;WELCOME 421 busy"),
    ]


@pytest.mark.parametrize("name, script, reason", faults(), ids=[f[0] for f in faults()])
def test_misbehaving_servers_leave_the_message_in_delay(scripted, outbound, program_folder, name, script, reason):
    scripted(**script)
    outbound(smtpsend__delivery__retryinterval=600)
    drop(program_folder, ["someone@scripted.test"])
    wait_journal(program_folder, 8, reason)
    wait_for(lambda: delayed(program_folder), 10, "the message in delay")


@pytest.mark.parametrize("script, reason", [
    (dict(greeting=[b"554 go away\r\n"]), "smtp;WELCOME 554 go away"),
    (dict(replies={".": b"552 5.3.4 too big\r\n"}), "smtp;DATA stream error 552 5.3.4 too big"),
])
def test_permanent_refusals_end_delivery(scripted, outbound, program_folder, script, reason):
    scripted(**script)
    outbound()
    drop(program_folder, ["someone@scripted.test"])
    wait_journal(program_folder, 8, reason)
    wait_for(lambda: queue_empty(program_folder), 10, "the message to leave the queue")
    assert not delayed(program_folder)


def test_split_multiline_greeting_and_ehlo_refusal_fall_back_to_helo(scripted, outbound, program_folder):
    peer = scripted(replies={"EHLO": b"502 5.5.2 what\r\n"},
                    greeting=[b"220-scripted", b".test first\r\n220-second\r\n", b"220 ready\r\n"])
    outbound(smtpsend__delivery__ehlo=1, smtpsend__delivery__tls=0)
    drop(program_folder, ["someone@scripted.test"], body=b"Subject: empty body\r\n\r\n")
    got, = peer.wait_received()
    assert got.data.endswith(b"Subject: empty body\r\n\r\n")
    verbs = [line.split()[0] for _, line in peer.commands]
    assert verbs[:2] == [b"EHLO", b"HELO"]


# --- TLS choices -----------------------------------------------------------------------------

def test_tls_required_but_not_offered_fails_for_good(scripted, outbound, program_folder):
    peer = scripted()
    outbound(smtpsend__delivery__requiretls=1)
    drop(program_folder, ["someone@scripted.test"])
    wait_journal(program_folder, 8, "500 TLS is not supported by remote host")
    wait_for(lambda: queue_empty(program_folder), 10, "the message to leave the queue")
    assert not peer.received and not delayed(program_folder)


def test_broken_handshake_is_followed_by_a_plain_delivery(scripted, outbound, program_folder):
    peer = scripted(tls_context="garbage")
    outbound()
    drop(program_folder, ["someone@scripted.test"])
    got, = peer.wait_received()
    assert got.tls is False and peer.connections == 2
    wait_journal(program_folder, 8, "Failed to establish TLS connection, try normal connection next time")


def test_plain_connection_option_skips_offered_starttls(scripted, outbound, program_folder, tmp_path):
    peer = scripted(tls_context=server_tls_context(tmp_path))
    outbound()
    drop(program_folder, ["a@scripted.test"], extra=b"X-FMS-Conn-Options: PLAIN\r\n")
    assert peer.wait_received()[0].tls is False
    drop(program_folder, ["b@scripted.test"])
    assert peer.wait_received(2)[1].tls is True
    assert not any(b"X-FMS-Conn-Options" in got.data for got in peer.received)


# --- connection reuse and the external relay -----------------------------------------------

@pytest.mark.parametrize("limits, connections, resets", [
    (None, 1, 2),                      # 18 messages per connection unless a row says otherwise
    (b"*:18\r\n*.test:2\r\n", 2, 1),  # the second message fills the connection; it is not kept
])
def test_kept_connection_carries_the_next_message_after_rset(scripted, outbound, program_folder, limits, connections,
                                                             resets):
    if limits:
        (program_folder / "conf").mkdir(exist_ok=True)
        (program_folder / "conf" / "_smtpsend_advmaxcountperconn.txt").write_bytes(limits)
    peer = scripted()
    outbound(smtpsend__keepconnection=1)
    for number in range(3):
        drop(program_folder, [f"r{number}@scripted.test"])
        peer.wait_received(number + 1)
    assert peer.connections == connections
    verbs = [line.split()[0].upper() for _, line in peer.commands]
    assert verbs.count(b"RSET") == resets


def test_each_domain_keeps_its_own_connection_while_another_is_parked(scripted, outbound, program_folder):
    peer = scripted()
    outbound(smtpsend__keepconnection=1)
    for number, domain in enumerate(["scripted.test", "scripted2.test"] * 2):
        drop(program_folder, [f"r{number}@{domain}"])
        peer.wait_received(number + 1)
    assert peer.connections == 2
    verbs = [line.split()[0].upper() for _, line in peer.commands]
    assert verbs.count(b"RSET") == 2


def test_external_relay_gets_every_message_with_auth_login(scripted, outbound, mx_port, program_folder):
    relay = scripted("127.0.0.7")
    outbound(smtpsend__delivery__externalserver=f"127.0.0.7 {mx_port}", log__smtpsendfilelog=1,
             smtpsend__delivery__user="relay@example.test", smtpsend__delivery__password="s3cret")
    drop(program_folder, ["someone@nowhere.test"])
    got, = relay.wait_received()
    assert got.auth == ("relay@example.test", "s3cret")
    assert got.rcpt_to == ["someone@nowhere.test"]
    # The session log shows the dialogue but never the password, not even in Base64.
    wait_for(lambda: list((program_folder / "log").glob("SMTP OUT*")), 10, "the session log")
    text = b"".join(p.read_bytes() for p in (program_folder / "log").glob("SMTP OUT*"))
    assert b"AUTH LOGIN" in text and b"******" in text and b"[DATA STREAM]" in text
    assert base64.b64encode(b"s3cret") not in text


# --- DKIM ------------------------------------------------------------------------------------

DKIM_BODY = (b"From: Alice <alice@example.test>\r\nTo: friend@remote.test\r\nTo: other@remote.test\r\n"
             b"Subject: signed\r\nDate: Sat, 12 Dec 2026 20:00:00 +0000\r\nMessage-ID: <dkim-%d@example.test>\r\n\r\n"
             b".leading dot\r\nblanks at the end   \r\n\tand  tabs\r\n\r\n\r\n")


def verify_with_dkimpy(message, dns_server):
    import dns.resolver
    resolver = dns.resolver.Resolver(configure=False)
    host, port = dns_server.address.split(":")
    resolver.nameservers, resolver.port = [host], int(port)

    def lookup(name, timeout=5):
        answer = resolver.resolve(name.decode() if isinstance(name, bytes) else name, "TXT", lifetime=timeout)
        return b"".join(b"".join(record.strings) for record in answer)
    return dkim.verify(message, dnsfunc=lookup)


@pytest.mark.parametrize("algorithm, rsatype, canon, hash_name", [
    ("relaxed", "1", "relaxed/relaxed", "rsa-sha256"),
    ("simple", "1", "simple/simple", "rsa-sha256"),
    ("relaxed", "0", "relaxed/relaxed", "rsa-sha1"),
    ("simple", "0", "simple/simple", "rsa-sha1"),
])
def test_dkim_signature_verifies(outbound, sink, dns, dkim_key, program_folder, algorithm, rsatype, canon, hash_name):
    write_key_file(program_folder, dkim_key[0], algorithm, rsatype)
    outbound()
    drop(program_folder, ["friend@remote.test"], body=DKIM_BODY % 1, sender="alice@example.test")
    (_, data), = sink_messages(sink, 1)
    assert f"c={canon};".encode() in data and f"a={hash_name};".encode() in data
    assert b"h=" in data and data.count(b"DKIM-Signature:") == 1
    assert verify_with_dkimpy(data, dns)
    assert not verify_with_dkimpy(data.replace(b"leading dot", b"leading d0t"), dns)


def write_key_file(program_folder, key, algorithm="relaxed", rsatype="1"):
    keys = program_folder / "domainkeys"
    keys.mkdir(exist_ok=True)
    (keys / "example.test.domainkey.txt").write_text(
        f"dk_s: sel1\ndk_d: example.test\nThumbprint: {key}\nAlgorithm: {algorithm}\nRSAType: {rsatype}\n")


def test_signed_once_and_only_where_a_key_exists(outbound, sink, dkim_key, program_folder):
    write_key_file(program_folder, dkim_key[0])
    outbound()
    signed = b"DKIM-Signature: v=1; a=rsa-sha256; d=elsewhere.test; s=x; h=from; bh=AA==; b=AA==\r\n" + DKIM_BODY % 2
    drop(program_folder, ["friend@remote.test"], body=signed, sender="alice@example.test")
    drop(program_folder, ["friend@remote.test"], body=DKIM_BODY.replace(b"alice@example.test", b"bob@nokey.test") % 3)
    drop(program_folder, ["friend@remote.test"], body=DKIM_BODY % 4, sender="alice@example.test")
    signatures = {}
    for _, data in sink_messages(sink, 3):
        number = int(data.split(b"Message-ID: <dkim-", 1)[1][:1])
        signatures[number] = data.count(b"DKIM-Signature:")
    assert signatures == {2: 1, 3: 0, 4: 1}


# --- delivery reports ------------------------------------------------------------------------

def inbox(program_folder, name="alice"):
    folder = program_folder / "data" / "example.test" / "user" / name / "mbx" / "Inbox"
    return [p.read_bytes() for p in sorted(folder.glob("*")) if p.suffix != ".dat"] if folder.exists() else []


def wait_inbox(program_folder, count, name="alice"):
    wait_for(lambda: len(inbox(program_folder, name)) >= count, 20, f"{count} messages in {name}'s Inbox")
    return [email.message_from_bytes(data, policy=email.policy.default) for data in inbox(program_folder, name)]


def settled(program_folder):
    """Waits until nothing is left to deliver, reports included."""
    wait_for(lambda: queue_empty(program_folder) and not list((program_folder / "report").glob("*.eml")), 20,
             "the queue and the report folder to empty")


def mail(subject, extra=b""):
    return (b"From: alice@example.test\r\nTo: someone@remote.test\r\nSubject: " + subject + b"\r\n" + extra +
            b"Date: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nA few words, so the message is not too small.\r\n")


def send_as_alice(server, recipients, body, mail_options=(), rcpt_options=(), sender=USER):
    with smtplib.SMTP("127.0.0.1", server.ports["smtp"], timeout=10) as client:
        client.login(USER, PASSWORD)
        client.sendmail(sender, recipients, body, mail_options=list(mail_options), rcpt_options=list(rcpt_options))


def status_blocks(report):
    status = next(part for part in report.walk() if part.get_content_type() == "message/delivery-status")
    return status.get_payload()


def test_permanent_failure_comes_back_as_a_standard_report(outbound, sink, program_folder):
    server = outbound()
    body = ("From: alice@example.test\r\nTo: bad@remote.test\r\nSubject: caf\u00e9 =?utf-8?q?na=C3=AFve?=\r\n"
            "Message-ID: <\"odd id\"@example.test>\r\n\r\nthe body stays home\r\n").encode()
    send_as_alice(server, ["bad@remote.test"], body, mail_options=["ENVID=env+2B1"],
                  rcpt_options=["NOTIFY=failure,delay ORCPT=rfc822;bad@remote.test"])
    report, = wait_inbox(program_folder, 1)
    assert report.get_content_type() == "multipart/report"
    assert report.get_param("report-type") == "delivery-status"
    assert report["From"].addresses[0].addr_spec == "postmaster@example.test"
    assert report["Subject"] == "Delivery Notification (failure) for <bad@remote.test>"
    assert report["In-Reply-To"] == '<"odd id"@example.test>'
    kinds = [part.get_content_type() for part in report.iter_parts()]
    assert kinds == ["text/plain", "message/delivery-status", "message/rfc822"]
    per_message, per_recipient = status_blocks(report)
    assert per_message["Reporting-MTA"] == "dns;mx1.remote.test"
    assert per_message["Original-Envelope-ID"] == "env+1"
    assert per_recipient["Final-Recipient"] == "rfc822;bad@remote.test"
    assert per_recipient["Action"] == "failed" and per_recipient["Status"] == "5.0.0"
    assert "550 5.1.1 no such user" in per_recipient["Diagnostic-Code"]
    assert "MTA=" not in per_recipient["Diagnostic-Code"]
    original = report.get_payload()[2].get_payload()[0]
    assert original["Message-ID"] == '<"odd id"@example.test>'
    assert "X-Rcpt-To" not in original and "X-FMS-ENVID" not in original
    assert b"the body stays home" not in inbox(program_folder)[0]


@pytest.mark.parametrize("options, successes, failures", [
    ([], 0, 1),
    (["NOTIFY=NEVER"], 0, 0),
    (["NOTIFY=SUCCESS"], 1, 0),
])
def test_notify_decides_which_reports_are_made(outbound, sink, program_folder, options, successes, failures):
    server = outbound()
    send_as_alice(server, ["friend@remote.test", "bad@remote.test"], mail(b"notify"), rcpt_options=options)
    sink_messages(sink, 1)
    settled(program_folder)
    subjects = sorted(str(message["Subject"]) for message in wait_inbox(program_folder, successes + failures))
    assert subjects == (["Delivery Notification (failure) for <bad@remote.test>"] * failures +
                        ["Delivery Notification (success) for friend@remote.test"] * successes)
    for message in wait_inbox(program_folder, successes + failures):
        if "success" in message["Subject"]:
            assert status_blocks(message)[1]["Action"] == "delivered"


def test_copy_of_every_failure_report(outbound, sink, program_folder, bin_dir):
    server = outbound(smtpsend__delivery__ccreport="audit@example.test")
    admin(bin_dir, server.home, "user", "add", "audit@example.test", "--password-stdin", stdin=PASSWORD + "\n")
    send_as_alice(server, ["bad@remote.test"], mail(b"copied"))
    mine, = wait_inbox(program_folder, 1)
    copy, = wait_inbox(program_folder, 1, name="audit")
    assert [m["To"].addresses[0].addr_spec for m in (mine, copy)] == [USER, USER]
    assert copy["Message-ID"] == mine["Message-ID"]


def test_reports_to_remote_senders_go_out_from_the_null_sender_but_never_to_postmaster(outbound, sink,
                                                                                        program_folder):
    outbound()
    for sender in ("postmaster@remote.test", "friend@remote.test"):
        drop(program_folder, ["nobody@example.test"], sender=sender,
             body=b"Subject: for a missing user\r\nMessage-ID: <m@remote.test>\r\n\r\nx\r\n")
    (meta, data), = sink_messages(sink, 1)
    assert meta["mail_from"] == "<>" and meta["rcpt_tos"] == ["friend@remote.test"]
    assert b"multipart/report" in data
    settled(program_folder)
    time.sleep(0.5)
    assert len(list(sink.glob("*.json"))) == 1


def test_null_sender_mail_and_reports_are_never_reported_on(outbound, sink, program_folder):
    server = outbound()
    send_as_alice(server, ["bad@remote.test"], mail(b"from nobody"), sender="")
    send_as_alice(server, ["bad@remote.test"], mail(b"a report", b"Content-Type: multipart/report; boundary=b\r\n"))
    wait_journal(program_folder, 8, "bad@remote.test")
    settled(program_folder)
    wait_for(lambda: len(journal(program_folder, 8)) >= 2, 20, "both failures in the journal")
    settled(program_folder)
    assert inbox(program_folder) == []
