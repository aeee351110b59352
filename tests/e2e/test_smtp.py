"""The SMTP receiving service through the real server: the command dialogue, AUTH with
real clients (swaks, smtplib) over STARTTLS and implicit TLS, relay rights, the error
limit, hostile input and the login lockout."""

import base64
import hashlib
import hmac
import smtplib
import ssl
import subprocess

import pytest

from conftest import wait_for
from smtp_support import PASSWORD, USER, Dialogue, b64, configure, smtp  # noqa: F401 (smtp is a fixture)


def test_command_dialogue(smtp):
    talk = Dialogue(smtp.ports["smtp"])
    greeting = talk.reply()
    assert greeting.startswith(b"220 ") and b" Ferrymail ESMTP Service, Version: 2024.11.0.3.9 ready at " in greeting
    steps = [
        ("ehlo client.example", b"250-"),
        ("EHLO", b"250-"),
        ("HELO client.example", b"250 ok\r\n"),
        ("NOOP", b"250 ok\r\n"),
        ("RCPT TO:<alice@example.test>", b"500 syntax error, command unrecognized\r\n"),
        ("AUTH PLAIN", b"504 auth mechanism not supported\r\n"),
        ("MAIL FROM:<>", b"250  ok\r\n"),
        ("DATA", b"500 syntax error, command unrecognized\r\n"),
        ("RCPT TO:<ALICE@example.test>", b"250 ok\r\n"),
        ("RCPT TO:<nobody@example.test>", b"500 no such user\r\n"),
        ("RSET", b"250 ok\r\n"),
        ("QUIT", b"221 good-bye\r\n"),
    ]
    for line, expected in steps:
        assert talk.ask(line).startswith(expected), line
    assert talk.closed()


def test_ehlo_lists_extensions_until_tls_is_on(smtp):
    talk = Dialogue(smtp.ports["smtp"])
    talk.reply()
    listed = talk.ask("EHLO client.example")
    assert listed.endswith(b"250-DSN\r\n250-STARTTLS\r\n250-AUTH LOGIN CRAM-MD5\r\n250-AUTH=LOGIN\r\n250 ok\r\n")
    assert talk.ask("STARTTLS") == b"220 2.0.0 Ready to start TLS\r\n"
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    tls = context.wrap_socket(talk.sock, server_hostname="mail.example.test")
    talk.sock = tls
    assert b"STARTTLS" not in talk.ask("EHLO client.example")
    assert talk.ask("STARTTLS") == b"500 TLS has enabled\r\n"


def test_fourth_error_is_answered_then_the_connection_closes(smtp):
    talk = Dialogue(smtp.ports["smtp"])
    talk.reply()
    for _ in range(3):
        assert talk.ask("VRFY alice") == b"502 command not implemented\r\n"
    assert talk.ask("BOGUS") == b"500 syntax error, command unrecognized\r\n"
    assert talk.closed()


def test_hostile_input(smtp):
    long_line = Dialogue(smtp.ports["smtp"])
    long_line.reply()
    long_line.send(b"A" * 1500)
    assert long_line.closed(), "a 1500-byte line without CR LF ends the session"

    garbage = Dialogue(smtp.ports["smtp"])
    garbage.reply()
    garbage.send(b"\x00\xff\x01binary\r\n")
    assert garbage.reply() == b"500 syntax error, command unrecognized\r\n"

    # A client that goes away in the middle of every kind of exchange leaves the server serving.
    for partial in (b"", b"EHL", b"AUTH LOGIN\r\n", b"STARTTLS\r\n\x16\x03\x01garbage", b"MAIL FROM:<a@b.c>\r\nRC"):
        gone = Dialogue(smtp.ports["smtp"])
        gone.reply()
        gone.send(partial)
        gone.close()
    talk = Dialogue(smtp.ports["smtp"])
    assert talk.reply().startswith(b"220 ")


def test_pipelined_commands_are_answered_in_order(smtp):
    talk = Dialogue(smtp.ports["smtp"])
    talk.reply()
    talk.send(b"NOOP\r\n" * 20 + b"QUIT\r\n")
    replies = [talk.reply() for _ in range(21)]
    assert replies == [b"250 ok\r\n"] * 20 + [b"221 good-bye\r\n"]


def test_relay_needs_a_login(smtp):
    talk = Dialogue(smtp.ports["smtp"])
    talk.reply()
    assert talk.ask("MAIL FROM:<someone@outside.example>").startswith(b"250 ")
    assert talk.ask("RCPT TO:<friend@elsewhere.example>") == b"500 relay denied\r\n"
    assert talk.ask("RCPT TO:<alice@example.test>") == b"250 ok\r\n"

    with smtplib.SMTP("127.0.0.1", smtp.ports["smtp"], timeout=10) as client:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        client.starttls(context=context)
        client.login(USER, PASSWORD)
        assert client.mail(USER)[0] == 250
        assert client.rcpt("friend@elsewhere.example") == (250, b"ok")


