"""Journals survive a sudden end: the server reloads log/temp.log at start and rewrites it
on its flush interval (shortened here through FERRYMAIL_JOURNAL_FLUSH_MS)."""

from conftest import read_config, wait_for, write_config


def test_journals_are_restored_after_a_kill(server_factory, program_folder):
    settings = dict(read_config(program_folder)[1])
    # A network share that is not mounted makes the start write a system-error line.
    settings["storage/nsremotename"] = "//filer/mail"
    settings["storage/nslocalname"] = str(program_folder / "not-a-mount")
    write_config(program_folder, settings)
    log = program_folder / "log"
    log.mkdir(parents=True)
    (log / "temp.log").write_bytes(b"0|192.0.2.1\ta@example.org\tb@example.org\tseeded\tMon, 7 Dec 2026 01:37:22\r\n"
                                   b"garbage without a bar\r\n")

    server = server_factory()
    server.env["FERRYMAIL_JOURNAL_FLUSH_MS"] = "200"
    server.start()

    def temp_log():
        path = log / "temp.log"
        return path.read_bytes() if path.exists() else b""

    wait_for(lambda: b"storage manager" in temp_log(), 15, "the first flush")
    first = temp_log()
    assert b"0|192.0.2.1\ta@example.org\tb@example.org\tseeded\t" in first
    assert b"9|0x0000006b\tError with add networking resource in storage manager\t" in first
    assert b"garbage" not in first

    server.restart()
    wait_for(lambda: temp_log().count(b"storage manager") == 2, 15, "the flush after the restart")
    second = temp_log()
    assert second.count(b"seeded") == 1
    assert "Error with add networking resource in storage manager" in server.events()
