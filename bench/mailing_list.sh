#!/usr/bin/env bash
# List distribution on loopback: one message of 4 KB posted to a list of 10,000 members,
# half local accounts (l0..l4999@example.test) and half remote (r0..r4999@remote.test, at
# Postfix's smtp-sink on 127.0.0.2), timed from the "250" after DATA until the last copy is
# in its mailbox or at the sink, for each of these in one run:
#   ours-shared    build/bin/FerrymailSvr in a fresh program folder; list@example.test is a
#                  list (`ferrymail-admin list`) with a subject keyword and a footer that
#                  names nobody, so the message is decorated once and goes out in copies of
#                  50 recipients. remote.test is found through its MX record: system/dnsserver
#                  names a private unbound that answers "remote.test MX 10 mx.remote.test" and
#                  "mx.remote.test A 127.0.0.2"; smtpsend/delivery/port is the sink's port.
#   ours-personal  the same server and list with a footer naming {$subscriber}: every member
#                  gets a copy of their own (10,000 queue files).
#   postfix        a private Postfix (`postfix -c DIR`, nothing under /etc/postfix read or
#                  changed) expanding the alias "list@lists.test: :include:members" (local(8),
#                  the 10,000 addresses in a file), storing the local copies with virtual(8)
#                  into one Maildir per member (DIR/l<n>/new) and sending the remote ones with
#                  a transport map "remote.test smtp:[127.0.0.2]:PORT", no TLS. Postfix does
#                  not decorate, and never makes a copy per member.
# A local copy counts when its file appears in the member's Inbox (ours: .eml files of
# data/example.test/user/l<n>/mbx/Inbox, each synced before it is linked there) or Maildir
# new/ (virtual(8) syncs each file too); a remote copy when smtp-sink closes the file it
# dumps the transaction into (-d), counting its X-Rcpt-Args lines, so a copy lost or sent
# twice shows. The driver (bench/list_watch.py) uses inotify for both. The first post to
# each server creates the mailbox folders: it is run first, untimed (the "warm-up" row),
# then each target posts BENCH_LIST_RUNS times and the median is reported.
# Reported per run: the time, copies per second, the server's CPU time (user + system of
# the whole process tree: FerrymailSvr, or Postfix's master with all its children), its
# memory sampled every 0.1 s (summed RSS and PSS of the tree: Postfix runs many processes
# that share pages) and, for ours, the peak resident size (VmHWM, reset before each post
# through /proc/PID/clear_refs).
#
#   bench/mailing_list.sh                    (run as root; needs postfix, unbound, dnsutils, python3)
#   env: BENCH_LIST_LOCAL (5000), BENCH_LIST_REMOTE (5000), BENCH_LIST_RUNS (3),
#        BENCH_LIST_TARGETS ("ours postfix"), BENCH_LIST_KEEP (smtpsend/keepconnection for
#        ours; 1: connections reused, as Postfix does; the server's default is 0, a new
#        connection per recipient), BENCH_LIST_DEST_LIMIT (ours: deliveries to one domain at
#        once, the "*" line of _smtpsend_delivery_connection; unset: the server's 10),
#        FERRYMAIL_BIN_DIR (build/bin), FERRYMAIL_BENCH_DIR (/tmp)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"
bench_require /usr/sbin/smtp-sink /usr/sbin/postfix /usr/sbin/postalias /usr/sbin/unbound /usr/bin/dig
bench_binaries
locals="${BENCH_LIST_LOCAL:-5000}"
remotes="${BENCH_LIST_REMOTE:-5000}"
runs="${BENCH_LIST_RUNS:-3}"
targets="${BENCH_LIST_TARGETS:-ours postfix}"
keep="${BENCH_LIST_KEEP:-1}"
dest_limit="${BENCH_LIST_DEST_LIMIT:-}"
py=/usr/bin/python3
sink_ip=127.0.0.2
remote_domain=remote.test
size=4096
quiet=30   # seconds without a new copy that end a run as incomplete

bench_workdir mailing-list

# start_sink NAME: a fresh smtp-sink on $sink_ip:$sink_port dumping each transaction into
# $work/NAME.dump/.
start_sink() {
  sink_port=$(free_port); sink_dir="$work/$1.dump"
  mkdir -p "$sink_dir"; chown nobody "$sink_dir"
  /usr/sbin/smtp-sink -u nobody -m 1000 -d "$sink_dir/" "$sink_ip:$sink_port" 1024 > "$work/$1.sink" 2>&1 & sink_pid=$!
  for _ in $(seq 400); do (exec 3<>/dev/tcp/$sink_ip/"$sink_port") 2>/dev/null && break; sleep 0.05; done
}
stop_sink() { kill "$sink_pid"; wait "$sink_pid" 2>/dev/null || true; sink_pid=""; }

