"""IMAP4 end to end with a client written by others: imapflow, the node library many mail
applications build on, drives the real server through tests/e2e/imapflow/client.mjs. It
lists and manages folders (special-use flags, hierarchy, modified UTF-7 names), appends a
draft, upgrades with STARTTLS and idles until a delivery arrives.

imapflow is installed once per run with `npm ci` from the committed lock file."""

import base64
import fcntl
import json
import pathlib
import selectors
import shutil
import subprocess
import time
import urllib.parse

import pytest

from smtp_support import PASSWORD, USER
from test_delivery import inbox_of
from test_imap4 import deliver, delivering, imap, logged_in  # noqa: F401 (delivering and imap are fixtures)
from test_imap4_messages import CORPUS

CLIENT_DIR = pathlib.Path(__file__).resolve().parent / "imapflow"
# Generous: a loaded machine starts node slowly, and a stuck client must still end the test.
CLIENT_TIMEOUT = 60
INSTALL_TIMEOUT = 600

SPECIAL_FOLDERS = {"\\Sent": "Sent Items", "\\Drafts": "Drafts", "\\Trash": "Deleted Items", "\\Junk": "Junk"}


def installed_version():
    """imapflow's version in node_modules; None unless an install ran to its end, which is
    when npm writes its hidden lock file."""
    modules = CLIENT_DIR / "node_modules"
    if not (modules / ".package-lock.json").exists() or not (modules / "imapflow" / "package.json").exists():
        return None
    return json.loads((modules / "imapflow" / "package.json").read_text())["version"]


