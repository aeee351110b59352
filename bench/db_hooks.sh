#!/usr/bin/env bash
# SMTP acceptance with every SQL event hook and the message archive on, against both off,
# in one run; then the archive's loading rate. Postfix's smtp-source sends N messages of
# 4 KB over 20 kept sessions to a local mailbox while delivery runs (the hooks and the
# archive are fed by delivery, so it must run). Three configurations of ours, each in a
# fresh program folder:
#   off         no hooks, no archive
#   sqlite      all 14 event hooks (one INSERT each) and the archive into one SQLite file
#   postgresql  the same into a throw-away PostgreSQL cluster (default durability: fsync on)
# Per configuration: reception rate (first connection to smtp-source's exit), server CPU
# per message (user + system of every thread), time until every message is in the Inbox,
# the time until the hooks' rows and the archive have caught up, and for PostgreSQL the
# CPU its own processes used while the mail was received.
# Every program folder stays until the end, each starts a block group of its own
# (bench_spread_folders), and each configuration starts after a sync and a pause: ext4
# without a journal steps over recently freed inodes when it makes a file in their group
# (for half a minute while their table is unwritten, seconds once written), so the files
# deleted before a run, or by the archive of the configuration before, would otherwise make
# it pay for them.
# The acceptance runs are repeated in rounds that alternate the order (off sqlite postgresql,
# then postgresql sqlite off, ...), since a run pays for what the one before left on the disk
# (ext4 without a journal walks past recently freed inodes for every new file, and a
# database catching up still writes); a configuration is compared with "off" of the same
# round, and the median of those ratios is reported, as for any paired A/B measurement.
# Archive loading: N message files with distinct identities are put into "archivetemp" of
# a stopped server; the figure is N divided by the time from the server's start until the
# folder is empty (start-up, well under a second, included).
# Everything (program folders, the SQLite file, the PostgreSQL cluster) lives on a fresh ext4
# file system made for the run (bench_fresh_ext4): on one that earlier runs used, the
# configurations' folders inherit what those runs deleted, a difference larger than the one
# measured (bench/RESULTS.md). DB_BENCH_FRESH_FS=0 runs in FERRYMAIL_BENCH_DIR instead.
#
#   bench/db_hooks.sh            (run as root; needs postfix's smtp-source, postgresql)
#   env: DB_BENCH_MESSAGES (5000), DB_BENCH_ARCHIVE (5000) (0 skips either part), DB_BENCH_SESSIONS (20),
#        DB_BENCH_CONFIGS ("off sqlite postgresql"), DB_BENCH_ROUNDS (3), DB_BENCH_FRESH_FS (1),
#        FERRYMAIL_BIN_DIR (build/bin), FERRYMAIL_BENCH_DIR (/tmp)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"
bench_require /usr/sbin/smtp-source
bench_binaries
count="${DB_BENCH_MESSAGES:-5000}"
archive_n="${DB_BENCH_ARCHIVE:-5000}"
sessions="${DB_BENCH_SESSIONS:-20}"
configs="${DB_BENCH_CONFIGS:-off sqlite postgresql}"
rounds="${DB_BENCH_ROUNDS:-3}"
py=/usr/bin/python3
rcpt=u@example.test
pgbin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"

outer="$(mktemp -d "${FERRYMAIL_BENCH_DIR:-/tmp}/db-hooks.XXXXXX")"
fresh=""
[ "${DB_BENCH_FRESH_FS:-1}" = 0 ] || fresh="$(bench_fresh_ext4 "$outer")"
work="${fresh:-$outer}/run"
mkdir -p "$work"
chmod 755 "$outer" "$work"
bench_spread_folders "$work"
svr_pid="" pg_up=""
cleanup() {
  [ -n "$svr_pid" ] && kill "$svr_pid" 2>/dev/null && wait "$svr_pid" 2>/dev/null || true
  [ -n "$pg_up" ] && runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg/data" -m immediate stop >/dev/null 2>&1 || true
  if [ -n "$fresh" ]; then bench_fresh_ext4_gone "$outer"; else rm -rf "$work"; fi
  rm -rf "$outer"
}
trap cleanup EXIT
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

