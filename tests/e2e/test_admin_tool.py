"""ferrymail-admin against the program folder of a running server, as the README shows a
newcomer: add a domain and accounts, and find them on disk."""

import os
import stat
import subprocess


def admin(bin_dir, home, *words, stdin=None):
    return subprocess.run([str(bin_dir / "ferrymail-admin"), "--home", str(home), *words],
                          input=stdin, capture_output=True, text=True, timeout=30)


def test_newcomer_adds_a_domain_and_a_user(bin_dir, server):
    home = server.home
    assert admin(bin_dir, home, "domain", "add", "example.test").returncode == 0
    added = admin(bin_dir, home, "user", "add", "alice@example.test", "--password-stdin", "--first", "Alice",
                  stdin="Wonder1and\n")
    assert added.returncode == 0, added.stderr
    assert "Wonder1and" not in added.stdout + added.stderr

    domain_dir = home / "data" / "example.test"
    account_dir = domain_dir / "user" / "alice"
    assert (domain_dir / "domain.dat").stat().st_size == 160
    assert (account_dir / "user.dat").stat().st_size == 188
    assert b"Wonder1and" not in (account_dir / "user.dat").read_bytes()
    assert stat.S_IMODE(account_dir.stat().st_mode) == 0o700
    assert stat.S_IMODE((home / "conf" / "password.key").stat().st_mode) == 0o600

    listed = admin(bin_dir, home, "user", "list", "example.test")
    assert listed.stdout == "alice@example.test\n"
    shown = admin(bin_dir, home, "user", "show", "alice@example.test")
    assert "first name: Alice" in shown.stdout
    assert server.proc.poll() is None


def test_mistakes_exit_non_zero_with_a_message(bin_dir, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    weak = admin(bin_dir, home, "user", "add", "bob@nowhere.test", "--password", "x")
    assert weak.returncode == 1 and "no domain" in weak.stderr
    usage = admin(bin_dir, home, "domain")
    assert usage.returncode == 2 and "unknown command" in usage.stderr
    helped = admin(bin_dir, home, "user", "add", "--help")
    assert helped.returncode == 0 and "--password-stdin" in helped.stdout
    assert not (home / "data").exists() or not any((home / "data").iterdir())
