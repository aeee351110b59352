"""The message archive through the real server, against a SQLite file and a throw-away
PostgreSQL cluster built with the schema docs/archive.md ships: one row per message and one
owner row per party, a search by every recipient, the "*SPAM*" identity rule, hostile
values stored verbatim, and the retention rules."""

import pathlib
import re
import smtplib
import subprocess

import pytest

from conftest import wait_for
from db_peers import PostgresCluster, SqliteDb
from smtp_support import PASSWORD, USER, admin, start_server

REPO = pathlib.Path(__file__).resolve().parents[2]
RECIPIENTS = ["bob@example.test", "carol@example.test", "dave@example.test"]
HOSTILE_SUBJECT = "It's a \\back\\slash; DROP TABLE fms_archive; --'"
HOSTILE_SENDER = "o'brien\\x@example.test"


def schema(kind):
    text = (REPO / "docs" / "archive.md").read_text()
    return re.search(rf"<!-- schema:{kind} -->\s*```sql\n(.*?)```", text, re.S).group(1)


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request, tmp_path):
    if request.param == "sqlite":
        db = SqliteDb(tmp_path)
    else:
        db = PostgresCluster()
        db.start()
    db.kind = request.param
    db.run(schema(request.param))
    yield db
    db.stop()


def archive_server(server_factory, program_folder, tmp_path, bin_dir, db, **settings):
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=False,
                          system__dnsserver="127.0.0.1:9", archive__enabled=1,
                          archive__connstr=db.connection_string, **settings)
    for address in RECIPIENTS:
        admin(bin_dir, server.home, "user", "add", address, "--password-stdin", stdin=PASSWORD + "\n")
    return server


def message(subject, extra=""):
    return (f"From: Alice <{USER}>\r\nTo: {', '.join(RECIPIENTS)}\r\nSubject: {subject}\r\n"
            f"Message-ID: <archive-1@example.test>\r\n{extra}\r\nHello archive.\r\n")


def send(server, text, sender=USER):
    with smtplib.SMTP("127.0.0.1", server.ports["smtp"], timeout=10) as client:
        client.sendmail(sender, RECIPIENTS, text.encode())


def search(bin_dir, server, *words):
    done = admin(bin_dir, server.home, "archive", "search", *words)
    return [line.split("\t") for line in done.stdout.splitlines()]


def test_one_row_for_three_recipients_found_by_each(database, server_factory, program_folder, tmp_path, bin_dir):
    server = archive_server(server_factory, program_folder, tmp_path, bin_dir, database)
    send(server, message(HOSTILE_SUBJECT), sender=HOSTILE_SENDER)
    wait_for(lambda: len(database.rows("SELECT mail_messageid FROM fms_archive")) == 1, 30, "the archive row")
    rows = database.rows("SELECT mail_subject, mail_sender, mail_haslocaldomain, is_spam, mail_size FROM fms_archive")
    assert rows == [(HOSTILE_SUBJECT, HOSTILE_SENDER, "1", "0", rows[0][4])]
    # the message went in as bytes, whole
    length = "length" if database.kind == "sqlite" else "octet_length"
    assert len(database.rows(f"SELECT mail_size FROM fms_archive WHERE {length}(mail_message) = mail_size")) == 1
    owners = sorted(database.rows("SELECT mail_user, mail_domain, is_localdomain FROM fms_archive_owner"))
    assert owners == sorted([("alice", "example.test", "1"), ("bob", "example.test", "1"),
                             ("carol", "example.test", "1"), ("dave", "example.test", "1"),
                             ("o'brien\\x", "example.test", "1")])
    wait_for(lambda: not list((server.home / "archivetemp").glob("*.eml")), 10, "archivetemp emptied")
    for address in RECIPIENTS:
        found = search(bin_dir, server, "--owner", address)
        assert len(found) == 1 and found[0][2] == HOSTILE_SUBJECT, (address, found)
    assert search(bin_dir, server, "--owner", "nobody@example.test") == []
    assert len(search(bin_dir, server, "--sender", HOSTILE_SENDER.upper(), "--subject", "back\\slash;")) == 1
    assert search(bin_dir, server, "--subject", "100%") == []
    assert len(search(bin_dir, server, "--since", "2000-01-01", "--until", "2999-12-31")) == 1
    assert search(bin_dir, server, "--until", "2000-01-01") == []


def test_spam_tagged_copy_keeps_the_identity(database, server_factory, program_folder, tmp_path, bin_dir):
    server = archive_server(server_factory, program_folder, tmp_path, bin_dir, database)
    send(server, message("Cheap pills"))
    wait_for(lambda: len(database.rows("SELECT mail_messageid FROM fms_archive")) == 1, 30, "the first row")
    # the same message again, as the spam stage leaves it: tagged subject, a mark, a trace line
    send(server, message("*SPAM*  Cheap pills", "Received: from relay.test by mx.test; Sun, 1 Jan 2026 00:00:00 "
                                                "+0000\r\nX-FMS-SPAM-MARK: 1\r\n"))
    wait_for(lambda: database.rows("SELECT is_spam FROM fms_archive") == [("1",)], 30, "the spam mark")
    assert len(database.rows("SELECT mail_messageid FROM fms_archive")) == 1
    assert search(bin_dir, server, "--owner", "bob@example.test")[0][4] == "spam"


def old(kind, days):
    return f"datetime('now', '-{days} days')" if kind == "sqlite" else f"now() - interval '{days} days'"


def test_retention_zero_does_nothing_and_minus_thirty_acts_as_thirty(database, server_factory, program_folder,
                                                                     tmp_path, bin_dir):
    for identity, domain, age in [("a" * 40, "example.test", 40), ("b" * 40, "example.test", 10),
                                  ("c" * 40, "keep.test", 400)]:
        database.run(f"INSERT INTO fms_archive (mail_messageid, mail_haslocaldomain, mail_datetime, mail_size) "
                     f"VALUES ('{identity}', 1, {old(database.kind, age)}, 1)")
        database.run(f"INSERT INTO fms_archive_owner (mail_messageid, mail_user, mail_domain, mail_datetime, "
                     f"is_localdomain) VALUES ('{identity}', 'bob', '{domain}', {old(database.kind, age)}, 1)")
    (program_folder / "conf" / "_archive_delete_history.txt").write_text("example.test:-30\r\nkeep.test:0\r\n")
    archive_server(server_factory, program_folder, tmp_path, bin_dir, database)
    wait_for(lambda: len(database.rows("SELECT mail_messageid FROM fms_archive")) == 2, 30, "the old row deleted")
    assert sorted(database.rows("SELECT mail_messageid FROM fms_archive")) == [("b" * 40,), ("c" * 40,)]
    assert sorted(database.rows("SELECT mail_messageid, mail_domain FROM fms_archive_owner")) == [
        ("b" * 40, "example.test"), ("c" * 40, "keep.test")]


def test_database_down_keeps_files_until_it_is_back(server_factory, program_folder, tmp_path, bin_dir):
    cluster = PostgresCluster()
    try:
        server = archive_server(server_factory, program_folder, tmp_path, bin_dir, cluster)
        send(server, message("Waiting"))
        wait_for(lambda: list((server.home / "archivetemp").glob("*.eml")), 30, "the pending file")
        cluster.start()
        cluster.run(schema("postgresql"))
        wait_for(lambda: len(cluster.rows("SELECT mail_messageid FROM fms_archive")) == 1, 60, "the row")
        assert len(cluster.rows("SELECT owner_id FROM fms_archive_owner")) == 4
    finally:
        cluster.stop()