schema() { "$py" - "$repo/docs/archive.md" "$1" <<'EOF'
import re, sys
print(re.search(r"<!-- schema:%s -->\s*```sql\n(.*?)```" % sys.argv[2], open(sys.argv[1]).read(), re.S).group(1))
EOF
}
EVENTS="domainadd domaindel domainupd useradd userdel userupd msgall msgarrive msgrelay msglocalerror msgrelayerror userlogin userloginerror tcpconn"
EV_TABLE="CREATE TABLE ev(kind VARCHAR(20), a VARCHAR(200), b VARCHAR(300), n BIGINT)"

# --- the databases -------------------------------------------------------------------------
pg_start() {
  [ -n "$pgbin" ] || { echo "postgresql missing" >&2; exit 1; }
  mkdir -p "$work/pg"; chown postgres "$work/pg"
  pg_port=$(free_port)
  runuser -u postgres -- "$pgbin/initdb" -D "$work/pg/data" -U postgres --auth-local=trust --auth-host=trust \
      -E UTF8 --no-locale >/dev/null
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w \
      -o "-p $pg_port -k $work/pg -c listen_addresses=127.0.0.1" start >/dev/null
  pg_up=1
  pg_sql postgres "CREATE DATABASE maildb" >/dev/null
}
# CPU time of the PostgreSQL server processes so far (ms); 0 without a cluster.
pg_cpu_ms() {
  [ -n "$pg_up" ] || { echo 0; return; }
  local master total=0 pid
  master=$(head -1 "$work/pg/data/postmaster.pid")
  for pid in $master $(ps -o pid= --ppid "$master"); do total=$((total + $(proc_cpu_ms "$pid" 2>/dev/null || echo 0))); done
  echo "$total"
}
pg_sql() { runuser -u postgres -- "$pgbin/psql" -h "$work/pg" -p "$pg_port" -d "$1" -qAt -v ON_ERROR_STOP=1 -c "$2"; }
# db_setup CONFIG: creates the tables, prints the connection string.
db_setup() {
  case "$1" in
    sqlite)
      rm -f "$work/bench.db"
      "$py" -c 'import sqlite3,sys; d=sqlite3.connect(sys.argv[1]); d.executescript(sys.argv[2]+";"+sys.argv[3])' \
          "$work/bench.db" "$EV_TABLE" "$(schema sqlite)"
      echo "Driver=SQLite3;Database=$work/bench.db" ;;
    postgresql)
      pg_sql maildb "SET client_min_messages = warning; DROP TABLE IF EXISTS ev, fms_archive, fms_archive_owner" >/dev/null
      pg_sql maildb "$EV_TABLE" >/dev/null
      pg_sql maildb "$(schema postgresql)" >/dev/null
      echo "Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=$pg_port;Database=maildb;Uid=postgres;Pwd=x;" ;;
  esac
}
# db_count CONFIG SQL: the single number a query returns.
db_count() {
  case "$1" in
    sqlite) "$py" -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1], timeout=60).execute(sys.argv[2]).fetchone()[0])' \
                "$work/bench.db" "$2" ;;
    postgresql) pg_sql maildb "$2" ;;
    *) echo 0 ;;
  esac
}

