"""DNS blocklists and SPF at reception: a local unbound serves a blocklist zone and SPF
records, clients connect from 127.0.0.2 (listed) and 127.0.0.3 (not listed), and the
tests read the replies, the anti-spam trace in the queued files and the "enRBLS"
journal. The SPF evaluator is compared with python3-spf on a table of records."""

import re
import smtplib
import socket
import time

import pytest

from outbound_peers import Unbound
from smtp_support import Dialogue, admin, start_server
from test_reception import queued

# python3-spf still calls dnspython's old query().
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

LISTED = "127.0.0.2"
CLEAN = "127.0.0.3"
BODY = "Subject: blocklists\r\n\r\nA message body long enough to be kept by the server, surely.\r\n"

BLOCKLIST = [
    "2.0.0.127.bl.test. IN A 127.0.0.2",
    '2.0.0.127.bl.test. IN TXT "listed for testing"',
    # An answer outside 127.0.0.0/8 is no listing.
    "3.0.0.127.bl.test. IN A 10.0.0.1",
    "spf-pass.test. IN TXT \"v=spf1 ip4:127.0.0.2 -all\"",
]


@pytest.fixture
def dns(tmp_path):
    # The reverse zone of 127/8 is unbound's own unless told otherwise; the test serves a PTR in it.
    zones = ['"refused.test." refuse', '"127.in-addr.arpa." nodefault']
    server = Unbound(tmp_path / "dns", BLOCKLIST + SPF_RECORDS, zones=zones)
    yield server
    server.stop()


def start(server_factory, program_folder, tmp_path, bin_dir, dns, lists=None, **settings):
    conf = program_folder / "conf"
    conf.mkdir(parents=True, exist_ok=True)
    lists = {"_rbls_servers": "bl.test", "_rbls_trustedip": "", **(lists or {})}
    for key, text in lists.items():
        (conf / f"{key}.txt").write_bytes(text.encode())
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True,
                          system__dnsserver=dns.address, log__dailylog=1, **settings)
    admin(bin_dir, server.home, "domain", "add", "other.test")
    admin(bin_dir, server.home, "user", "add", "bob@other.test", "--password-stdin", stdin="Builder99\n")
    return server


def dialogue_from(source, port):
    talk = Dialogue.__new__(Dialogue)
    talk.sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    talk.buffer = b""
    assert talk.reply().startswith(b"220")
    assert talk.ask("EHLO client.test").startswith(b"250")
    return talk


def send(server, source, sender, recipients, data=BODY):
    """One transaction; returns the RCPT replies and the reply to the data (or None)."""
    talk = dialogue_from(source, server.ports["smtp"])
    assert talk.ask(f"MAIL FROM:<{sender}>").startswith(b"250")
    replies = [talk.ask(f"RCPT TO:<{rcpt}>") for rcpt in recipients]
    end = None
    if any(reply == b"250 ok\r\n" for reply in replies):
        assert talk.ask("DATA").startswith(b"354")
        end = talk.ask(data + ".")
    talk.ask("QUIT")
    talk.close()
    return replies, end


def message_from(server, sender):
    texts = [data.decode() for data in queued(server.home).values() if f"X-Sender: {sender}\r\n" in data.decode()]
    assert len(texts) == 1, texts
    return texts[0]


def trace(text):
    found = re.search(r"X-FMS-AntiSpam: (.*?)\r\n(?![\t ])", text, re.S)
    return found.group(1) if found else ""


def rbl_journal(home):
    return "".join(path.read_text() for path in (home / "log").glob("Journal-*-enRBLS.log"))


def test_listed_client_is_refused_and_a_clean_one_passes(server_factory, program_folder, tmp_path, bin_dir, dns):
    server = start(server_factory, program_folder, tmp_path, bin_dir, dns)
    replies, end = send(server, LISTED, "a@nospf.test", ["alice@example.test", "bob@other.test"])
    assert replies == [b"501 Sender IP [127.0.0.2] refused by RBL [bl.test]\r\n"] * 2
    assert end is None

    replies, end = send(server, CLEAN, "clean@nospf.test", ["alice@example.test"])
    assert replies == [b"250 ok\r\n"] and end == b"250 message queued\r\n"
    assert "spf=permerror;\r\n\trbls=no;" in trace(message_from(server, "clean@nospf.test"))

    # The second session of each client is answered from the cache, without DNS.
    dns.stop()
    replies, _ = send(server, LISTED, "", ["alice@example.test"])
    assert replies == [b"501 Sender IP [127.0.0.2] refused by RBL [bl.test]\r\n"]
    send(server, CLEAN, "again@nospf.test", ["alice@example.test"])
    assert "rbls=no; cache=yes;" in trace(message_from(server, "again@nospf.test"))

    journal = rbl_journal(server.home)
    assert "127.0.0.2\ta@nospf.test\tBAD: list on bl.test\t" in journal
    assert "127.0.0.2\t<>\tBAD: list on bl.test (cache)\t" in journal
    assert "127.0.0.3\tagain@nospf.test\tGOOD: (cache)\t" in journal