# post NAME PORT LIST LOCAL_DIRS SUFFIX ROOTS: one post, its JSON into $work/NAME.json.
post() {
  PYTHONPATH="$repo/bench" "$py" "$repo/bench/list_watch.py" run "$2" "$3" sender@outside.example "$4:$locals" "$5" \
    "$sink_dir" r "$remote_domain" "$remotes" "$6" "$1" "$size" "$quiet" > "$work/$1.json"
  show "$1"
}

show() {
  local j="$work/$1.json"
  "$py" - "$j" "$1" <<'EOF'
import json, sys
r, name = json.load(open(sys.argv[1])), sys.argv[2]
rate = r["copies"] / r["last_s"] if r["last_s"] > 0 else 0
print(f"{name:<18} {r['copies']:>6,} of {r['expected']:,} copies, last after {r['last_s']:6.2f} s = {rate:6,.0f} copies/s;"
      f" server CPU {r['server_cpu_s']:5.1f} s; memory peak: tree RSS {r['peak_rss_kb']/1024:.0f} MB,"
      f" PSS {r['peak_pss_kb']/1024:.0f} MB" + ("" if r["watched"] else " (warm-up: folders polled every 0.5 s)"))
last = lambda k: "-" if r[k] is None else f"{r[k]:.2f} s"
print(f"  last local copy after {last('last_local_s')}, last remote copy after {last('last_remote_s')}")
if r["server_cpu_by_name"]: print(f"  server CPU s by process: {r['server_cpu_by_name']}")
bad = {k: r[k] for k in ("local_missing", "local_doubled", "remote_missing", "remote_doubled", "remote_stray", "overflow") if r[k]}
if bad: print(f"  WARNING: {bad}")
EOF
}

# --- ours ----------------------------------------------------------------------------------
ours() {
  local home="$work/ferrymail" port i members hwm
  port=$(free_port)
  start_sink ours
  ferrymail_prepare "$bin" "$home" "$port"
  adm() { "$bin/ferrymail-admin" --home "$home" "$@" >/dev/null; }
  adm config set system/dnsserver "127.0.0.1:$dns_port"
  adm config set smtpsend/delivery/port "$sink_port"
  adm config set smtpsend/keepconnection "$keep"
  [ -z "$dest_limit" ] || adm config set _smtpsend_delivery_connection "*:$dest_limit"
  adm domain add example.test
  echo "creating $locals accounts and the list..."
  for i in $(seq 0 $((locals - 1))); do
    echo "Bench-pass$i" | "$bin/ferrymail-admin" --home "$home" user add "l$i@example.test" --password-stdin >/dev/null
  done
  adm list create list@example.test
  adm list set list@example.test subjectkeyword "[bench] "
  adm list set list@example.test textfooter '\n-- \nbench list footer'
  members=$( { seq -f 'l%g@example.test' 0 $((locals - 1)); seq -f "r%g@$remote_domain" 0 $((remotes - 1)); } )
  echo "$members" | xargs -n 2000 "$bin/ferrymail-admin" --home "$home" list add list@example.test >/dev/null
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2> "$work/ferrymail.err" & svr_pid=$!
  waitport "$port"
  local inbox="$home/data/example.test/user/l{n}/mbx/Inbox"
  post ours-warm-up "$port" list@example.test "$inbox" .eml "$svr_pid"
  for mode in shared personal; do
    [ "$mode" = shared ] || adm list set list@example.test textfooter '\n-- \nsent to {$subscriber}'
    for i in $(seq 1 "$runs"); do
      echo 5 > "/proc/$svr_pid/clear_refs"   # VmHWM starts again from the current size
      post "ours-$mode-$i" "$port" list@example.test "$inbox" .eml "$svr_pid"
      hwm=$(awk '/VmHWM/ {print $2}' "/proc/$svr_pid/status")
      echo "$hwm" > "$work/ours-$mode-$i.hwm"
      echo "  FerrymailSvr VmHWM $((hwm / 1024)) MB"
    done
  done
  sleep 1
  echo "  left in queue folders: $(for d in "$home"/queue* "$home"/delay "$home"/temp; do
       n=$(find "$d" -type f ! -name '.spare-*' | wc -l); [ "$n" = 0 ] || printf '%s=%s ' "${d##*/}" "$n"; done)"
  [ ! -s "$home/log/events.log" ] || { echo "  log/events.log:"; head -5 "$home/log/events.log" | sed 's/^/    /'; }
  [ ! -s "$work/ferrymail.err" ] || { echo "  stderr:"; head -5 "$work/ferrymail.err" | sed 's/^/    /'; }
  kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
  stop_sink
  rm -rf "$home" "$work"/ours.dump
}

