"""The SQL event hooks through the real server, against a SQLite file and a throw-away
PostgreSQL cluster: hostile values land verbatim, and a database that is down when the
server starts gets every event once it comes back, in order."""

import base64
import hashlib
import imaplib
import pathlib
import poplib
import smtplib
import time

import pytest

from conftest import wait_for
from db_peers import PostgresCluster, SqliteDb
from rocd_client import RocdClient, number, text
from smtp_support import PASSWORD, USER, Dialogue, admin, configure, no_check, start_server

HOSTILE = "o'brien\\x;'); DROP TABLE ev; --@example.test"
TABLE = "CREATE TABLE ev(kind VARCHAR(20), email VARCHAR(200), ip VARCHAR(45), service VARCHAR(10), note VARCHAR(300))"
LISTS = {
    "userlogin": "INSERT INTO ev VALUES('ok', '{$dbvar_email}', '{$dbvar_ipaddr}', '{$dbvar_conntype}', "
                 "'user {$dbvar_user} at {$dbvar_domain}');",
    "userloginerror": "INSERT INTO ev VALUES('bad', '{$dbvar_email}', '{$dbvar_ipaddr}', '{$dbvar_conntype}', "
                      "'user {$dbvar_user} at {$dbvar_domain}') ;; ",
    "tcpconn": "INSERT INTO ev VALUES('conn', '{$dbvar_email}', '{$dbvar_ipaddr}', '{$dbvar_conntype}', "
               "{$dbvar_size})",
}


def hook_settings(connection_string):
    settings = {"dbconnector__conn": connection_string}
    for event in LISTS:
        settings[f"dbconnector__{event}__enabled"] = 1
    return settings


def write_lists(folder):
    for event, text in LISTS.items():
        (pathlib.Path(folder) / "conf" / f"_dbconnector_{event}_sql.txt").write_text(text)


def raise_events(server):
    talk = Dialogue(server.ports["smtp"])
    talk.reply()
    talk.ask("EHLO client.test")
    talk.ask(f"AUTH LOGIN {base64.b64encode(HOSTILE.encode()).decode()}")
    assert talk.ask(base64.b64encode(b"wrong").decode()) == b"500 failed authentication\r\n"
    talk.ask("QUIT")
    talk.close()
    with smtplib.SMTP("127.0.0.1", server.ports["smtp"], timeout=10) as client:
        client.starttls(context=no_check())
        client.login(USER, PASSWORD)


def expected_rows():
    return [
        ("bad", HOSTILE, "127.0.0.1", "smtp", "user o'brien\\x;'); DROP TABLE ev; -- at example.test"),
        ("conn", "", "127.0.0.1", "smtp"),
        ("ok", USER, "127.0.0.1", "smtp", "user alice at example.test"),
        ("conn", USER, "127.0.0.1", "smtp"),
    ]


def check(db, timeout):
    # the probes that wait for the listeners are connections too, with nothing sent
    query = "SELECT kind, email, ip, service, note FROM ev WHERE kind <> 'conn' OR note <> '0'"
    wait_for(lambda: len(db.rows(query)) >= 4, timeout, "four event rows")
    rows = db.rows(query)
    assert len(rows) == 4
    for row, expected in zip(rows, expected_rows()):
        assert row[:len(expected)] == expected
    # the session sizes are numbers the session counted
    assert int(rows[1][4]) > 0 and int(rows[3][4]) > 0


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request, tmp_path):
    db = SqliteDb(tmp_path) if request.param == "sqlite" else PostgresCluster()
    yield db
    db.stop()


def test_events_land_with_values_bound(database, server_factory, program_folder, tmp_path, bin_dir):
    if isinstance(database, PostgresCluster):
        database.start()
    database.run(TABLE)
    write_lists(program_folder)
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True,
                          **hook_settings(database.connection_string))
    raise_events(server)
    check(database, 30)


