"""Process entry and start-up: the "/s" gate, the working folders, config.txt, and the
repair of queue folders and pending deletions left by a killed run."""

import os
import pathlib
import stat
import subprocess
import time

import pytest

from conftest import connect_control, read_config, wait_for, write_config

GOLDEN_KEYS = (pathlib.Path(__file__).parent / "golden" / "config_keys.txt").read_text().split()

FOLDERS = ["queue", "queue1", "queue2", "queue3", "queuel", "queuell", "queuea", "queuea1",
           "delay", "report", "pending", "lpending", "log", "debuglog", "temp", "vtemp",
           "conf", "config", "data", "domainkeys", "archivetemp", "pickup",
           *[f"q{i}" for i in range(1, 11)], "lock"]


@pytest.mark.parametrize("args", [[], ["-s"], ["/S"], ["s"], ["/s/"]])
def test_without_slash_s_returns_zero_and_creates_nothing(bin_dir, tmp_path, args):
    home = tmp_path / "home"
    home.mkdir()
    result = subprocess.run([str(bin_dir / "FerrymailSvr"), *args], timeout=10,
                            env=dict(os.environ, FERRYMAIL_HOME=str(home)))
    assert result.returncode == 0
    assert list(home.iterdir()) == []


def test_first_start_creates_private_folders_and_full_config(bin_dir, tmp_path):
    from conftest import Server
    home = tmp_path / "empty"
    home.mkdir()
    server = Server(bin_dir, home, {}).start()
    try:
        for name in FOLDERS:
            mode = stat.S_IMODE((home / name).stat().st_mode)
            assert mode == 0o700, f"{name} has mode {oct(mode)}"
        head, pairs = read_config(home)
        assert head == ""
        assert [key for key, _ in pairs] == GOLDEN_KEYS
        assert len(pairs) == 279
        assert dict(pairs)["smtpd/welcome"] == \
            "{$domain} Ferrymail ESMTP Service, Version: {$version} ready at {$time}"
        config = home / "conf" / "config.txt"
        assert stat.S_IMODE(config.stat().st_mode) == 0o600
        # List keys keep their rows in files of their own.
        assert dict(pairs)["_rocd_connect_ipaddress"] == ""
        assert (home / "conf" / "_rocd_connect_ipaddress.txt").read_bytes() == b"127.0.0.1\r\n::1"
        assert len((home / "conf" / "_avs_trusteddomain.txt").read_bytes().split(b"\r\n")) == 215
    finally:
        server.kill()


def test_restart_keeps_values_and_head_written_by_hand(server_factory, program_folder):
    head, pairs = "# mail for example.org\r\n# owner: ops", None
    settings = dict(read_config_lines(program_folder))
    settings["SMTPD/MaxConnections"] = "77"
    settings["pop3d/welcome"] = "hello\r\n  there"
    write_config(program_folder, settings, head=head)

    server = server_factory().start()
    server.restart()
    written_head, pairs = read_config(program_folder)
    values = dict(pairs)
    assert written_head == head
    assert values["smtpd/maxconnections"] == "77"
    assert "SMTPD/MaxConnections" not in values
    assert values["pop3d/welcome"] == "hello\r\n  there"
    assert [key for key, _ in pairs] == GOLDEN_KEYS


def read_config_lines(folder):
    return read_config(folder)[1]


def test_start_repairs_queue_folders_and_pending_deletions(server_factory, program_folder):
    queue = program_folder / "queue"
    delay = program_folder / "delay"
    extra = program_folder.parent / "extra-queue"
    temp = program_folder / "temp"
    data = program_folder / "data" / "example.org"
    for folder in (queue, delay, extra, temp, data):
        folder.mkdir(parents=True)
    settings = dict(read_config_lines(program_folder))
    settings["smtpsend/delivery/stop"] = "1"  # keep the repaired files where they are
    write_config(program_folder, settings)
    (program_folder / "conf" / "_smtpsend_delivery_extraqueue.txt").write_text(f"{extra}/\r\nrelative-q\r\n")

    (queue / "a.out").write_text("held by a worker")
    (queue / "b.tmp").write_text("half received")
    (queue / "c.eml").write_text("queued")
    (delay / "d.out").write_text("retry")
    (extra / "e.out").write_text("extra")
    (extra / "f.tmp").write_text("extra half")
    expunged = data / "0001.eml"
    expunged.write_text("expunged message")
    kept = program_folder.parent / "outside.txt"
    kept.write_text("not ours")
    (temp / "1.dem").write_text(str(expunged))
    (temp / "2.dem").write_text(str(data / "already-gone.eml"))
    (temp / "3.dem").write_text(str(kept))

    server_factory().start()

    assert sorted(p.name for p in queue.iterdir()) == ["a.eml", "c.eml"]
    assert (queue / "a.eml").read_text() == "held by a worker"
    assert sorted(p.name for p in delay.iterdir()) == ["d.eml"]
    assert sorted(p.name for p in extra.iterdir()) == ["e.eml"]
    assert (program_folder / "relative-q").is_dir()
    assert not expunged.exists()
    assert kept.exists()
    assert sorted(p.name for p in temp.iterdir()) == ["3.dem"]


def test_unwritable_program_folder_does_not_crash(bin_dir, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    home = blocker / "home"  # every create under it fails with ENOTDIR
    proc = subprocess.Popen([str(bin_dir / "FerrymailSvr"), "/s"],
                            env=dict(os.environ, FERRYMAIL_HOME=str(home)))
    try:
        time.sleep(3)
        assert proc.poll() is None, "the server must keep running on what it has"
    finally:
        proc.kill()
        proc.wait()


def test_control_socket_accepts_local_clients(server):
    for _ in range(2):
        with connect_control(server.home) as client:
            client.settimeout(5)
            # Each client gets its own processor, which greets with code 2 and 36 bytes.
            assert client.recv(8) == b"\0\0\0\x02\0\0\0\x24"
    assert server.proc.poll() is None


def test_watchdog_reports_its_first_pass(server):
    wait_for(lambda: "process started with" in server.events(), 15, "the watchdog's first pass")
