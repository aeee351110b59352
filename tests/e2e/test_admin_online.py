"""ferrymail-admin against a running server: over its control socket and over TCP with
--server, and offline when no server runs."""

import os
import subprocess

from rocd_client import RocdClient, text
from test_rocd import SYSTEM_PASSWORD, admin, client, rocd  # noqa: F401  (the fixture)


def test_server_commands_over_the_control_socket(bin_dir, rocd):  # noqa: F811
    home = rocd.home
    with client(rocd) as c:
        for _ in range(5):
            assert c.login("alice@example.test", "bad-pass1", ip="192.0.2.7")[0] == 1
        shown = admin(bin_dir, home, "locked")
        assert shown.returncode == 0 and shown.stdout == "alice@example.test/192.0.2.7\n"
        listed = admin(bin_dir, home, "connections")
        assert listed.returncode == 0 and "127.0.0.1:" in listed.stdout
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
