"""Messages received over SMTP into the queue folders: the file's envelope headers and
bytes, the end-of-data checks, hostile data, and the promise behind "250 message queued"
across a crash."""

import smtplib
import socket
import subprocess
import threading
import time

from smtp_support import PASSWORD, USER, Dialogue, configure, smtp  # noqa: F401 (smtp is a fixture)

QUEUE_FOLDERS = ["queue", "queue1", "queue2", "queue3", "queuel", "queuell"] + [f"q{i}" for i in range(1, 11)]
BODY = "Hello there, this is a test message body that is long enough to be kept.\r\n"


def queued(home):
    """Every queued message: {path: bytes}."""
    found = {}
    for folder in QUEUE_FOLDERS:
        for path in (home / folder).glob("*"):
            found[path] = path.read_bytes()
    return found


def send_data(port, data, sender="someone@outside.example", rcpt="alice@example.test"):
    """Sends one message as raw DATA bytes; returns the reply to the end of data."""
    talk = Dialogue(port)
    talk.reply()
    assert talk.ask("EHLO client.example").startswith(b"250")
    assert talk.ask(f"MAIL FROM:<{sender}>").startswith(b"250")
    assert talk.ask(f"RCPT TO:<{rcpt}>") == b"250 ok\r\n"
    assert talk.ask("DATA").startswith(b"354 ")
    talk.send(data)
    reply = talk.reply()
    talk.close()
    return reply


def test_smtplib_message_lands_in_a_local_queue_folder(smtp):
    with smtplib.SMTP("127.0.0.1", smtp.ports["smtp"], timeout=10) as client:
        client.ehlo("client.example")
        client.mail("someone@outside.example", ["SIZE=300"])
        client.rcpt("Alice@Example.test", ["NOTIFY=SUCCESS,FAILURE"])
        assert client.data(f"Subject: hi\r\n\r\n{BODY}..dot line\r\n".encode()) == (250, b"message queued")
    files = queued(smtp.home)
    assert len(files) == 1
    (path, data), = files.items()
    assert path.parent.name in ("queuel", "queuell") and path.suffix == ".eml" and len(path.stem) == 20
    text = data.decode()
    assert text.startswith("Received: from client.example ([127.0.0.1])\r\n  by ")
    for line in ("X-Sender: someone@outside.example\r\n", "X-Rcpt-To: alice@example.test\r\n",
                 "X-FMS-NOTIFY: alice@example.test; NOTIFY=SUCCESS,FAILURE\r\n", "X-ORCPT:Alice@Example.test\r\n",
                 "X-Originating-IP: 127.0.0.1\r\n", "X-FMS-ENVID: SIZE=300\r\n"):
        assert line in text, line
    # smtplib doubles the leading dot on the wire; the file keeps the line as written
    assert text.endswith(f"Subject: hi\r\n\r\n{BODY}..dot line\r\n")


