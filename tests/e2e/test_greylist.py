"""Greylisting at RCPT with the initial delay set to 0 minutes (a retry passes once more
than 0 seconds have gone by): smtplib sends from 127.0.0.3, which is not trusted, and the
tests read the RCPT replies, the queue and the persistence files in temp/."""

import smtplib
import struct
import time

import pytest

from conftest import wait_for
from smtp_support import USER, start_server
from test_reception import queued

CLIENT = "127.0.0.3"
SENDER = "carol@remote.test"
BODY = "Subject: greylist\r\n\r\nA message body long enough to be kept by the server, surely.\r\n"


def grey_hash(text):
    value = 0
    for byte in text.encode():
        if ord("a") <= byte <= ord("z"):
            byte -= 32
        value = ((value * 16777619) & 0xFFFFFFFF) ^ byte
    return value


@pytest.fixture
def grey(server_factory, program_folder, tmp_path, bin_dir):
    def start(trusted_ip="", **settings):
        conf = program_folder / "conf"
        conf.mkdir(parents=True, exist_ok=True)
        (conf / "_rbls_trustedip.txt").write_text(trusted_ip)
        settings = {"greylist__enabled": 1, "greylist__initialtimeout": 0, **settings}
        return start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True, **settings)
    return start


def attempt(server, sender=SENDER, recipient=USER):
    """One transaction with smtplib; returns the RCPT reply (code, text)."""
    with smtplib.SMTP("127.0.0.1", server.ports["smtp"], source_address=(CLIENT, 0), timeout=30) as client:
        client.ehlo("client.test")
        client.mail(sender)
        code, text = client.rcpt(recipient)
        if code == 250:
            client.data(BODY.encode())
        return code, text.decode()


def test_first_attempt_and_early_retry_are_held_a_later_retry_passes(grey):
    server = grey()
    assert attempt(server) == (451, "4.7.1 Please try again later")
    assert attempt(server) == (451, "4.7.1 Please try again later")  # within the same second
    time.sleep(1.2)
    assert attempt(server)[0] == 250
    assert attempt(server)[0] == 250  # verified now: no delay any more
    assert len(queued(server.home)) == 2
    # Another sender from the same client is a new triplet.
    assert attempt(server, sender="dave@remote.test")[0] == 451


def test_trusted_client_address_is_not_greylisted(grey):
    server = grey(trusted_ip="127.0.0.*")
    assert attempt(server)[0] == 250
    text = next(iter(queued(server.home).values())).decode()
    assert "grey=rbls_trust_ip;" in text


def test_a_verified_triplet_is_remembered_across_a_restart(grey, program_folder):
    temp = program_folder / "temp"
    temp.mkdir(parents=True, exist_ok=True)
    key = grey_hash(CLIENT + SENDER.upper() + USER)
    now = int(time.time())
    (temp / "greylistv.dat").write_bytes(struct.pack("<Iq", key, now - 3600) + struct.pack("<Iq", 7, now + 86400))
    (temp / "greylistunv.dat").write_bytes(b"short")
    server = grey(greylist__initialtimeout=60)
    assert attempt(server)[0] == 250
    assert attempt(server, sender="dave@remote.test")[0] == 451
    # The refresh that runs at start writes the loaded table back, the future record dropped.
    wait_for(lambda: len((temp / "greylistv.dat").read_bytes()) == 12, 10, "the saved verified table")
    assert struct.unpack("<I", (temp / "greylistv.dat").read_bytes()[:4])[0] == key
    server.restart()
    server.wait_listening("smtp")
    assert attempt(server)[0] == 250