# --- ours ----------------------------------------------------------------------------------
# prepare CONFIG HOME: a configured program folder with the domain and the mailbox.
prepare() {
  local config=$1 home=$2 conn=""
  rm -rf "$home"; mkdir -p "$home"
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2> "$work/ferrymail.err" & svr_pid=$!
  for _ in $(seq 400); do [ -f "$home/conf/config.txt" ] && [ -e "$home/lock" ] && break; sleep 0.05; done
  sleep 0.3; kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
  adm() { "$bin/ferrymail-admin" --home "$home" "$@" >/dev/null; }
  port=$(free_port)
  adm config set smtpd/ipaddress 127.0.0.1
  adm config set smtpd/listenport "$port"
  adm config set smtpd/message/maxcount 100000
  adm config set smtpd/singleconnections 50
  adm config set smtpd/listenqueue 100
  for svc in smtpd/ssl pop3d pop3d/ssl imap4d imap4d/ssl rocd; do
    adm config set "$svc/ipaddress" 127.0.0.1
    adm config set "$svc/listenport" "$(free_port)"
  done
  if [ "$config" != off ]; then
    if [ "$config" = postgresql ] && [ -z "$pg_up" ]; then pg_start; fi
    conn=$(db_setup "$config")
    adm config set dbconnector/conn "$conn"
    adm config set archive/enabled 1
    adm config set archive/connstr "$conn"
    for event in $EVENTS; do
      adm config set "dbconnector/$event/enabled" 1
      case "$event" in
        msg*) echo "INSERT INTO ev VALUES('$event', '{\$dbvar_rcpt}', '{\$dbvar_subject}', {\$dbvar_size})" ;;
        tcpconn) echo "INSERT INTO ev VALUES('$event', '{\$dbvar_email}', '{\$dbvar_ipaddr}', {\$dbvar_size})" ;;
        *) echo "INSERT INTO ev VALUES('$event', '{\$dbvar_email}', '{\$dbvar_domain}', 0)" ;;
      esac > "$home/conf/_dbconnector_${event}_sql.txt"
    done
  fi
  adm domain add example.test
  echo "Bench-pass1" | "$bin/ferrymail-admin" --home "$home" user add "$rcpt" --password-stdin >/dev/null
}

declare -A rate cpu
accept_run() {
  local config=$1 round=$2 home="$work/home-$1-$2" t0 cpu0 pg0 pg_during inbox caught
  prepare "$config" "$home"
  sync; sleep 6
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2>> "$work/ferrymail.err" & svr_pid=$!
  waitport "$port"
  cpu0=$(proc_cpu_ms "$svr_pid")
  pg0=$(pg_cpu_ms)
  t0=$(now)
  /usr/sbin/smtp-source -s "$sessions" -m "$count" -l 4096 -d -f sender@outside.example -t "$rcpt" \
      -M client.outside.example "127.0.0.1:$port" > /dev/null 2> "$work/source.err" || true
  local took; took=$(since "$t0")
  rate[$config.$round]=$(awk -v n="$count" -v t="$took" 'BEGIN { printf "%.0f", n / t }')
  cpu[$config.$round]=$(awk -v a="$cpu0" -v b="$(proc_cpu_ms "$svr_pid")" -v n="$count" 'BEGIN { printf "%.3f", (b - a) / n }')
  pg_during=$(awk -v a="$pg0" -v b="$(pg_cpu_ms)" -v n="$count" 'BEGIN { printf "%.3f", (b - a) / n }')
  for _ in $(seq 1200); do [ "$(find "$home/data" -name '*.eml' -type f | wc -l)" -ge "$count" ] && break; sleep 0.1; done
  inbox=$(since "$t0")
  caught="-"
  if [ "$config" != off ]; then
    for _ in $(seq 3000); do
      [ "$(db_count "$config" "SELECT COUNT(*) FROM ev WHERE kind = 'msgarrive'")" -ge "$count" ] &&
        [ -z "$(find "$home/archivetemp" -name '*.eml' -print -quit)" ] && break
      sleep 0.2
    done
    caught=$(since "$t0")
  fi
  printf '%-11s round %s: reception %5s msg/s in %6.2f s, server CPU %s ms/msg; all in the Inbox after %6.2f s; hooks and archive caught up after %s s\n' \
    "$config" "$round" "${rate[$config.$round]}" "$took" "${cpu[$config.$round]}" "$inbox" "$caught"
  [ "$config" = postgresql ] && echo "            PostgreSQL's own CPU while mail was received: $pg_during ms/msg"
  [ "$config" = off ] || echo "            rows: ev $(db_count "$config" "SELECT COUNT(*) FROM ev"), fms_archive $(db_count "$config" "SELECT COUNT(*) FROM fms_archive"), fms_archive_owner $(db_count "$config" "SELECT COUNT(*) FROM fms_archive_owner")"
  [ -s "$work/source.err" ] && { echo "  smtp-source said:"; sort "$work/source.err" | uniq -c | head -3; }
  kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
}