def test_refusal_reply_carries_the_info_lines(server_factory, program_folder, tmp_path, bin_dir, dns):
    server = start(server_factory, program_folder, tmp_path, bin_dir, dns,
                   lists={"_rbls_info": "See http://bl.test/lookup\r\nfor removal\r\n"})
    # The settings store trims list values, so the last line of the text ends the reply.
    replies, _ = send(server, LISTED, "a@nospf.test", ["alice@example.test"])
    assert replies == [b"501-Sender IP [127.0.0.2] refused by RBL [bl.test]\r\n501-See http://bl.test/lookup\r\n"
                       b"501 for removal\r\n"]
    with smtplib.SMTP("127.0.0.1", server.ports["smtp"], source_address=(LISTED, 0), timeout=15) as client:
        client.ehlo("client.test")
        client.mail("a@nospf.test")
        code, text = client.rcpt("alice@example.test")
        assert code == 501 and text.endswith(b"lookup\nfor removal")


@pytest.mark.parametrize("action, approver, marked", [
    (0, "", False),
    (2, "", True),
    # With no approver to hold it for, an approval rule marks the message instead.
    (1, "", True),
    # An approver is named and every accepted recipient takes listed clients' mail.
    (2, "boss@example.test", False),
    (1, "boss@example.test", False),
])
def test_disabled_domains_take_mail_from_listed_clients(server_factory, program_folder, tmp_path, bin_dir, dns,
                                                        action, approver, marked):
    server = start(server_factory, program_folder, tmp_path, bin_dir, dns,
                   lists={"_rbls_disableddomains": "example.test"}, rbls__action=action, rbls__approver=approver)
    replies, end = send(server, LISTED, "a@nospf.test", ["alice@example.test", "bob@other.test"])
    assert replies == [b"250 ok\r\n", b"501 Sender IP [127.0.0.2] refused by RBL [bl.test]\r\n"]
    assert end == b"250 message queued\r\n"
    text = message_from(server, "a@nospf.test")
    assert "X-Rcpt-To: alice@example.test\r\n" in text
    assert ("X-Rcpt-To: alice@example.test\r\nX-FMS-RBLS-Status: list on bl.test\r\n" in text) == marked
    assert "X-Approve-Status" not in text
    assert "rbls=yes; server=bl.test;\r\n\trblsdisableddomain=true;" in trace(text)


def test_spf_pass_lifts_a_listing_for_chosen_domains(server_factory, program_folder, tmp_path, bin_dir, dns):
    server = start(server_factory, program_folder, tmp_path, bin_dir, dns,
                   lists={"_rbls_spfmxdomains": "spf-pass.test"})
    replies, end = send(server, LISTED, "a@spf-pass.test", ["alice@example.test"])
    assert replies == [b"250 ok\r\n"] and end == b"250 message queued\r\n"
    text = message_from(server, "a@spf-pass.test")
    assert "X-FMS-RBLS-Status" not in text
    assert ("spf=pass; hit=+ip4:127.0.0.2;\r\n\trbls=yes; server=bl.test; bypass=spf;\r\n\trbls=no;"
            in trace(text))
    assert "127.0.0.2\ta@spf-pass.test\tPASS: list on bl.test, bypass by SPF record\t" in rbl_journal(server.home)
    # Another sender from the same client is still refused: the lifted listing was not cached.
    replies, _ = send(server, LISTED, "b@nospf.test", ["alice@example.test"])
    assert replies[0].startswith(b"501 ")


def test_dns_failures_count_as_not_listed_and_are_not_cached(server_factory, program_folder, tmp_path, bin_dir,
                                                             dns):
    server = start(server_factory, program_folder, tmp_path, bin_dir, dns,
                   lists={"_rbls_servers": "refused.test\r\nbl.test\r\n"})
    for sender in ("one@nospf.test", "two@nospf.test"):
        replies, _ = send(server, CLEAN, sender, ["alice@example.test"])
        assert replies == [b"250 ok\r\n"]
        assert ("rblsdnserror=0x0000232a;; server=refused.test;\r\n\trbls=no;"
                in trace(message_from(server, sender)))
    assert "SYS: failed to query 3.0.0.127.refused.test, error: 0x0000232a" in rbl_journal(server.home)