def test_database_down_at_start_catches_up_in_order(server_factory, program_folder, tmp_path, bin_dir):
    cluster = PostgresCluster()
    try:
        write_lists(program_folder)
        server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True,
                              **hook_settings(cluster.connection_string))
        raise_events(server)
        cluster.start()
        cluster.run(TABLE)
        check(cluster, 60)  # the worker tries the connection again every 10 seconds
    finally:
        cluster.stop()


def test_mailbox_logins_report_successes_and_web_logins_refusals(server_factory, program_folder, tmp_path,
                                                                  bin_dir):
    """POP3 and IMAP4 report only their successful logins; an account's web login reports
    its refusals, and its success only when made from "0.0.0.0"."""
    db = SqliteDb(tmp_path)
    db.run(TABLE)
    write_lists(program_folder)
    # an account's number placeholder, unquoted, also for a name that is no account
    (pathlib.Path(program_folder) / "conf" / "_dbconnector_userloginerror_sql.txt").write_text(
        "INSERT INTO ev VALUES('bad', '{$dbvar_email}', '{$dbvar_ipaddr}', '{$dbvar_conntype}', {$dbvar_isenabled})")
    settings = hook_settings(db.connection_string)
    del settings["dbconnector__tcpconn__enabled"]
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True, **settings)
    for name in ("pop3", "imap", "rocd"):
        server.wait_listening(name)
    for password in ("wrong", PASSWORD):
        pop = poplib.POP3("127.0.0.1", server.ports["pop3"], timeout=10)
        pop.user(USER)
        try:
            pop.pass_(password)
        except poplib.error_proto:
            pass
        pop.quit()
    for password in ("wrong", PASSWORD):
        with imaplib.IMAP4("127.0.0.1", server.ports["imap"], timeout=10) as imap:
            try:
                imap.login(USER, password)
            except imaplib.IMAP4.error:
                pass
    with RocdClient.tcp(server.ports["rocd"]) as c:
        assert c.login(USER, "wrong")[0] != 0
    with RocdClient.tcp(server.ports["rocd"]) as c:
        assert c.login("nobody@example.test", "wrong")[0] != 0
    with RocdClient.tcp(server.ports["rocd"]) as c:
        assert c.login(USER, PASSWORD)[0] == 0
    with RocdClient.tcp(server.ports["rocd"]) as c:
        assert c.login(USER, PASSWORD, ip="0.0.0.0")[0] == 0
    expected = [("ok", USER, "127.0.0.1", "pop3"), ("ok", USER, "127.0.0.1", "imap4"),
                ("bad", USER, "127.0.0.1", "web", "1"), ("bad", "nobody@example.test", "127.0.0.1", "web", "0"),
                ("ok", USER, "0.0.0.0", "web")]
    query = "SELECT kind, email, ip, service, note FROM ev"
    wait_for(lambda: len(db.rows(query)) >= len(expected), 30, "the login events")
    time.sleep(1)  # nothing more comes
    rows = db.rows(query)
    assert len(rows) == len(expected)
    for row, want in zip(rows, expected):
        assert row[:len(want)] == want


MESSAGE_TABLE = "CREATE TABLE msg(kind VARCHAR(10), rcpt VARCHAR(200), subject VARCHAR(300), size INTEGER, " \
                "hash VARCHAR(40), path VARCHAR(500))"
HOSTILE_SUBJECT = "It's a \\back\\slash; DROP TABLE msg; --'"


