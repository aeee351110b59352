#!/usr/bin/env bash
# SMTP reception rate on loopback: Postfix's smtp-source sends N messages of 4 KB over 20
# concurrent sessions to each of these, one after the other in one run:
#   ours      build/bin/FerrymailSvr in a fresh program folder, recipient a local mailbox
#             (u@example.test). Messages are accepted into the queue folders and stay there
#             (smtpsend/delivery/stop holds delivery, so reception is measured alone, like
#             postfix-hold). Durability: every message file is fdatasync'd and its folder
#             synced before the "250" reply.
#   ours-deliver  the same with delivery running: each message is also stored in the Inbox
#             of u@example.test while reception goes on, as postfix-deliver does; a run
#             counts as done once every message is in the Inbox.
#   postfix   Postfix's own smtpd from a private `postfix -c DIR` configuration (nothing
#             under /etc/postfix is read or changed), queue on the same disk. Durability is
#             Postfix's default: cleanup fsyncs the queue file before smtpd replies "250".
#             Two variants:
#               postfix-deliver  the queue manager hands each message at once to virtual(8),
#                                which writes it to one Maildir (also fsync'd), in parallel
#                                with reception, as a live Postfix does;
#               postfix-hold     `smtpd_data_restrictions = check_client_access static:HOLD`
#                                parks every message in the hold queue, so only reception
#                                and queueing run, like ours.
#   sink      smtp-sink, which answers the protocol and stores nothing: the client's ceiling.
# Each target is measured with a new connection per message and, with smtp-source -d, with
# each session's connection kept for all its messages. The figure is messages per second of
# wall-clock time from the first connection to smtp-source's exit; afterwards the messages
# on disk are counted (ours: .eml files in the program folder; Postfix: hold queue or
# Maildir, waiting for delivery to finish).
# Then one big message (default 50 MB) is sent to ours with Python's smtplib; the script
# reports the time and the server's peak resident memory (VmHWM) before and after.
#
#   bench/smtp_accept.sh                      (run as root; needs postfix, python3)
#   env: SMTP_BENCH_MESSAGES (20000), SMTP_BENCH_SESSIONS (20), SMTP_BENCH_SIZE (4096),
#        SMTP_BENCH_BIG_MB (50, 0 skips), SMTP_BENCH_TARGETS ("ours ours-deliver
#        postfix-deliver postfix-hold sink"), SMTP_BENCH_MODES ("new keep"),
#        SMTP_BENCH_TRACE_MESSAGES (2000, 0 skips), SMTP_BENCH_SETTLE (61 s before each
#        target, see below), FERRYMAIL_BIN_DIR (build/bin),
#        FERRYMAIL_BENCH_DIR (/tmp)
# For ours, each run also reports the server's CPU time per message (user + system of
# every thread, from /proc), and after the runs one more keep-mode run of
# SMTP_BENCH_TRACE_MESSAGES messages is traced with `strace -c -f` for the system calls
# per message (strace slows the server down, so that run's rate is not reported).
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"
bench_require /usr/sbin/smtp-source /usr/sbin/smtp-sink /usr/sbin/postfix
bench_binaries
count="${SMTP_BENCH_MESSAGES:-20000}"
sessions="${SMTP_BENCH_SESSIONS:-20}"
size="${SMTP_BENCH_SIZE:-4096}"
big_mb="${SMTP_BENCH_BIG_MB:-50}"
targets="${SMTP_BENCH_TARGETS:-ours ours-deliver postfix-deliver postfix-hold sink}"
trace_n="${SMTP_BENCH_TRACE_MESSAGES:-2000}"
modes="${SMTP_BENCH_MODES:-new keep}"
settle="${SMTP_BENCH_SETTLE:-61}"
py=/usr/bin/python3
rcpt=u@example.test

bench_workdir smtp-accept

now() { date +%s.%N; }
results=()

