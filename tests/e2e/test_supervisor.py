"""ferrymail-supervisor end to end: restarts after the server ends, backs off when the
server keeps failing, stops everything on SIGTERM."""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import START_TIMEOUT, connect_control

EXIT_33_MEANING = "idle and resident memory over the first limit"


def _children(pid):
    """Pids whose parent is `pid`, from /proc/<n>/stat (no dependency on pgrep or on
    the kernel's optional children list)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # The command name may hold blanks and parentheses; the fields after the last
        # ")" are state, ppid, ...
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and int(fields[1]) == pid:
            found.append(int(entry))
    return found


def _argv(pid):
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return []
    return [part.decode(errors="replace") for part in raw.split(b"\0") if part]


def _is_server(pid, server_name):
    """True once `pid` has executed the server (a freshly forked child still shows the
    supervisor's command line). A script server shows its interpreter first."""
    argv = _argv(pid)
    return "/s" in argv[1:] and any(Path(arg).name == server_name for arg in argv)


def _server_child(supervisor_pid, server_name):
    for pid in _children(supervisor_pid):
        if _is_server(pid, server_name):
            return pid
    return None


def _wait_until(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def _read(path):
    try:
        return Path(path).read_text(errors="replace")
    except OSError:
        return ""


def _serving(home):
    """True when a server accepts on the control socket of `home`."""
    try:
        connect_control(home).close()
    except OSError:
        return False
    return True


def _gone(pid):
    """True when `pid` no longer exists (a zombie left for init counts as gone)."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return state[state.rfind(")") + 2:].startswith("Z")


@pytest.fixture
def start_supervisor(tmp_path):
    """Starts ferrymail-supervisor; teardown kills it and any server it left."""
    started = []

    def start(args, home):
        env = dict(os.environ)
        env["FERRYMAIL_HOME"] = str(home)
        output = open(tmp_path / f"supervisor-{len(started)}.out", "wb")
        proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=output,
                                stderr=subprocess.STDOUT, start_new_session=True)
        output.close()
        started.append(proc)
        return proc

    yield start

    for proc in started:
        if proc.poll() is None:
            servers = _children(proc.pid)
            proc.kill()
            proc.wait(timeout=10)
            for pid in servers:
                if "/s" in _argv(pid)[1:]:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass


def test_restarts_killed_server_then_stops_on_sigterm(bin_dir, program_folder, start_supervisor):
    supervisor = start_supervisor([str(bin_dir / "ferrymail-supervisor")], program_folder)
    log = program_folder / "log" / "supervisor.log"

    first = _wait_until(lambda: _server_child(supervisor.pid, "FerrymailSvr"), 10)
    assert first, f"no server started; log:\n{_read(log)}"
    assert _wait_until(lambda: _serving(program_folder), START_TIMEOUT), "first server never came up"

    os.kill(first, signal.SIGKILL)
    second = _wait_until(
        lambda: (pid := _server_child(supervisor.pid, "FerrymailSvr")) and pid != first and pid, 10)
    assert second, f"server not restarted; log:\n{_read(log)}"
    assert _wait_until(lambda: "server killed by signal 9 (" in _read(log), 5), _read(log)
    assert _wait_until(lambda: _serving(program_folder), START_TIMEOUT), "restarted server never came up"

    supervisor.send_signal(signal.SIGTERM)
    assert supervisor.wait(timeout=15) == 0
    assert _wait_until(lambda: _gone(second), 1), "server outlived the supervisor"
    assert "supervisor stopping" in _read(log)


def test_backs_off_when_server_fails_at_once(bin_dir, tmp_path, program_folder, start_supervisor):
    starts = program_folder / "starts"
    server = tmp_path / "fails-at-once"
    server.write_text('#!/bin/sh\necho "$(date +%s.%N) $*" >> "$FERRYMAIL_HOME/starts"\nexit 33\n')
    server.chmod(0o755)
    supervisor = start_supervisor(
        [str(bin_dir / "ferrymail-supervisor"), "--server", str(server)], program_folder)
    log = program_folder / "log" / "supervisor.log"

    # Starts at about 0 s, 1 s and 3 s (waits of 1 s, then 2 s, then 4 s).
    time.sleep(4)
    lines = _read(starts).splitlines()
    assert 2 <= len(lines) <= 3, f"{len(lines)} starts in 4 s; log:\n{_read(log)}"
    assert all(line.split()[1:] == ["/s"] for line in lines), lines
    times = [float(line.split()[0]) for line in lines]
    gaps = [later - earlier for earlier, later in zip(times, times[1:])]
    assert gaps[0] >= 0.9, gaps
    if len(gaps) > 1:
        assert gaps[1] >= 1.5 * gaps[0], gaps
    assert f"server exited with status 33: {EXIT_33_MEANING}" in _read(log)

    # The supervisor is now in its 4 s wait; a stop request must cut it short.
    stop_sent = time.monotonic()
    supervisor.send_signal(signal.SIGTERM)
    assert supervisor.wait(timeout=15) == 0
    assert time.monotonic() - stop_sent < 2
    assert len(_read(starts).splitlines()) == len(lines)


def test_missing_server_ends_supervisor_with_status_1(bin_dir, tmp_path, program_folder,
                                                      start_supervisor):
    missing = tmp_path / "no-such-server"
    supervisor = start_supervisor(
        [str(bin_dir / "ferrymail-supervisor"), "--server", str(missing)], program_folder)
    assert supervisor.wait(timeout=10) == 1
    assert f"cannot run server {missing}" in _read(program_folder / "log" / "supervisor.log")


def test_unknown_option_is_a_usage_error(bin_dir):
    result = subprocess.run([str(bin_dir / "ferrymail-supervisor"), "--once"],
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == 2
    assert "usage: ferrymail-supervisor" in result.stderr