def test_message_events_with_filters_and_the_save_action(database, server_factory, program_folder, tmp_path,
                                                         bin_dir):
    if isinstance(database, PostgresCluster):
        database.start()
    database.run(MESSAGE_TABLE)
    saved = tmp_path / "saved"
    lists = {
        "msgall": "INSERT INTO msg VALUES('all', '{$dbvar_rcpt}', '{$dbvar_subject:20}', {$dbvar_size}, '', '')",
        "msgarrive": "{$dbfilter_rcpt:alice@*}{$dbaction_savefolder:" + str(saved) + "/#YYYY/}"
                     "INSERT INTO msg VALUES('arrive', '{$dbvar_rcpt}', '{$dbvar_subject}', {$dbvar_size}, "
                     "'{$dbvar_messagehash}', '{$dbvar_fullpath}');"
                     "INSERT INTO msg VALUES('every', '{$dbvar_rcpt}', 'for {$dbvar_rcpt}', 0, '', '')",
    }
    for event, text in lists.items():
        (program_folder / "conf" / f"_dbconnector_{event}_sql.txt").write_text(text)
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=False,
                          system__dnsserver="127.0.0.1:9", dbconnector__conn=database.connection_string,
                          dbconnector__msgall__enabled=1, dbconnector__msgarrive__enabled=1)
    admin(bin_dir, server.home, "user", "add", "bob@example.test", "--password-stdin", stdin=PASSWORD + "\n")
    body = f"From: {USER}\r\nSubject: {HOSTILE_SUBJECT}\r\n\r\nHello.\r\n"
    with smtplib.SMTP("127.0.0.1", server.ports["smtp"], timeout=10) as client:
        client.sendmail(USER, [USER, "bob@example.test"], body.encode())
    wait_for(lambda: len(database.rows("SELECT kind FROM msg")) >= 5, 30, "five message event rows")
    rows = sorted(database.rows("SELECT kind, rcpt, subject, size, hash, path FROM msg"))
    assert [row[:3] for row in rows] == [
        ("all", USER, HOSTILE_SUBJECT[:20]), ("all", "bob@example.test", HOSTILE_SUBJECT[:20]),
        ("arrive", USER, HOSTILE_SUBJECT),
        ("every", USER, f"for {USER}"), ("every", "bob@example.test", "for bob@example.test")]
    arrive = rows[2]
    copy = pathlib.Path(arrive[5])
    assert copy.parent == saved / time.strftime("%Y") and copy.read_bytes().endswith(b"Hello.\r\n")
    assert int(arrive[3]) == copy.stat().st_size
    assert arrive[4] == hashlib.sha1(copy.read_bytes()).hexdigest()
    assert len(list(saved.rglob("*"))) == 2  # the year folder and one copy: bob was filtered out


ACCOUNT_LISTS = {
    "domainadd": "INSERT INTO acct VALUES('dadd', '{$dbvar_domain}', '', '', '{$dbvar_option}', '', "
                 "{$dbvar_flags}, {$dbvar_maxusers}, {$dbvar_isenabled})",
    "domainupd": "INSERT INTO acct VALUES('dupd', '{$dbvar_domain}', '', '{$dbvar_oldname}', '', '', 0, 0, 0)",
    "domaindel": "INSERT INTO acct VALUES('ddel', '{$dbvar_domain}', '', '', '', '', 0, 0, 0)",
    "useradd": "INSERT INTO acct VALUES('uadd', '{$dbvar_domain}', '{$dbvar_user}', '{$dbvar_email}', "
               "'{$dbvar_firstname}', '{$dbvar_plain_password}{$dbvar_md5password}', {$dbvar_flags}, "
               "{$dbvar_accesssmtp_enabled}, {$dbvar_isadmin})",
    "userupd": "INSERT INTO acct VALUES('uupd', '{$dbvar_domain}', '{$dbvar_user}', '{$dbvar_oldname}', "
               "'{$dbvar_firstname}', '', 0, 0, 0)",
    "userdel": "INSERT INTO acct VALUES('udel', '{$dbvar_domain}', '{$dbvar_user}', '', '', '', 0, 0, 0)",
}


def account_table(tmp_path, program_folder):
    db = SqliteDb(tmp_path)
    db.run("CREATE TABLE acct(kind VARCHAR(10), domain VARCHAR(100), name VARCHAR(100), old VARCHAR(100), "
           "first VARCHAR(100), pw VARCHAR(100), flags INTEGER, smtp INTEGER, admin INTEGER)")
    for event, statement in ACCOUNT_LISTS.items():
        (program_folder / "conf" / f"_dbconnector_{event}_sql.txt").write_text(statement)
    return db, {f"dbconnector__{event}__enabled": 1 for event in ACCOUNT_LISTS}