archive_run() {
  local config=$1 home="$work/archive-$1" t0
  prepare "$config" "$home"
  "$py" - "$home/archivetemp" "$archive_n" <<'EOF'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
body = ("Hello archive. " * 16 + "\r\n") * 14  # about 3.5 KB of text
# and a last line of 0 to 996 bytes: real mail comes in every size, and a size that showed in
# a statement's text would cost the database a new statement per message
for i in range(n):
    with open(os.path.join(folder, f"0bench{i:08d}.eml"), "w", newline="") as f:
        f.write(f"X-Sender: sender@outside.example\r\nX-Rcpt-To: <u@example.test>, <v@example.test>\r\n"
                f"X-Originating-Sender: sender@outside.example\r\nFrom: Sender <sender@outside.example>\r\n"
                f"To: u@example.test, v@example.test\r\nSubject: archive bench {i}\r\n"
                f"Message-ID: <bench-{i}@outside.example>\r\nDate: Sun, 13 Dec 2026 20:00:00 +0000\r\n\r\n{body}" + "x" * (i % 997) + "\r\n")
EOF
  local pg0; pg0=$(pg_cpu_ms)
  t0=$(now)
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2>> "$work/ferrymail.err" & svr_pid=$!
  for _ in $(seq 6000); do [ -z "$(find "$home/archivetemp" -name '*.eml' -print -quit)" ] && break; sleep 0.1; done
  local took; took=$(since "$t0")
  printf '%-11s archive loading: %d messages in %6.2f s = %5.0f msg/s, server CPU %s ms/msg, PostgreSQL CPU %s ms/msg; rows fms_archive %s, fms_archive_owner %s\n' \
    "$config" "$archive_n" "$took" "$(awk -v n="$archive_n" -v t="$took" 'BEGIN { print n / t }')" \
    "$(awk -v b="$(proc_cpu_ms "$svr_pid")" -v n="$archive_n" 'BEGIN { printf "%.3f", b / n }')" \
    "$(awk -v a="$pg0" -v b="$(pg_cpu_ms)" -v n="$archive_n" 'BEGIN { printf "%.3f", (b - a) / n }')" \
    "$(db_count "$config" "SELECT COUNT(*) FROM fms_archive")" "$(db_count "$config" "SELECT COUNT(*) FROM fms_archive_owner")"
  kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
}

echo "db_hooks: $count messages of 4 KB, $sessions kept sessions, delivery on; $(nproc) CPUs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "$fresh" ]; then echo "folders on a fresh ext4 file system (journal on) at $fresh"
else echo "folders on $(df --output=fstype "$work" | tail -1) at $work"; fi
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
if [ "$count" != 0 ]; then
  order="$configs" reverse="$(echo "$configs" | tr ' ' '\n' | tac | tr '\n' ' ')"
  for round in $(seq "$rounds"); do
    for config in $order; do accept_run "$config" "$round"; done
    [ "$order" = "$configs" ] && order="$reverse" || order="$configs"
  done
  for config in $configs; do
    rates="" cpus=""
    for round in $(seq "$rounds"); do rates+="${rate[$config.$round]} "; cpus+="${cpu[$config.$round]} "; done
    rate[$config]=$(echo $rates | median); cpu[$config]=$(echo $cpus | median)
    printf '%-11s median of %s rounds: %5.0f msg/s, server CPU %s ms/msg (rates: %s)\n' "$config" "$rounds" \
      "${rate[$config]}" "${cpu[$config]}" "$rates"
  done
fi
[ "$archive_n" = 0 ] || for config in $configs; do [ "$config" = off ] || archive_run "$config"; done
for config in $configs; do
  [ "$config" = off ] || [ -z "${rate[off.1]:-}" ] || {
    ratios=""
    for round in $(seq "$rounds"); do
      ratios+="$(awk -v o="${rate[$config.$round]}" -v b="${rate[off.$round]}" 'BEGIN { printf "%.2f", o / b }') "
    done
    printf 'reception with hooks and archive on (%s) / off, per round: %s; median %.2f\n' "$config" "$ratios" \
      "$(echo $ratios | median)"
  }
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