@pytest.fixture(scope="module")
def imapflow():
    """The node binary, once imapflow is installed as the lock file pins it."""
    node = shutil.which("node")
    assert node, "node is missing: scripts/setup.sh installs it"
    wanted = json.loads((CLIENT_DIR / "package.json").read_text())["dependencies"]["imapflow"]
    # Test runs side by side must not install into the same folder at once: npm ci starts by
    # removing node_modules.
    with open(CLIENT_DIR / "package.json", "rb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if installed_version() != wanted:
            npm = shutil.which("npm")
            assert npm, "npm is missing: scripts/setup.sh installs it"
            done = subprocess.run([npm, "ci", "--no-audit", "--no-fund"], cwd=CLIENT_DIR,
                                  capture_output=True, text=True, timeout=INSTALL_TIMEOUT)
            assert done.returncode == 0, f"npm ci failed:\n{done.stdout}\n{done.stderr}"
        assert installed_version() == wanted
    return node


def client_command(node, server, scenario):
    return [node, str(CLIENT_DIR / "client.mjs"), "127.0.0.1", str(server.ports["imap"]), USER, PASSWORD, scenario]


def run_client(node, server, scenario):
    """Runs one scenario and returns what the client printed, as a dict."""
    done = subprocess.run(client_command(node, server, scenario), cwd=CLIENT_DIR,
                          capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
    assert done.returncode == 0, f"client failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def by_path(folders):
    return {folder["path"]: folder for folder in folders}


def special_uses(folders):
    return {folder["specialUse"]: folder["path"] for folder in folders if folder["specialUse"]}


def assert_special_folders(folders):
    uses = special_uses(folders)
    for flag, path in SPECIAL_FOLDERS.items():
        assert uses.get(flag) == path, (flag, folders)
        # Taken from the server's flags, not guessed by imapflow from the name.
        assert by_path(folders)[path]["specialUseSource"] == "extension", folders
    assert uses.get("\\Inbox") == "INBOX" and by_path(folders)["INBOX"]["pathAsListed"] == "Inbox"
    assert all(folder["delimiter"] == "." for folder in folders), folders


class LineReader:
    """Reads a child's stdout line by line with a deadline, so a stuck client fails the test
    instead of hanging it."""

    def __init__(self, stream):
        self.stream = stream
        self.selector = selectors.DefaultSelector()
        self.selector.register(stream, selectors.EVENT_READ)
        self.buffer = b""

    def line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                raise AssertionError(f"no line within {timeout} s; read so far: {self.buffer!r}")
            chunk = self.stream.read1(65536)
            if not chunk:
                raise AssertionError(f"output ended; read so far: {self.buffer!r}")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()


# --- folders --------------------------------------------------------------------------------------

def test_imapflow_lists_and_manages_folders(imap, program_folder, imapflow):
    deliver(imap, program_folder, 1)
    seen = run_client(imapflow, imap, "folders")
    assert seen["refused"] == []
    assert {"IMAP4rev1", "IDLE", "UIDPLUS", "SPECIAL-USE", "CHILDREN", "STARTTLS"} <= set(seen["capabilities"])
    assert seen["secure"] is False

    assert_special_folders(seen["before"])
    assert set(by_path(seen["before"])) == {"INBOX", *SPECIAL_FOLDERS.values()}

    assert seen["created"] == [{"path": "Projects", "created": True}, {"path": "Projects.2026", "created": True},
                               {"path": "Entwürfe", "created": True}, {"path": "projects", "created": False}]
    assert seen["renamed"] == {"path": "Projects.2026", "newPath": "Projects.2027"}
    renamed = by_path(seen["afterRename"])
    assert "Projects.2027" in renamed and "Projects.2026" not in renamed
    assert "\\HasChildren" in renamed["Projects"]["flags"]
    assert renamed["Projects.2027"]["specialUse"] is None

    assert seen["deleted"] == {"path": "Projects.2027"}
    after = by_path(seen["after"])
    assert set(after) == {"INBOX", *SPECIAL_FOLDERS.values(), "Projects", "Entwürfe"}
    assert "\\HasNoChildren" in after["Projects"]["flags"]
    assert_special_folders(seen["after"])
    # The name went out in modified UTF-7, the server stored it as the name it stands for and
    # listed it in modified UTF-7 again, which imapflow decoded back.
    assert after["Entwürfe"]["pathAsListed"] == "Entw&APw-rfe"
    mailboxes = inbox_of(program_folder, USER).parent
    assert "Entwürfe" in {urllib.parse.unquote(path.name) for path in mailboxes.iterdir()}

    status = seen["status"]
    assert status["path"] == "INBOX"
    assert (status["messages"], status["unseen"], status["uidNext"]) == (1, 1, 2), status
    assert status["uidValidity"].isdigit() and int(status["uidValidity"]) > 0


def test_imapflow_status_of_an_empty_folder_names_uidnext(imap, imapflow):
    status = run_client(imapflow, imap, "status")["status"]
    assert (status["path"], status["messages"], status["unseen"]) == ("Junk", 0, 0)
    assert status.get("uidNext", 0) >= 1, status


def test_imapflow_upgrades_with_starttls(imap, imapflow):
    seen = run_client(imapflow, imap, "starttls")
    assert seen["refused"] == []
    assert seen["secure"] is True
    # Read again after the upgrade, where STARTTLS is no longer offered.
    assert "STARTTLS" not in seen["capabilities"] and "IDLE" in seen["capabilities"]
    assert_special_folders(seen["folders"])
    assert (seen["status"]["messages"], seen["status"]["unseen"]) == (0, 0)


# --- append ---------------------------------------------------------------------------------------

def test_imapflow_appends_a_draft(imap, program_folder, imapflow):
    seen = run_client(imapflow, imap, "append")
    assert seen["refused"] == []
    assert seen["destination"] == "Drafts" and seen["uid"] == 1
    # The APPENDUID validity is the folder's own.
    client = logged_in(imap)
    typ, data = client.status("Drafts", "(UIDVALIDITY MESSAGES)")
    client.logout()
    assert typ == "OK" and f"UIDVALIDITY {seen['uidValidity']} " in data[0].decode(), (seen, data)

    stored = list((inbox_of(program_folder, USER).parent / "Drafts").glob("*.eml"))
    assert len(stored) == 1
    assert stored[0].name.startswith("020231114")  # named after the internal date given
    data = stored[0].read_bytes()
    first, rest = data.split(b"\r\n", 1)
    assert rest.startswith(b"From: Alice <alice@example.test>\r\n")
    assert rest.endswith(b"\r\n\r\nA draft written by imapflow.\r\nSecond line, with \xc3\xbcmlauts in UTF-8.\r\n")
    assert len(rest) == seen["size"]
    flags = first.split(b'flags="', 1)[1][:5]
    assert int(flags) & 0x01, first  # \Seen, as appended


# --- idle -----------------------------------------------------------------------------------------

def test_imapflow_idles_until_a_delivery_arrives(imap, program_folder, imapflow):
    deliver(imap, program_folder, 2)
    child = subprocess.Popen(client_command(imapflow, imap, "idle"), cwd=CLIENT_DIR,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        reader = LineReader(child.stdout)
        try:
            assert reader.line(CLIENT_TIMEOUT) == "IDLING"
            started = time.monotonic()
            deliver(imap, program_folder, 1, subject="while idling")
            seen = json.loads(reader.line(CLIENT_TIMEOUT))
            took = time.monotonic() - started
        except AssertionError as error:
            child.kill()
            raise AssertionError(f"{error}\nclient stderr:\n{child.stderr.read().decode()}") from None
        assert child.wait(timeout=CLIENT_TIMEOUT) == 0, child.stderr.read().decode()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()
    assert seen["refused"] == []
    assert seen["opened"]["exists"] == 2
    assert (seen["path"], seen["prevCount"], seen["count"]) == ("INBOX", 2, 3), seen
    assert took < 10, f"EXISTS came {took:.1f} s after the delivery began"


# --- a folder of real-world messages --------------------------------------------------------------

def test_imapflow_syncs_a_folder(imap, imapflow):
    client = logged_in(imap)
    for message in CORPUS:
        assert client.append("Inbox", None, None, message)[0] == "OK"
    client.logout()
    seen = run_client(imapflow, imap, "sync")
    assert seen["refused"] == []
    messages = seen["messages"]
    assert [m["subject"] for m in messages] == ["plain words", "\u00e4ttached", "Fwd: the forwarded one"]
    assert messages[0]["from"] == ["jane@example.org"] and messages[0]["messageId"] == "<plain-1@example.org>"
    assert all(m["size"] == m["sourceLength"] for m in messages)
    mixed = messages[1]["structure"]
    assert mixed["type"] == "multipart/mixed"
    assert [child["type"] for child in mixed["childNodes"]] == ["multipart/alternative", "application/pdf", "text/plain"]
    assert [child["part"] for child in mixed["childNodes"][0]["childNodes"]] == ["1.1", "1.2"]
    assert mixed["childNodes"][1]["filename"] == "\u20ac rates.pdf"
    assert mixed["childNodes"][2]["filename"] == "M\u00fcller.txt"
    forwarded = messages[2]["structure"]
    assert [child["type"] for child in forwarded["childNodes"]] == ["text/plain", "message/rfc822"]
    text, pdf, latin = (base64.b64decode(part) for part in seen["parts"])
    assert text == b"hello in text" and pdf == b"%PDF-1.4 fake" * 50
    assert "K\u00f6ln".encode() in latin or "K\u00f6ln".encode("latin-1") in latin
    assert seen["bySubject"] == [3]
    assert seen["flags"] == [["\\Flagged"], ["\\Flagged"], []]