# send N PORT MODE: smtp-source's run of N messages.
send() {
  local flags=""
  [ "$3" = keep ] && flags="-d"
  # shellcheck disable=SC2086
  /usr/sbin/smtp-source -s "$sessions" -m "$1" -l "$size" $flags -f sender@outside.example \
      -t "$rcpt" -M client.outside.example "127.0.0.1:$2" > "$work/source.out" 2> "$work/source.err" || true
}

# run_source NAME PORT MODE COUNTER [PID]: sends, prints and records the rate. COUNTER is a
# shell function printing how many messages are stored so far (the delta is reported);
# a run ends once smtp-source has exited and, for a counted target whose messages are
# stored after the "250" (ours-deliver), once all of them are stored. With PID, the
# server's CPU time per message is printed too.
run_source() {
  local name=$1 port=$2 mode=$3 counter=$4 pid=${5:-} before after t0 t1 errs rate stored cpu0=""
  before=$($counter)
  [ -n "$pid" ] && cpu0=$(proc_cpu_ms "$pid")
  t0=$(now)
  send "$count" "$port" "$mode"
  if [ "$name" = ours-deliver ]; then
    for _ in $(seq 600); do [ $(( $($counter) - before )) -ge "$count" ] && break; sleep 0.1; done
  fi
  t1=$(now)
  errs=$(grep -c . "$work/source.err" || true)
  [ "$errs" = 0 ] || { echo "  smtp-source said ($errs lines):" >&2; sort "$work/source.err" | uniq -c | head -5 >&2; }
  after=$($counter)
  stored=$((after - before))
  rate=$(awk -v n="$count" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }')
  printf '%-16s %-5s %6d msgs in %6.2f s = %6s msg/s   stored %6s   client errors %s\n' \
    "$name" "$mode" "$count" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$rate" "$stored" "$errs"
  [ "$counter" = no_count ] || [ "$stored" = "$count" ] || echo "  WARNING: $stored of $count messages stored"
  [ -z "$pid" ] || awk -v a="$cpu0" -v b="$(proc_cpu_ms "$pid")" -v n="$count" \
      'BEGIN { printf "  server CPU %.3f ms per message\n", (b - a) / n }'
  results+=("$name/$mode=$rate")
}
no_count() { echo 0; }