def test_answers_that_never_come_cost_bounded_time(server_factory, program_folder, tmp_path, bin_dir):
    # A DNS "server" that takes every question and never answers.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))

    class Silent:
        address = f"127.0.0.1:{silent.getsockname()[1]}"

    try:
        server = start(server_factory, program_folder, tmp_path, bin_dir, Silent)
        started = time.monotonic()
        replies, end = send(server, CLEAN, "a@pass.spf.test", ["alice@example.test"])
        waited = time.monotonic() - started
    finally:
        silent.close()
    assert replies == [b"250 ok\r\n"] and end == b"250 message queued\r\n"
    assert waited < 20  # one 5 s time-out for SPF, one for the blocklist
    assert ("spf=temperror;\r\n\trblsdnserror=0x000005b4;; server=bl.test;\r\n\trbls=no;"
            in trace(message_from(server, "a@pass.spf.test")))


def test_relaying_and_authenticated_clients_are_not_checked(server_factory, program_folder, tmp_path, bin_dir,
                                                           dns):
    server = start(server_factory, program_folder, tmp_path, bin_dir, dns,
                   lists={"_smtpd_relay_ipaddress": "127.0.0.2"})
    replies, _ = send(server, LISTED, "a@nospf.test", ["alice@example.test"])
    assert replies == [b"250 ok\r\n"]
    text = message_from(server, "a@nospf.test")
    assert "rbls" not in trace(text) and "spf=" not in trace(text)


# ---- SPF against python3-spf -----------------------------------------------------------

SPF_RECORDS = [
    'pass.spf.test. IN TXT "v=spf1 ip4:127.0.0.3 -all"',
    'fail.spf.test. IN TXT "v=spf1 ip4:192.0.2.0/24 -all"',
    'softfail.spf.test. IN TXT "v=spf1 ~all"',
    'neutral.spf.test. IN TXT "v=spf1 ?all"',
    "none.spf.test. IN A 127.0.0.9",
    'cidr.spf.test. IN TXT "v=spf1 ip4:127.0.0.0/8 -all"',
    'minus.spf.test. IN TXT "v=spf1 -ip4:127.0.0.3 +all"',
    "mx.spf.test. IN MX 10 host.spf.test.",
    'mx.spf.test. IN TXT "v=spf1 mx -all"',
    "host.spf.test. IN A 127.0.0.3",
    'a.spf.test. IN TXT "v=spf1 a:host.spf.test -all"',
    'include.spf.test. IN TXT "v=spf1 include:pass.spf.test -all"',
    'include-fail.spf.test. IN TXT "v=spf1 include:fail.spf.test ~all"',
    'redirect.spf.test. IN TXT "v=spf1 redirect=pass.spf.test"',
    'redirect2.spf.test. IN TXT "v=spf1 redirect=redirect.spf.test"',
    "3.0.0.127.in-addr.arpa. IN PTR mail.ptr.spf.test.",
    "mail.ptr.spf.test. IN A 127.0.0.3",
    'ptr.spf.test. IN TXT "v=spf1 ptr -all"',
    'joined.spf.test. IN TXT "verify=abc"',
    'joined.spf.test. IN TXT "v=spf1 ip4:127.0.0.3 -all"',
    'strings.spf.test. IN TXT "v=spf1 ip4:10.0.0.1 " "ip4:127.0.0.3 -all"',
    'ip6.spf.test. IN TXT "v=spf1 ip6:2001:db8::/32 ~all"',
    'exists.spf.test. IN TXT "v=spf1 exists:%{i}.x.spf.test -all"',
    'two.spf.test. IN TXT "v=spf1 ip4:127.0.0.3 -all"',
    'two.spf.test. IN TXT "v=spf1 -all"',
    'unknown.spf.test. IN TXT "v=spf1 foo:bar ip4:127.0.0.3 -all"',
    'void.spf.test. IN TXT "v=spf1 a:nohost.spf.test ip4:127.0.0.3 -all"',
    'include-none.spf.test. IN TXT "v=spf1 include:none.spf.test -all"',
    'mxcidr.spf.test. IN TXT "v=spf1 mx:mx.spf.test/24 -all"',
    'tenas.spf.test. IN TXT "v=spf1 ' + "a:none.spf.test " * 11 + 'ip4:127.0.0.3 -all"',
    'refused.spf.test. IN TXT "v=spf1 a:x.refused.test -all"',
    'self.spf.test. IN TXT "v=spf1 include:self.spf.test -all"',
]
# 4,000 bytes in 51 strings (the answer needs TCP), and bytes outside ASCII.
FILLER = '"' + "ip4:192.0.2.100 " * 5 + '" '
SPF_RECORDS += ['long.spf.test. IN TXT "v=spf1 " ' + FILLER * 49 + '"ip4:127.0.0.3 -all"',
                'binary.spf.test. IN TXT "v=spf1 \\200\\201\\001 ip4:127.0.0.3 -all"']