def test_swaks_relays_after_login_into_a_general_queue_folder(smtp):
    done = subprocess.run(["swaks", "--server", f"127.0.0.1:{smtp.ports['smtp']}", "--tls", "--auth", "LOGIN",
                           "--auth-user", USER, "--auth-password", PASSWORD, "--from", USER,
                           "--to", "friend@elsewhere.example", "--timeout", "10"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "250 message queued" in done.stdout
    (path, data), = queued(smtp.home).items()
    assert path.parent.name not in ("queuel", "queuell")
    assert b"X-FMS-Auth-User: alice@example.test\r\n" in data
    assert b" with ESMTPS\r\n" in data


def test_end_of_data_checks(smtp, program_folder):
    cases = [
        (b"Subject: x\r\n\r\nhi\r\n.\r\n", b"552 too small message size\r\n"),
        (f"Subject: no body line\r\nX-A: {'a' * 80}\r\n.\r\n".encode(), b"250 message queued\r\n"),
        (f"Subject: bare\n\n{BODY}bare LF\nlast\r\n.\r\n".encode(), b"250 message queued\r\n"),
        (b"Subject: split\r\n\r\n" + BODY.encode() * 2 + b"\r\n.\r\n", b"250 message queued\r\n"),
    ]
    for data, expected in cases:
        assert send_data(smtp.ports["smtp"], data) == expected, data[:40]
    bodies = list(queued(smtp.home).values())
    assert len(bodies) == 3
    headers_only = next(b for b in bodies if b"Subject: no body line" in b)
    assert headers_only.endswith(b"X-A: " + b"a" * 80 + b"\r\n\r\n"), "a header end is added"
    bare = next(b for b in bodies if b"Subject: bare" in b)
    assert b"Subject: bare\r\n\r\n" in bare and b"bare LF\r\nlast" in bare
    assert bare.replace(b"\r\n", b"").count(b"\n") == 0 and bare.replace(b"\r\n", b"").count(b"\r") == 0


def test_the_end_mark_split_over_every_boundary(smtp):
    data = f"Subject: pieces\r\n\r\n{BODY}".encode() + b".\r\n"
    data = data[:-3] + b"\r\n.\r\n"
    talk = Dialogue(smtp.ports["smtp"])
    talk.reply()
    for cut in range(len(data) - 6, len(data)):
        assert talk.ask("MAIL FROM:<someone@outside.example>").startswith(b"250")
        assert talk.ask("RCPT TO:<alice@example.test>") == b"250 ok\r\n"
        assert talk.ask("DATA").startswith(b"354")
        talk.send(data[:cut])
        time.sleep(0.02)
        talk.send(data[cut:])
        assert talk.reply() == b"250 message queued\r\n", cut
    # The end mark and the next command in one packet.
    assert talk.ask("MAIL FROM:<someone@outside.example>").startswith(b"250")
    assert talk.ask("RCPT TO:<alice@example.test>") == b"250 ok\r\n"
    assert talk.ask("DATA").startswith(b"354")
    talk.send(data + b"QUIT\r\n")
    assert talk.reply() == b"250 message queued\r\n"
    assert talk.reply() == b"221 good-bye\r\n"
    assert len(queued(smtp.home)) == 7


def test_size_limit_and_dropped_connections(smtp, program_folder):
    configure(program_folder, smtpd__message__maxsize=1)
    smtp.restart()
    smtp.wait_listening("smtp")
    over = f"Subject: big\r\n\r\n{'x' * 2000}\r\n.\r\n".encode()
    assert send_data(smtp.ports["smtp"], over) == b"552 message size exceeds fixed maximum message size\r\n"

    talk = Dialogue(smtp.ports["smtp"])
    talk.reply()
    talk.ask("MAIL FROM:<someone@outside.example>")
    talk.ask("RCPT TO:<alice@example.test>")
    talk.ask("DATA")
    chunk = b"y" * 65536
    try:
        for _ in range(40 * 16):  # 40 MB against a 1 KB limit
            talk.sock.sendall(chunk)
    except (BrokenPipeError, ConnectionResetError):
        pass
    assert talk.closed()

    gone = Dialogue(smtp.ports["smtp"])
    gone.reply()
    gone.ask("MAIL FROM:<someone@outside.example>")
    gone.ask("RCPT TO:<alice@example.test>")
    gone.ask("DATA")
    gone.send(b"Subject: half\r\n\r\n" + b"z" * 300000)
    gone.close()
    time.sleep(0.3)
    assert queued(smtp.home) == {}, "nothing of a refused or abandoned message is left"


def test_every_queued_message_survives_a_crash(smtp):
    acknowledged = []
    stop = threading.Event()

    def client(number):
        sent = 0
        while not stop.is_set():
            marker = f"crash-{number}-{sent}"
            try:
                with smtplib.SMTP("127.0.0.1", smtp.ports["smtp"], timeout=5) as session:
                    session.mail("someone@outside.example")
                    session.rcpt("alice@example.test")
                    code, _ = session.data(f"Subject: {marker}\r\n\r\n{BODY}".encode())
                    if code == 250:
                        acknowledged.append(marker)
            except (OSError, smtplib.SMTPException):
                pass
            sent += 1

    threads = [threading.Thread(target=client, args=(n,)) for n in range(20)]
    for thread in threads:
        thread.start()
    time.sleep(1.5)
    smtp.kill()
    stop.set()
    for thread in threads:
        thread.join(timeout=30)
    smtp.restart()
    assert acknowledged, "some messages were queued before the crash"
    subjects = [data.split(b"Subject: ", 1)[1].split(b"\r\n", 1)[0].decode() for data in queued(smtp.home).values()]
    for marker in acknowledged:
        assert subjects.count(marker) == 1, marker
    assert len(subjects) == len(set(subjects)), "nothing was queued twice"
    assert not [p for f in QUEUE_FOLDERS for p in (smtp.home / f).glob("*.tmp")]