# --- ours ----------------------------------------------------------------------------------
# ours held|deliver
ours() {
  local variant=$1 name=ours home="$work/ferrymail" port adm
  mkdir -p "$home"
  port=$(free_port)
  # The first start creates conf/config.txt with the defaults and every folder.
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2> "$work/ferrymail.err" & svr_pid=$!
  for _ in $(seq 400); do [ -f "$home/conf/config.txt" ] && [ -e "$home/lock" ] && break; sleep 0.05; done
  sleep 0.3; kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
  adm() { "$bin/ferrymail-admin" --home "$home" "$@" >/dev/null; }
  adm config set smtpd/ipaddress 127.0.0.1
  adm config set smtpd/listenport "$port"
  adm config set smtpd/message/maxcount 100000           # one session may send them all
  adm config set smtpd/message/maxsize $(( (big_mb + 10) * 1024 ))  # KB, for the big message
  adm config set smtpd/singleconnections 50              # Postfix's per-client default
  # Postfix's master listens with a backlog of 100 (default_process_limit). Our default of 10
  # overflows when 20 clients connect at once: the dropped SYNs are resent after 1 s.
  adm config set smtpd/listenqueue 100
  if [ "$variant" = held ]; then
    adm config set smtpsend/delivery/stop 1               # reception alone
  else
    name=ours-deliver
  fi
  for svc in smtpd/ssl pop3d pop3d/ssl imap4d imap4d/ssl rocd; do
    adm config set "$svc/ipaddress" 127.0.0.1
    adm config set "$svc/listenport" "$(free_port)"
  done
  adm domain add example.test
  echo "Bench-pass1" | "$bin/ferrymail-admin" --home "$home" user add "$rcpt" --password-stdin >/dev/null
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2>> "$work/ferrymail.err" & svr_pid=$!
  waitport "$port"
  if [ "$variant" = held ]; then
    ours_count() { find "$home" -name '*.eml' -type f | wc -l; }
  else
    ours_count() { find "$home/data" -name '*.eml' -type f | wc -l; }
  fi
  for mode in $modes; do run_source "$name" "$port" "$mode" ours_count "$svr_pid"; done
  if [ "$trace_n" -gt 0 ]; then
    local before; before=$(ours_count)
    traced() {
      send "$trace_n" "$port" keep
      for _ in $(seq 3000); do [ $(( $(ours_count) - before )) -ge "$trace_n" ] && break; sleep 0.02; done
    }
    echo "  $name $(syscalls_per_message "$svr_pid" "$trace_n" traced)"
  fi
  echo "  ours: .eml files per folder: $(find "$home" -name '*.eml' -type f -printf '%h\n' | sed "s|$home/||" \
        | awk -F/ '{print $1}' | sort | uniq -c | awk '{printf "%s=%s ", $2, $1}')"
  if [ "$big_mb" -gt 0 ] && [ "$variant" = held ]; then
    local hwm0 hwm1 rss1
    hwm0=$(awk '/VmHWM/ {print $2}' "/proc/$svr_pid/status")
    "$py" - "$port" "$big_mb" "$rcpt" <<'EOF'
import base64, os, smtplib, sys, time
port, mb, rcpt = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
# A MIME message with one base64 attachment (a message without MIME-Version over 4 MB is
# refused as old-style uuencode).
raw = os.urandom(mb * 1024 * 1024 * 57 // 78)  # 57 bytes -> a 76-character line + CR LF
att = base64.encodebytes(raw).replace(b"\n", b"\r\n")
body = (b"From: sender@outside.example\r\nTo: " + rcpt.encode() + b"\r\nSubject: big\r\n"
        b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        b"--b1\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n"
        b"--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
        b"Content-Disposition: attachment; filename=\"big.bin\"\r\n\r\n" + att + b"--b1--\r\n")
t0 = time.monotonic()
with smtplib.SMTP("127.0.0.1", port, timeout=600) as s:
    s.ehlo("client.outside.example")
    s.sendmail("sender@outside.example", [rcpt], body)
t1 = time.monotonic()
print(f"big message: {len(body)/1e6:.1f} MB accepted in {t1 - t0:.2f} s ({len(body)/1e6/(t1 - t0):.0f} MB/s)")
EOF
    hwm1=$(awk '/VmHWM/ {print $2}' "/proc/$svr_pid/status")
    rss1=$(awk '/VmRSS/ {print $2}' "/proc/$svr_pid/status")
    echo "  server VmHWM before ${hwm0} kB, after ${hwm1} kB (VmRSS now ${rss1} kB)"
    echo "  largest .eml: $(find "$home" -name '*.eml' -type f -size +1M -printf '%s bytes in %h\n' | sed "s|$home/||")"
  fi
  kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
  if [ -s "$work/ferrymail.err" ]; then echo "  ours stderr:"; head -5 "$work/ferrymail.err"; fi
  rm -rf "$home"
}

# --- postfix -------------------------------------------------------------------------------
postfix_run() {
  local variant=$1 P="$work/pf-$1" port extra=""
  port=$(free_port)
  mkdir -p "$P/conf" "$P/queue" "$P/data" "$P/vmail"
  chown postfix "$P/data"; chown nobody:nogroup "$P/vmail"
  [ "$variant" = hold ] && extra="smtpd_data_restrictions = check_client_access static:HOLD"
  cat > "$P/conf/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $P/queue
data_directory = $P/data
mail_owner = postfix
myhostname = peer.example.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
maillog_file_prefixes = $P
maillog_file = $P/maillog
alias_maps =
alias_database =
virtual_mailbox_domains = example.test
virtual_mailbox_base = $P/vmail
virtual_mailbox_maps = static:example.test/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
$extra
EOF
  postfix_private_start "$P" "$port"
  pf_count() { find "$P/queue/hold" -type f | wc -l; }
  for mode in $modes; do
    if [ "$variant" = hold ]; then
      run_source "postfix-hold" "$port" "$mode" pf_count
    else
      local t0 t1 left
      maildir_count() { find "$P/vmail" -path '*/new/*' -type f | wc -l; }
      local before; before=$(maildir_count)
      run_source "postfix-deliver" "$port" "$mode" no_count
      t0=$(now)
      for _ in $(seq 1200); do [ $(( $(maildir_count) - before )) -ge "$count" ] && break; sleep 0.05; done
      t1=$(now)
      left=$(find "$P/queue/incoming" "$P/queue/active" "$P/queue/deferred" -type f | wc -l)
      echo "  in the Maildir: $(( $(maildir_count) - before )), $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s after the last was accepted; still queued: $left"
    fi
  done
  grep -cE 'warning|error|fatal|reject' "$P/maillog" | sed 's/^/  postfix log warnings\/errors\/rejects: /' || true
  postfix_private_stop
  sleep 0.5
  rm -rf "$P"
}

# --- smtp-sink -----------------------------------------------------------------------------
sink() {
  local port; port=$(free_port)
  /usr/sbin/smtp-sink -u nobody "127.0.0.1:$port" 256 & sink_pid=$!
  waitport "$port"
  for mode in $modes; do run_source sink "$port" "$mode" no_count; done
  kill "$sink_pid"; wait "$sink_pid" 2>/dev/null || true; sink_pid=""
}

echo "smtp-source: $count messages of $size bytes, $sessions sessions, 127.0.0.1 ($(nproc) CPUs)"
echo "modes: new = a connection per message, keep = smtp-source -d (one connection per session)"
for target in $targets; do
  # ext4 without a journal (this machine's root file system) hands out no inode freed in
  # the last 60 s (300 s while its inode table block is unwritten): every new file walks
  # past each such inode of its block group. A target started right after another deleted
  # its tens of thousands of files (the previous program folder, a Postfix queue) would pay
  # for that, so each target starts after a sync and SMTP_BENCH_SETTLE seconds (61).
  # Within a target nothing is deleted between its runs but what the target deletes itself.
  sync; sleep "$settle"
  case "$target" in
    ours) ours held ;;
    ours-deliver) ours deliver ;;
    postfix-deliver) postfix_run deliver ;;
    postfix-hold) postfix_run hold ;;
    sink) sink ;;
    *) echo "unknown target $target" >&2; exit 1 ;;
  esac