SPF_RECORDS += [f'r{i}.spf.test. IN TXT "v=spf1 redirect=r{i + 1}.spf.test"' for i in range(11)]
SPF_RECORDS += ['r11.spf.test. IN TXT "v=spf1 +all"']
SPF_RECORDS += [f'i{i}.spf.test. IN TXT "v=spf1 include:i{i + 1}.spf.test -all"' for i in range(11)]
SPF_RECORDS += ['i11.spf.test. IN TXT "v=spf1 +all"']

# domain -> (ours, python3-spf when it differs by design, why)
SPF_TABLE = {
    "pass.spf.test": ("pass", None, ""),
    "fail.spf.test": ("fail", None, ""),
    "softfail.spf.test": ("softfail", None, ""),
    "neutral.spf.test": ("neutral", None, ""),
    "none.spf.test": ("none", None, ""),
    "cidr.spf.test": ("pass", None, ""),
    "minus.spf.test": ("fail", None, ""),
    "mx.spf.test": ("pass", None, ""),
    "a.spf.test": ("pass", None, ""),
    "include.spf.test": ("pass", None, ""),
    "include-fail.spf.test": ("softfail", None, ""),
    "redirect.spf.test": ("pass", None, ""),
    "redirect2.spf.test": ("pass", None, ""),
    "ptr.spf.test": ("pass", None, ""),
    "joined.spf.test": ("pass", None, ""),
    "strings.spf.test": ("pass", None, ""),
    "ip6.spf.test": ("softfail", None, ""),
    "long.spf.test": ("pass", None, ""),
    "binary.spf.test": ("pass", "permerror", "terms of other bytes are skipped like unknown ones"),
    "exists.spf.test": ("fail", None, "exists is skipped; pyspf asks and finds nothing"),
    "r1.spf.test": ("pass", None, "ten redirects"),
    "r0.spf.test": ("permerror", None, "eleven redirects"),
    "refused.spf.test": ("temperror", None, ""),
    "self.spf.test": ("permerror", None, "include of the checked domain"),
    "nxdomain.spf.test": ("permerror", "none", "NXDOMAIN for the sender's domain"),
    "two.spf.test": ("pass", "permerror", "the first of two SPF records is used"),
    "unknown.spf.test": ("pass", "permerror", "unknown mechanisms are skipped"),
    "void.spf.test": ("permerror", "pass", "NXDOMAIN in a/mx/ptr ends the evaluation"),
    "include-none.spf.test": ("none", "permerror", "include of a domain without a record gives none"),
    "mxcidr.spf.test": ("fail", "pass", "CIDR suffixes on a and mx are skipped"),
    "tenas.spf.test": ("pass", "permerror", "only include and redirect count towards the limit"),
    "i0.spf.test": ("fail", "permerror", "a failed include is only no match"),
}


def pyspf_results(dns):
    dns_resolver = pytest.importorskip("dns.resolver")
    spf = pytest.importorskip("spf")
    resolver = dns_resolver.Resolver(configure=False)
    resolver.nameservers = ["127.0.0.1"]
    resolver.port = dns.port
    dns_resolver.default_resolver = resolver
    return {domain: spf.check2(i=CLEAN, s=f"a@{domain}", h="client.test")[0] for domain in SPF_TABLE}


def test_spf_results_against_python3_spf(server_factory, program_folder, tmp_path, bin_dir, dns):
    reference = pyspf_results(dns)
    server = start(server_factory, program_folder, tmp_path, bin_dir, dns, rbls__enabled=0)
    ours = {}
    for domain in SPF_TABLE:
        replies, end = send(server, CLEAN, f"a@{domain}", ["alice@example.test"])
        assert replies == [b"250 ok\r\n"] and end == b"250 message queued\r\n", domain
        ours[domain] = re.search(r"spf=([a-z]+)", trace(message_from(server, f"a@{domain}"))).group(1)
    for domain, (want, differs, why) in SPF_TABLE.items():
        assert ours[domain] == want, (domain, ours[domain], why)
        assert reference[domain] == (differs or want), (domain, reference[domain], why)
