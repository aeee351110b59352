"""Attachment blocking at the end of DATA: archives made with the zip tool, BinHex files made
with the macutils binhex tool, messages built by Python's email package and sent with
smtplib and swaks from 127.0.0.3; the tests read the replies, whether the connection
closed, the queue and the anti-spam journal."""

import smtplib
import subprocess
from email.message import EmailMessage

import pytest

from conftest import wait_for
from smtp_support import USER, start_server
from test_reception import queued

CLIENT = "127.0.0.3"
SENDER = "carol@remote.test"


@pytest.fixture
def server(server_factory, program_folder, tmp_path, bin_dir):
    return start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True, log__dailylog=1)


def make_zip(folder, *names):
    """A zip archive made by the zip tool, holding small files with these names."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in names:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(b"MZ not really a program\n")
    archive = folder.parent / (folder.name + ".zip")
    subprocess.run(["zip", "-q", "-r", str(archive), *names], cwd=folder, check=True)
    return archive.read_bytes()


def make_binhex(folder, name):
    """A BinHex 4.0 text made by the binhex tool from a small file called `name`."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(b"MZ not really a program\n")
    return subprocess.run(["binhex", "-d", name], cwd=folder, check=True, capture_output=True).stdout


def message(*attachments):
    mail = EmailMessage()
    mail["From"], mail["To"], mail["Subject"] = SENDER, USER, "attachments"
    mail.set_content("See the attached files, which are long enough to be kept.\n")
    for name, data in attachments:
        mail.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
    return mail


def send(server, mail):
    """Sends with smtplib; returns (code, text) of the end-of-data reply and whether the
    server closed the connection after it."""
    client = smtplib.SMTP("127.0.0.1", server.ports["smtp"], source_address=(CLIENT, 0), timeout=30)
    client.ehlo("client.test")
    client.mail(SENDER)
    assert client.rcpt(USER)[0] == 250
    code, text = client.data(mail.as_bytes().replace(b"\n", b"\r\n"))
    try:
        closed = client.noop()[0] == -1
    except smtplib.SMTPServerDisconnected:
        closed = True
    client.close()
    return code, text.decode(), closed


def journal(home):
    return "".join(path.read_text(errors="replace") for path in (home / "log").glob("Journal-*-enAntiSpam.log"))


@pytest.mark.parametrize("attachments, blocked", [
    ([("notes.txt", b"plain text")], None),
    ([("invoice.pdf.exe", b"MZ")], "invoice.pdf.exe"),
    ([("RUN.SCR", b"MZ")], "RUN.SCR"),
    ([("photos.zip", "zip:holiday.jpg,document.exe")], "photos.zip:document.exe"),
    ([("photos.zip", "zip:sub/run.pif")], "photos.zip:sub/run.pif"),
    ([("photos.zip", "zip:holiday.jpg,tool.js")], None),
    ([("broken.zip", b"PK\x03\x04 cut short")], None),
    ([("mac.hqx", "hqx:document.exe")], "mac.hqx:document.exe"),
    ([("mac.bhx", "hqx:Quarterly report.pdf")], None),
])
def test_attachments_by_name_and_inside_zip_archives(server, tmp_path, attachments, blocked):
    parts = []
    for name, data in attachments:
        if isinstance(data, str) and data.startswith("hqx:"):
            data = make_binhex(tmp_path / "binhex", data[4:])
        elif isinstance(data, str):
            data = make_zip(tmp_path / "zipped", *data[4:].split(","))
        parts.append((name, data))
    code, text, closed = send(server, message(*parts))
    if blocked is None:
        assert (code, text) == (250, "message queued") and not closed
        assert len(queued(server.home)) == 1
    else:
        assert (code, text) == (552, f"attachment is blocked: {blocked}") and closed
        assert queued(server.home) == {}
        wait_for(lambda: f" - rejected - attachment is blocked: {blocked}" in journal(server.home), 10,
                 "the anti-spam journal line")


def test_novirus_names_let_the_message_through(server_factory, program_folder, tmp_path, bin_dir):
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True, avd__novirus="*.doc")
    assert send(server, message(("letter.doc", b"doc"), ("run.exe", b"MZ")))[0] == 250


def test_swaks_with_a_zipped_program_is_refused(server, tmp_path):
    archive = tmp_path / "a.zip"
    archive.write_bytes(make_zip(tmp_path / "inner", "readme.exe"))
    done = subprocess.run(["swaks", "--server", f"127.0.0.1:{server.ports['smtp']}", "--local-interface", CLIENT,
                           "--from", SENDER, "--to", USER, "--attach-type", "application/zip",
                           "--attach-name", "a.zip", "--attach", f"@{archive}"],
                          capture_output=True, text=True, timeout=60)
    assert "<** 552 attachment is blocked: a.zip:readme.exe" in done.stdout
    assert queued(server.home) == {}