@pytest.mark.parametrize("mechanism,tls", [("LOGIN", "--tls"), ("CRAM-MD5", "--tls"), ("LOGIN", "--tls-on-connect"),
                                           ("CRAM-MD5", "--tls-on-connect")])
def test_swaks_authenticates(smtp, mechanism, tls):
    port = smtp.ports["smtps" if tls == "--tls-on-connect" else "smtp"]
    done = subprocess.run(["swaks", "--server", f"127.0.0.1:{port}", tls, "--auth", mechanism,
                           "--auth-user", USER, "--auth-password", PASSWORD, "--from", USER,
                           "--to", "friend@elsewhere.example", "--quit-after", "RCPT", "--timeout", "10"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "235 ok" in done.stdout


def test_auth_dialogue_and_the_default_domain(smtp, program_folder):
    talk = Dialogue(smtp.ports["smtp"])
    talk.reply()
    assert talk.ask("AUTH login") == b"334 VXNlcm5hbWU6\r\n"
    assert talk.ask(b64(USER)) == b"334 UGFzc3dvcmQ6\r\n"
    assert talk.ask(b64("wrong")) == b"500 failed authentication\r\n"

    challenge = talk.ask("AUTH CRAM-MD5")
    assert challenge.startswith(b"334 ")
    text = base64.b64decode(challenge[4:].strip())
    digest = hmac.new(PASSWORD.encode(), text, hashlib.md5).hexdigest()
    assert talk.ask(b64(f"{USER} {digest}")) == b"235 ok\r\n"
    talk.close()

    configure(program_folder, domains__default="example.test")
    smtp.restart()
    smtp.wait_listening("smtp")
    talk = Dialogue(smtp.ports["smtp"])
    talk.reply()
    assert talk.ask(f"AUTH LOGIN {b64('alice')}") == b"334 UGFzc3dvcmQ6\r\n"
    assert talk.ask(b64(PASSWORD)) == b"235 ok\r\n"
    talk.close()

    def read_transcripts():
        return "".join(path.read_text(errors="replace") for path in (program_folder / "log").rglob("SMTP*.log"))

    # a session writes its transcript once it ends, which is after the client has gone
    wait_for(lambda: read_transcripts().count("235 ok") == 2, 10, "both sessions' transcripts")
    transcripts = read_transcripts()
    assert "******" in transcripts
    assert b64(PASSWORD) not in transcripts and PASSWORD not in transcripts


def test_ten_failed_logins_block_the_address(smtp):
    talk = Dialogue(smtp.ports["smtp"])
    talk.reply()
    replies = []
    for attempt in range(11):
        if attempt % 3 == 0 and attempt:
            talk.close()  # the error limit closes the connection; keep trying on a new one
            talk = Dialogue(smtp.ports["smtp"])
            talk.reply()
        talk.ask(f"AUTH LOGIN {b64(f'user{attempt}@example.test')}")
        replies.append(talk.ask(b64("wrong")))
    assert replies[:10] == [b"500 failed authentication\r\n"] * 10
    assert replies[10] == b"500 too many failed authentication, your IP can not logon in 15 minutes\r\n"


def test_settings_shape_the_dialogue(smtp, program_folder):
    configure(program_folder, smtpd__sslauth=1, smtpd__welcome="{$domain} at your service", smtpsend__domain="mx.example.test")
    (program_folder / "conf" / "_rbls_refusedhelodomain.txt").write_text("*.spammer.example\r\n")
    smtp.restart()
    smtp.wait_listening("smtp")
    talk = Dialogue(smtp.ports["smtp"])
    assert talk.reply() == b"220 mx.example.test at your service\r\n"
    assert talk.ask("AUTH LOGIN") == b"530 Must issue a STARTTLS command first\r\n"
    assert talk.ask("HELO host.spammer.example") == b"500 HELO domain refused\r\n"
    assert talk.closed()


def test_floods_and_broken_auth(smtp):
    talk = Dialogue(smtp.ports["smtp"])
    talk.reply()
    assert talk.ask("MAIL FROM:<someone@outside.example>").startswith(b"250 ")
    talk.send(b"RCPT TO:<alice@example.test>\r\n" * 10000)
    replies = [talk.reply() for _ in range(10000)]
    assert replies == [b"250 ok\r\n"] * 10000, "the same recipient is accepted every time and stored once"

    assert talk.ask("AUTH LOGIN") == b"334 VXNlcm5hbWU6\r\n"
    assert talk.ask("!!!not base64!!!") == b"334 UGFzc3dvcmQ6\r\n"
    assert talk.ask("") == b"500 failed authentication\r\n"
    assert talk.ask("AUTH LOGIN =") == b"334 UGFzc3dvcmQ6\r\n"
    assert talk.ask("%%%") == b"500 failed authentication\r\n"
    assert talk.ask("NOOP") == b"250 ok\r\n"
