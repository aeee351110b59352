"""Databases for the event hooks and the archive: a SQLite file and a throw-away PostgreSQL
cluster on a free loopback port, both reached through unixODBC, read back with isql-free
Python (sqlite3, psql)."""

import os
import pathlib
import shutil
import sqlite3
import subprocess
import tempfile

import pytest

from conftest import free_port

PG_BIN = next(iter(sorted(pathlib.Path("/usr/lib/postgresql").glob("*/bin"))), None)


class SqliteDb:
    def __init__(self, folder):
        self.path = pathlib.Path(folder) / "events.db"
        self.connection_string = f"Driver=SQLite3;Database={self.path}"

    def run(self, sql):
        with sqlite3.connect(self.path) as db:
            db.executescript(sql)

    def rows(self, sql):
        with sqlite3.connect(self.path) as db:
            return [tuple(str(v) for v in row) for row in db.execute(sql)]

    def stop(self):
        pass


class PostgresCluster:
    """initdb + pg_ctl as the postgres user (PostgreSQL refuses to run as root)."""

    def __init__(self):
        if PG_BIN is None or not (PG_BIN / "initdb").exists():
            pytest.skip("PostgreSQL server binaries are not installed (package postgresql)")
        # Its own folder under /tmp: the postgres user must reach it, and pytest's folders
        # are private to the user running the tests.
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="fm-pg-"))
        os.chmod(self.folder, 0o755)
        self.port = free_port()
        self.as_postgres = ["runuser", "-u", "postgres", "--"] if os.getuid() == 0 else []
        if self.as_postgres:
            shutil.chown(self.folder, "postgres", "postgres")
        (self.folder / "pw").write_text("odbcpass\n")
        if self.as_postgres:
            shutil.chown(self.folder / "pw", "postgres")
        self._pg("initdb", "-D", str(self.folder / "data"), "-U", "postgres", f"--pwfile={self.folder / 'pw'}",
                 "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-locale")
        self.connection_string = (f"Driver=PostgreSQL Unicode;Server=127.0.0.1;Port={self.port};Database=maildb;"
                                  "Uid=postgres;Pwd=odbcpass;")
        self.running = False

    def _pg(self, tool, *args):
        done = subprocess.run([*self.as_postgres, str(PG_BIN / tool), *args], capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def start(self):
        self._pg("pg_ctl", "-D", str(self.folder / "data"), "-l", str(self.folder / "pg.log"), "-w", "-o",
                 f"-p {self.port} -k {self.folder} -c listen_addresses=127.0.0.1 -c fsync=off", "start")
        self.running = True
        self._psql("postgres", "CREATE DATABASE maildb")

    def _psql(self, database, sql):
        return self._pg("psql", "-h", str(self.folder), "-p", str(self.port), "-d", database, "-v",
                        "ON_ERROR_STOP=1", "-qAt", "-F", "\x1f", "-c", sql)

    def run(self, sql):
        self._psql("maildb", sql)

    def rows(self, sql):
        out = self._psql("maildb", sql)
        return [tuple(line.split("\x1f")) for line in out.splitlines() if line]

    def stop(self):
        if self.running:
            self._pg("pg_ctl", "-D", str(self.folder / "data"), "-m", "immediate", "stop")
            self.running = False
        shutil.rmtree(self.folder, ignore_errors=True)
