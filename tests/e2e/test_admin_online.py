"""ferrymail-admin against a running server: over its control socket and over TCP with
--server, and offline when no server runs."""

import os
import subprocess

from rocd_client import text
from test_rocd import SYSTEM_PASSWORD, admin, client, rocd  # noqa: F401  (the fixture)


def test_server_commands_over_the_control_socket(bin_dir, rocd):  # noqa: F811
    home = rocd.home
    with client(rocd) as c:
        for _ in range(5):
            assert c.login("alice@example.test", "bad-pass1", ip="192.0.2.7")[0] == 1
        shown = admin(bin_dir, home, "locked")
        assert shown.returncode == 0 and shown.stdout == "alice@example.test/192.0.2.7\n"
        assert c.login("alice@example.test", "Wonder1and")[0] == 0
        listed = admin(bin_dir, home, "connections")
        assert listed.returncode == 0 and "+alice@example.test/" in listed.stdout
    assert admin(bin_dir, home, "blocked").stdout == "(none)\n"
    assert admin(bin_dir, home, "unlock", "alice@example.test/192.0.2.7").returncode == 0
    assert admin(bin_dir, home, "locked").stdout == "(none)\n"

    tail = admin(bin_dir, home, "journal", "tail", "6", "--lines", "3")
    assert tail.returncode == 0 and "password error" in tail.stdout

    changed = admin(bin_dir, home, "config", "set", "rocd/timeout", "100")
    assert changed.returncode == 0 and "running server" in changed.stdout
    with client(rocd) as c:
        assert c.login("system", SYSTEM_PASSWORD)[0] == 0
        reply = c.request(91, text("rocd/timeout"))
        assert reply.status == 0 and reply.fields.text() == "100"
    assert admin(bin_dir, home, "config", "set", "no/such/key", "1").returncode == 1


def test_server_commands_over_tcp(bin_dir, rocd):  # noqa: F811
    args = ["--server", f"127.0.0.1:{rocd.ports['rocd']}", "--user", "system", "sessions"]
    env = dict(os.environ, FERRYMAIL_ADMIN_PASSWORD=SYSTEM_PASSWORD)
    with client(rocd) as c:
        sid = c.login("alice@example.test", "Wonder1and", session=True, ip="192.0.2.5")[2]
    run = subprocess.run([str(bin_dir / "ferrymail-admin"), "--home", str(rocd.home), *args], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"192.0.2.5:{sid}#alice@example.test\n"
    wrong = subprocess.run([str(bin_dir / "ferrymail-admin"), *args], input="nope\n",
                           env={k: v for k, v in os.environ.items() if k != "FERRYMAIL_ADMIN_PASSWORD"},
                           capture_output=True, text=True, timeout=60)
    assert wrong.returncode == 1 and "refused" in wrong.stderr


def test_without_a_server(bin_dir, program_folder):
    offline = admin(bin_dir, program_folder, "connections")
    assert offline.returncode == 1 and "no server is running" in offline.stderr
    changed = admin(bin_dir, program_folder, "config", "set", "rocd/timeout", "100")
    assert changed.returncode == 0 and "when it starts" in changed.stdout


def queued_file(home, folder, stem="01702000000000000001"):
    path = home / folder / f"{stem}.eml"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"X-Sender: <a@x.test>\r\nX-Rcpt-To: b@y.test,\r\n\tc@y.test\r\n"
                     b"From: a@x.test\r\nSubject: waiting\r\n\r\nbody\r\n")
    return f"{folder}/{stem}.eml"


def test_queue_commands_online_and_offline(bin_dir, server_factory, program_folder):
    write_stop = admin(bin_dir, program_folder, "config", "set", "smtpsend/delivery/stop", "1")
    assert write_stop.returncode == 0
    home = program_folder
    for online in (False, True):
        server = server_factory().start() if online else None
        ident = queued_file(home, "delay", "0170200000000000000" + ("2" if online else "1"))
        listed = admin(bin_dir, home, "queue", "list")
        assert listed.returncode == 0, listed.stderr
        line = next(l for l in listed.stdout.splitlines() if l.startswith(ident))
        fields = line.split("\t")
        assert fields[3] == "<a@x.test>" and fields[4] == "b@y.test,c@y.test"
        shown = admin(bin_dir, home, "queue", "show", ident)
        assert "Subject: waiting" in shown.stdout
        assert admin(bin_dir, home, "queue", "show", "../etc/passwd").returncode == 1
        assert admin(bin_dir, home, "queue", "retry", ident).returncode == 0
        moved = "queue/" + ident.split("/")[1]
        assert (home / moved).exists() and not (home / ident).exists()
        assert admin(bin_dir, home, "queue", "delete", moved).returncode == 0
        assert not (home / moved).exists()
        assert admin(bin_dir, home, "queue", "delete", moved).returncode == 1
        if server:
            server.kill()
