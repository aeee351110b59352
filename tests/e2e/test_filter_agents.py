"""Filter agents from conf/filters.txt end to end: the sample agent refuses connections
from the address it is given and sees every processed message; unusable lines load
nothing and the journal says why; an agent that crashes the server loses no accepted mail."""

import pathlib
import smtplib
import socket
import time

from conftest import START_TIMEOUT, connect_control, wait_for
from smtp_support import PASSWORD, USER, admin, configure, start_server
from test_delivery import inbox_of, wait_for_files
from test_supervisor import _read, _server_child, start_supervisor  # noqa: F401 (fixture)


def lib_dir(bin_dir):
    return pathlib.Path(bin_dir).parent / "lib"


def write_filters(program_folder, text):
    (program_folder / "conf").mkdir(parents=True, exist_ok=True)
    (program_folder / "conf" / "filters.txt").write_text(text)


def system_errors(program_folder):
    path = program_folder / "log" / "temp.log"
    text = path.read_text(errors="replace") if path.exists() else ""
    return [line[2:] for line in text.splitlines() if line.startswith("9|")]


def wait_system_error(program_folder, needle, timeout=15):
    wait_for(lambda: any(needle in line for line in system_errors(program_folder)), timeout,
             f"a system-error line holding {needle!r}")


def connect_from(source, port):
    """A connection to the SMTP listener from the loopback address `source`; the greeting
    it reads, or b"" when the server closed it at once."""
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as client:
        try:
            return client.recv(512)
        except ConnectionResetError:
            return b""


def test_sample_agent_refuses_its_address_and_sees_every_message(server_factory, program_folder, tmp_path,
                                                                 bin_dir):
    write_filters(program_folder, f"; the sample agent\nsample <{lib_dir(bin_dir)}/sample_agent.so>\n")
    (program_folder / "conf" / "sample-agent.txt").write_text("127.0.0.2\n")
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=False,
                          env={"FERRYMAIL_JOURNAL_FLUSH_MS": "200"})
    assert 'filter agent "sample" loaded from' in server.events()
    port = server.ports["smtp"]

    assert connect_from("127.0.0.2", port) == b""
    assert connect_from("127.0.0.3", port).startswith(b"220")
    wait_system_error(program_folder, f"filter agent sample: refused 127.0.0.2 on smtpd port {port}")
    wait_system_error(program_folder, "IP:127.0.0.2 is refused due to too many connections/filter refused")
    assert not any("127.0.0.3" in line for line in system_errors(program_folder))

    with smtplib.SMTP("127.0.0.1", port, timeout=10) as client:
        for n in range(3):
            client.sendmail("someone@example.org", [USER], f"Subject: seen {n}\r\n\r\n" + "hello\r\n" * 20)
    wait_for_files(inbox_of(program_folder, USER), 3)
    seen = (program_folder / "log" / "sample-agent.log").read_text().splitlines()
    assert len(seen) == 3, seen
    for line in seen:
        queue_file, sender, recipients = line.split("\t")
        assert queue_file.startswith(str(program_folder)) and queue_file.endswith(".out")
        assert (sender, recipients) == ("someone@example.org", USER)


def test_unusable_lines_load_nothing_and_say_why(server_factory, program_folder, bin_dir):
    lib = lib_dir(bin_dir)
    write_filters(program_folder, "\n".join([
        "no path here",
        f"missing <{lib}/no-such-agent.so>",
        f"noproc <{lib}/test_agent_no_proc.so>",
        f"old <{lib}/test_agent_version2.so>",
        "hosted <x> 1;0;text",
        "hosted <x> 1;0x22;text",  # no Siftworker.dll in the program folder
        f"good <{lib}/test_agent_a.so>",
    ]) + "\n")
    server = server_factory()
    server.env["FERRYMAIL_JOURNAL_FLUSH_MS"] = "200"
    server.start()
    for needle in ['"no path here" (filters.txt line 1) not loaded: no <library path>',
                   f'"missing" (filters.txt line 2) not loaded: can\'t load {lib}/no-such-agent.so',
                   '"noproc" (filters.txt line 3) not loaded: ',
                   '"old" (filters.txt line 4) not loaded: built for filter interface version 2',
                   '"hosted" (filters.txt line 5) not loaded: hosted agent with mask 0',
                   '"hosted" (filters.txt line 6) not loaded: can\'t load the agent host']:
        wait_system_error(program_folder, needle)
    events = server.events()
    assert 'filter agent "good" loaded' in events
    assert events.count("filter agent") == 1
    server.wait_listening("smtp")


def test_agent_crash_restarts_the_server_and_loses_no_accepted_message(bin_dir, program_folder, ports, tmp_path,
                                                                        start_supervisor, monkeypatch):
    calls = tmp_path / "calls.log"
    monkeypatch.setenv("FM_TEST_AGENT_LOG", str(calls))
    write_filters(program_folder, f"crashy <{lib_dir(bin_dir)}/test_agent_a.so>\n")
    configure(program_folder, system__dnsserver="127.0.0.1:9")
    (program_folder / "crash-agent-once").write_text("")
    supervisor = start_supervisor([str(bin_dir / "ferrymail-supervisor")], program_folder)
    log = program_folder / "log" / "supervisor.log"

    def serving():
        try:
            connect_control(program_folder).close()
            return True
        except OSError:
            return False
    wait_for(serving, START_TIMEOUT, "the server under the supervisor")
    first = _server_child(supervisor.pid, "FerrymailSvr")
    admin(bin_dir, program_folder, "domain", "add", "example.test")
    admin(bin_dir, program_folder, "user", "add", USER, "--password-stdin", stdin=PASSWORD + "\n")

    # Accepted (250) before the agent crashes the server while it is being processed.
    # The session is closed without QUIT: the server may already be gone by then.
    client = smtplib.SMTP("127.0.0.1", ports["smtp"], timeout=10)
    assert client.sendmail("someone@example.org", [USER], "Subject: survives\r\n\r\n" + "still here\r\n" * 20) == {}
    client.close()

    # SIGSEGV, or under AddressSanitizer its report and an abort.
    wait_for(lambda: "server killed by signal" in _read(log), 20, "the supervisor to see the crash")
    wait_for(lambda: (pid := _server_child(supervisor.pid, "FerrymailSvr")) and pid != first, 20,
             "the restarted server")
    stored = wait_for_files(inbox_of(program_folder, USER), 1, timeout=30)
    time.sleep(0.5)
    assert len(wait_for_files(inbox_of(program_folder, USER), 1)) == 1
    assert b"still here" in stored[0].read_bytes()
    # The agent saw the message twice: before the crash and after the restart.
    assert calls.read_text().count(f"a 16 {USER}\n") == 2
    assert not (program_folder / "crash-agent-once").exists()