done
echo "summary (msg/s): ${results[*]}"
for mode in $modes; do
  o="" od="" d="" h="" k=""
  for r in "${results[@]}"; do
    case "$r" in ours/$mode=*) o=${r#*=} ;; ours-deliver/$mode=*) od=${r#*=} ;; postfix-deliver/$mode=*) d=${r#*=} ;;
                 postfix-hold/$mode=*) h=${r#*=} ;; sink/$mode=*) k=${r#*=} ;; esac
  done
  [ -n "$od" ] && [ -n "$d" ] && awk -v o="$od" -v p="$d" -v m="$mode" 'BEGIN { printf "ratio ours-deliver/postfix-deliver (%s): %.2f\n", m, o / p }'
  [ -n "$o" ] && [ -n "$k" ] && awk -v o="$o" -v p="$k" -v m="$mode" 'BEGIN { printf "ratio ours (held)/smtp-sink (%s): %.2f\n", m, o / p }'
  [ -n "$o" ] && [ -n "$d" ] && awk -v o="$o" -v p="$d" -v m="$mode" 'BEGIN { printf "ratio ours/postfix-deliver (%s): %.2f\n", m, o / p }'
  [ -n "$o" ] && [ -n "$h" ] && awk -v o="$o" -v p="$h" -v m="$mode" 'BEGIN { printf "ratio ours/postfix-hold    (%s): %.2f\n", m, o / p }'
done