# --- Postfix ------------------------------------------------------------------------------
postfix_alias() {
  local P="$work/pf" port master i
  port=$(free_port)
  start_sink postfix
  mkdir -p "$P/conf" "$P/queue" "$P/data" "$P/vmail"
  chown postfix "$P/data"; chown nobody:nogroup "$P/vmail"
  { seq -f 'l%g@example.test' 0 $((locals - 1)); seq -f "r%g@$remote_domain" 0 $((remotes - 1)); } > "$P/conf/members"
  chmod 644 "$P/conf/members"
  echo "list: :include:$P/conf/members" > "$P/conf/aliases"
  for i in $(seq 0 $((locals - 1))); do echo "l$i@example.test l$i/"; done > "$P/conf/vmailbox"
  echo "$remote_domain smtp:[$sink_ip]:$sink_port" > "$P/conf/transport"
  { postfix_private_cf "$P" | grep -vE "^(mydestination|alias_maps) ="
    cat <<EOF
mydestination = lists.test
alias_maps = hash:$P/conf/aliases
local_recipient_maps = \$alias_maps
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
virtual_mailbox_domains = example.test
virtual_mailbox_base = $P/vmail
virtual_mailbox_maps = texthash:$P/conf/vmailbox
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
transport_maps = texthash:$P/conf/transport
smtp_tls_security_level = none
EOF
  } > "$P/conf/main.cf"
  postalias -c "$P/conf" "hash:$P/conf/aliases"
  postfix_private_start "$P" "$port"
  master=$(tr -d ' ' < "$P/queue/pid/master.pid")
  post postfix-warm-up "$port" list@lists.test "$P/vmail/l{n}/new" "" "$master"
  for i in $(seq 1 "$runs"); do post "postfix-$i" "$port" list@lists.test "$P/vmail/l{n}/new" "" "$master"; done
  echo "  left in Postfix's queue: $(find "$P/queue/incoming" "$P/queue/active" "$P/queue/deferred" -type f | wc -l);" \
       "log warnings/errors: $(grep -cE 'warning|error|fatal' "$P/maillog" || true)"
  grep -hE 'warning|error|fatal' "$P/maillog" 2>/dev/null | sed -E 's/^.*\]: //; s/[0-9A-F]{10,}/ID/g' |
    sort | uniq -c | sort -rn | head -5 | sed 's/^/    /' || true
  postfix_private_stop
  stop_sink
  rm -rf "$P" "$work"/postfix.dump
}

echo "list distribution: one message of $size bytes to $locals local and $remotes remote members, $runs runs," \
     "ours with smtpsend/keepconnection $keep, deliveries to one domain at once ${dest_limit:-10}" \
     "($(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg))"
start_mx_dns "$work" "$remote_domain" "$sink_ip"
for target in $targets; do
  case "$target" in
    ours) ours ;;
    postfix) postfix_alias ;;
    *) echo "unknown target $target" >&2; exit 1 ;;
  esac
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- medians --------------------------------------------------------------------------------
"$py" - "$work" "$runs" <<'EOF'
import glob, json, os, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
def runs_of(prefix):
    out = []
    for i in range(1, runs + 1):
        try: r = json.load(open(os.path.join(work, f"{prefix}-{i}.json")))
        except (OSError, ValueError): continue
        try: r["hwm_kb"] = int(open(os.path.join(work, f"{prefix}-{i}.hwm")).read())
        except (OSError, ValueError): r["hwm_kb"] = None
        out.append(r)
    return out
cols = [(n, runs_of(n)) for n in ("ours-shared", "ours-personal", "postfix")]
cols = [(n, rs) for n, rs in cols if rs]
def med(rs, f):
    vals = [f(r) for r in rs if f(r) is not None]
    return statistics.median(vals) if vals else None
rows = [
    ("last copy after (s)", lambda r: r["last_s"], "{:.2f}"),
    ("last local copy after (s)", lambda r: r["last_local_s"], "{:.2f}"),
    ("last remote copy after (s)", lambda r: r["last_remote_s"], "{:.2f}"),
    ("copies/s, 250 -> last", lambda r: r["copies"] / r["last_s"] if r["last_s"] else None, "{:,.0f}"),
    ("server CPU (s)", lambda r: r["server_cpu_s"], "{:.1f}"),
    ("peak tree RSS (MB)", lambda r: r["peak_rss_kb"] / 1024, "{:.0f}"),
    ("peak tree PSS (MB)", lambda r: r["peak_pss_kb"] / 1024, "{:.0f}"),
    ("VmHWM (MB)", lambda r: r["hwm_kb"] / 1024 if r["hwm_kb"] else None, "{:.0f}"),
    ("copies lost or doubled", lambda r: r["local_missing"] + r["local_doubled"] + r["remote_missing"] + r["remote_doubled"], "{:.0f}"),
]
w = 26
print("\nmedians of %d runs" % runs)
print("".join([f"{'':{w}}"] + [f"{n:>16}" for n, _ in cols]))
for label, f, fmt in rows:
    print("".join([f"{label:{w}}"] + [f"{('-' if med(rs, f) is None else fmt.format(med(rs, f))):>16}" for _, rs in cols]))
EOF