def test_domain_and_user_events_over_remote_operation(server_factory, program_folder, tmp_path, bin_dir):
    db, settings = account_table(tmp_path, program_folder)
    admin(bin_dir, program_folder, "system", "password", "--password-stdin", stdin="Adm1n-Secret\n")
    server = start_server(server_factory, program_folder, tmp_path, bin_dir, hold_delivery=True,
                          dbconnector__conn=db.connection_string, **settings)
    server.wait_listening("rocd")
    with RocdClient.tcp(server.ports["rocd"]) as c:
        assert c.login("system", "Adm1n-Secret")[0] == 0
        fields = number(1) + number(7) + number(0) + number(0) + number(0) + text("it's;\\") + number(0)
        assert c.request(15, text("shop.test") + fields).status == 0
        user = text("oneil") + text("Ann'e") + text("B") + number(1) + number(0) + number(0) + number(0) + number(0x9)
        assert c.request(29, text("shop.test") + user + text("Build3r-ok")).status == 0
        renamed = text("shop.test") + text("oneil") + text("ann") + text("Ann") + text("B") + number(1) + \
            number(0) + number(0) + number(0) + number(0x9)
        assert c.request(31, renamed + text("")).status == 0
        assert c.request(33, text("shop.test") + text("ann")).status == 0
        assert c.request(17, text("shop.test") + text("store.test") + fields).status == 0
        assert c.request(19, text("store.test")).status == 0
    # the test account's domain and user were made with the admin tool, which raises their events too
    query = "SELECT kind, domain, name, old, first, pw, flags, smtp, admin FROM acct WHERE domain <> 'example.test'"
    wait_for(lambda: len(db.rows(query)) >= 6, 30, "six account events")
    assert db.rows(query) == [
        ("dadd", "shop.test", "", "", "it's;\\", "", str(0x40), "7", "1"),
        ("uadd", "shop.test", "oneil", "oneil@shop.test", "Ann'e", "", str(0x9 | 0x2000), "0", "1"),
        ("uupd", "shop.test", "ann", "oneil", "Ann", "", "0", "0", "0"),
        ("udel", "shop.test", "ann", "", "", "", "0", "0", "0"),
        ("dupd", "store.test", "", "shop.test", "", "", "0", "0", "0"),
        ("ddel", "store.test", "", "", "", "", "0", "0", "0"),
    ]


def test_domain_and_user_events_from_the_admin_tool(program_folder, tmp_path, bin_dir):
    db, settings = account_table(tmp_path, program_folder)
    configure(program_folder, dbconnector__conn=db.connection_string, **settings)
    admin(bin_dir, program_folder, "domain", "add", "shop.test", "--max-users", "7")
    admin(bin_dir, program_folder, "user", "add", "oneil@shop.test", "--first", "Ann'e", "--password-stdin",
          stdin="Build3r-ok\n")
    admin(bin_dir, program_folder, "user", "disable", "oneil@shop.test")
    admin(bin_dir, program_folder, "user", "remove", "oneil@shop.test")
    admin(bin_dir, program_folder, "domain", "alias", "store.test", "shop.test")
    admin(bin_dir, program_folder, "domain", "remove", "store.test")
    # the tool waits for its events, so they are there when it has ended
    assert [row[:5] for row in db.rows("SELECT kind, domain, name, old, first FROM acct")] == [
        ("dadd", "shop.test", "", "", ""),
        ("uadd", "shop.test", "oneil", "oneil@shop.test", "Ann'e"),
        ("uupd", "shop.test", "oneil", "oneil", "Ann'e"),
        ("udel", "shop.test", "oneil", "", ""),
        ("dadd", "store.test", "", "", "shop.test"),
        ("ddel", "store.test", "", "", ""),
    ]
