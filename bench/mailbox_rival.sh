#!/usr/bin/env bash
# Dovecot 2.3 doing what build/bin/bench_mail_store (bench/mail_store_bench.cpp) measures for our
# folders, with doveadm only (no daemon) and a private config: nothing under /etc/dovecot is read.
#   append   10,000 messages of 4 KB into INBOX by one `doveadm import` (one process, one
#            transaction) from a source Maildir read with an in-memory index.
#   open     a 100,000-message Maildir (~330 B messages written straight into cur/) with
#            `doveadm mailbox status messages`: cold (no dovecot.index*, no dovecot-uidlist)
#            and then warm (index present).
#   sort     `doveadm exec imap` (the imap binary, preauthenticated on stdin): SELECT + SORT
#            (SUBJECT) twice (first fills dovecot.index.cache, second reads it), then SELECT alone.
#   flags    1,000 UID STOREs on the 100k folder in one imap session (each renames a file).
# Durability: mail_fsync = optimized (the default) already fdatasyncs each saved message file
# and fsyncs the directory at commit; `always` also fsyncs every index/log write. We use
# `always`, the strictest setting, for every case, and also run the append with `optimized`.
# doveadm import commits all 10,000 messages in one transaction, while our benchmark makes
# each append durable on its own, so Dovecot's append figure is a batched best case.
# Mail is owned by nobody:nogroup (mail_uid/mail_gid); run as root.
#
#   bench/mailbox_rival.sh          (folders under $FERRYMAIL_BENCH_DIR, default /tmp)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
command -v doveadm >/dev/null || { echo "doveadm missing: install dovecot-core (scripts/setup.sh)" >&2; exit 1; }
py=/usr/bin/python3
work="$(mktemp -d "${FERRYMAIL_BENCH_DIR:-/tmp}/dovecot-rival.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/run" "$work/state" "$work/home/always" "$work/home/optimized" "$work/src"
conf="$work/dovecot.conf"
cat > "$conf" <<EOF
base_dir = $work/run
state_dir = $work/state
instance_name = dovecot-rival
log_path = $work/dovecot.log
mail_location = maildir:~/Maildir
mail_fsync = always
mail_uid = nobody
mail_gid = nogroup
EOF
# No auth daemon: without -u, doveadm takes the user from USER and HOME (no userdb lookup).
dv() { local user=$1; shift; USER=$user HOME="$work/home/$user" doveadm -c "$conf" "$@"; }
now() { date +%s%N; }
ms() { echo $(( ($2 - $1) / 1000000 )); }

# Maildir messages shaped like the benchmark's Message(n, body): N files into DIR/cur.
plant() {  # plant DIR COUNT BODY_BYTES
  "$py" - "$@" <<'EOF'
import os, sys
d, count, body = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for sub in ("cur", "new", "tmp"): os.makedirs(os.path.join(d, sub), exist_ok=True)
for n in range(count):
    text = (f'From: "Sender {n % 97}" <s{n % 97}@example.com>\nTo: rcpt@example.net\n'
            f'Subject: message number {(n * 7919) % 100000}\nDate: Mon, 7 Dec 2026 01:37:22 +0000\n\n'
            + "x" * body + "\n").encode()
    name = f"{1800000000 + n}.M{n}P1.bench,S={len(text)},W={len(text) + text.count(10)}:2,"
    with open(os.path.join(d, "cur", name), "wb") as f: f.write(text)
EOF
}

echo "dovecot $(dovecot --version)"

# 1. append
plant "$work/src/Maildir" 10000 $((4096 - 200))
chown -R nobody:nogroup "$work/home" "$work/src"
declare -A append_ms saved
for mode in always optimized; do   # the second for reference: Dovecot's default
  t0=$(now); dv $mode -o mail_fsync=$mode import "maildir:$work/src/Maildir:INDEX=MEMORY" "" mailbox INBOX; t1=$(now)
  append_ms[$mode]=$(ms "$t0" "$t1")
  saved[$mode]=$(dv $mode mailbox status messages INBOX | sed 's/.*=//')
done
rm -rf "$work/src"

# 2. open 100k
big="$work/home/big/Maildir"
plant "$big" 100000 200
chown -R nobody:nogroup "$work/home"
status() { local t0 t1; t0=$(now); dv big mailbox status messages INBOX > "$work/status.out"; t1=$(now); ms "$t0" "$t1"; }
open_ms=()
for round in 1 2; do
  rm -f "$big"/dovecot.index* "$big"/dovecot-uidlist "$big"/dovecot-keywords
  open_ms+=("$(status)" "$(status)")   # cold, then warm
done
count=$(sed 's/.*=//' "$work/status.out")

# 3. sort and 4. flags, through the imap binary in one session each
imap() { local t0 t1; t0=$(now); dv big exec imap > "$work/imap.out" 2>> "$work/imap.err"; t1=$(now); ms "$t0" "$t1"; }
sort1_ms=$(printf 'a SELECT INBOX\nb SORT (SUBJECT) UTF-8 ALL\nz LOGOUT\n' | imap)
sorted=$(grep '^\* SORT' "$work/imap.out" | wc -w)
sort1_srv=$(grep -o 'Sort completed ([^)]*)' "$work/imap.out" | sed 's/.*(//; s/ secs)//')
sort2_ms=$(printf 'a SELECT INBOX\nb SORT (SUBJECT) UTF-8 ALL\nz LOGOUT\n' | imap)
sort2_srv=$(grep -o 'Sort completed ([^)]*)' "$work/imap.out" | sed 's/.*(//; s/ secs)//')
select_ms=$(printf 'a SELECT INBOX\nz LOGOUT\n' | imap)
flags_ms=$(for i in $(seq 1000); do echo "s$i UID STORE $((i * 97)) FLAGS (\\Flagged)"; done |
  { echo 'a SELECT INBOX'; cat; echo 'z LOGOUT'; } | imap)
stored=$(grep -c '^s[0-9]* OK' "$work/imap.out" || true)

w=44
row() { printf "%-${w}s %9s ms  %s\n" "$@"; }
printf "\n%-${w}s %12s\n" "Dovecot $(dovecot --version | cut -d' ' -f1), mail_fsync=always" "wall time"
for mode in always optimized; do
  row "append 10,000 x 4 KB, one import, $mode" "${append_ms[$mode]}" \
    "($(( 10000000 / (append_ms[$mode] > 0 ? append_ms[$mode] : 1) )) msg/s, ${saved[$mode]} saved)"
done
row "open 100k cold (no index/uidlist), run 1" "${open_ms[0]}" "(messages=$count)"
row "open 100k warm (index present), run 1" "${open_ms[1]}"
row "open 100k cold (no index/uidlist), run 2" "${open_ms[2]}"
row "open 100k warm (index present), run 2" "${open_ms[3]}"
row "imap SELECT + SORT (SUBJECT), first" "$sort1_ms" "(sort itself: $sort1_srv s; $((sorted - 2)) UIDs)"
row "imap SELECT + SORT (SUBJECT), cached" "$sort2_ms" "(sort itself: $sort2_srv s)"
row "imap SELECT alone" "$select_ms"
row "imap SELECT + 1,000 UID STORE FLAGS" "$flags_ms" "($stored OK; ~$((flags_ms - select_ms)) us per STORE)"
