#!/usr/bin/env bash
# Local delivery on loopback, from the first SMTP connection until the last message is in
# its recipient's Inbox: N messages (default 10,000 of 4 KB) over 20 concurrent SMTP
# sessions to 100 local users, for each of these in one run:
#   ours      build/bin/FerrymailSvr in a fresh program folder with the domain example.test
#             and the accounts u0..u99, delivery running (smtpsend/delivery/stop 0, the
#             default). A message counts once its file is in
#             data/example.test/user/uN/mbx/Inbox/*.eml (each is fdatasync'd, linked under
#             its name and its folder synced before the delivery is done; the queue file was
#             already synced before "250").
#   postfix   a private Postfix (`postfix -c DIR`, its own queue, nothing under /etc/postfix
#             read or changed) with virtual_transport = lmtp:inet:127.0.0.1:PORT to a
#             private Dovecot (`dovecot -c CONF`, its own base_dir, LMTP only,
#             mail_location = maildir:DIR/%d/%n, passwd-file passdb with the 100 users,
#             static userdb), both with default durability: cleanup fsyncs the queue file
#             before "250", Dovecot (mail_fsync = optimized) fdatasyncs each Maildir file.
#             A message counts once its file is in DIR/example.test/uN/new/.
#   ours+antispam  the same as ours with the spam rules of delivery on for every recipient
#             ("antispam: yes" for u0..u99) and every rule function in `_avs_lowrules`
#             (links, headers, the text, whole-word and expression forms, all eight word-file
#             and four expression-file forms over a 200-word and a 20-expression file, plain
#             text) plus 20 domain and 20 user "spamkeywords" lines; the threshold is out of
#             reach, so every rule runs to the end and the messages still go to the Inbox,
#             which makes the two runs deliver the same mail. Its rate against ours is the
#             cost of scoring; the difference of server CPU per message is printed.
#   sink      smtp-sink, which stores nothing: the client's ceiling for the same load.
# The load: session s (0..19) runs Postfix's smtp-source once per user u(s), u(s+20),
# u(s+40), ..., each time `-s 1 -m N/100` to that one user (smtp-source sends every message
# of a run to one recipient), so 20 sessions are open at any time and every user gets
# N/100 messages. Mode "keep" (default) is smtp-source -d: one connection per run; "new"
# opens a connection per message. A Python driver starts the sessions and polls the
# mailbox folders every 20 ms (re-listing only folders whose mtime moved or is recent)
# until all N are stored; should none more appear for 10 s after the last "250", the run
# is reported as incomplete, with the time of the last one stored. The driver also
# reports the servers' CPU time (the whole process tree: FerrymailSvr; Postfix's master
# and Dovecot with all their children), the client's CPU time and the disk's write and
# flush requests from /proc/diskstats during the run (the whole disk: run it on a quiet
# machine).
# Then the latency: one message per second (default 20), each in its own SMTP session, to
# u0; for each the time from the "250" after DATA to the moment the stored file appears
# (inotify on the Inbox or new/ folder), median and maximum. Last, FerrymailSvr's peak
# resident size (VmHWM) and what it left behind: queue folders, delay, debuglog, the
# error journals (log/temp.log, flushed every second for this run) and log/events.log.
#
#   bench/local_delivery.sh                    (run as root; needs postfix, dovecot-lmtpd, python3)
#   env: LOCAL_BENCH_MESSAGES (10000), LOCAL_BENCH_SESSIONS (20), LOCAL_BENCH_USERS (100),
#        LOCAL_BENCH_SIZE (4096), LOCAL_BENCH_MODE (keep | new), LOCAL_BENCH_LATENCY (20,
#        0 skips), LOCAL_BENCH_TRACE_MESSAGES (2000, a multiple of the users; 0 skips),
#        LOCAL_BENCH_TARGETS ("ours postfix sink"; add ours+antispam), FERRYMAIL_BIN_DIR (build/bin),
#        FERRYMAIL_BENCH_DIR (/tmp)
# Each load run also prints the server's CPU time per message; for ours, one more load of
# LOCAL_BENCH_TRACE_MESSAGES messages runs under `strace -c -f` for the system calls per
# message received and delivered (its rate, slowed by strace, is not reported).
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"
bench_require /usr/sbin/smtp-source /usr/sbin/smtp-sink /usr/sbin/postfix /usr/sbin/dovecot /usr/lib/dovecot/lmtp
bench_binaries
count="${LOCAL_BENCH_MESSAGES:-10000}"
sessions="${LOCAL_BENCH_SESSIONS:-20}"
users="${LOCAL_BENCH_USERS:-100}"
size="${LOCAL_BENCH_SIZE:-4096}"
mode="${LOCAL_BENCH_MODE:-keep}"
latency_n="${LOCAL_BENCH_LATENCY:-20}"
trace_n="${LOCAL_BENCH_TRACE_MESSAGES:-2000}"
targets="${LOCAL_BENCH_TARGETS:-ours postfix sink}"
[ "$users" -ge "$sessions" ] && [ $((count % users)) = 0 ] && [ $((trace_n % users)) = 0 ] || {
  echo "need LOCAL_BENCH_USERS >= LOCAL_BENCH_SESSIONS and MESSAGES and TRACE_MESSAGES multiples of USERS" >&2; exit 1; }
case "$mode" in keep|new) ;; *) echo "LOCAL_BENCH_MODE is keep or new" >&2; exit 1 ;; esac
py=/usr/bin/python3
domain=example.test

bench_workdir local-delivery

# --- the driver: load (senders + stored-file poller), latency (inotify), JSON out ----------
cat > "$work/drive.py" <<'EOF'
import ctypes, json, os, resource, select, smtplib, statistics, struct, subprocess, sys, threading, time

from proc_stats import tree_cpu

def disk(path):
    """(writes completed, sectors written, flushes completed) of the disk holding PATH."""
    dev = os.stat(path).st_dev
    for line in open("/proc/diskstats"):
        f = line.split()
        if (int(f[0]), int(f[1])) == (os.major(dev), os.minor(dev)):
            return int(f[7]), int(f[9]), int(f[18]) if len(f) > 18 else 0
    return 0, 0, 0

def load(port, total, sessions, users, size, mode, dirs, suffix, cpu_roots, work):
    per_user = total // users
    errors, lock = [], threading.Lock()
    def session(s):
        for j in range(s, users, sessions):
            cmd = ["/usr/sbin/smtp-source", "-s", "1", "-m", str(per_user), "-l", str(size),
                   "-f", "sender@outside.example", "-t", f"u{j}@example.test",
                   "-M", "client.outside.example", f"127.0.0.1:{port}"]
            if mode == "keep": cmd.insert(1, "-d")
            r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if r.returncode or r.stderr.strip():
                with lock: errors.append(f"u{j}: rc {r.returncode} {r.stderr.strip()[:200]}")
    counts, mtimes = [0] * users, [None] * users
    # What the folders held before this load (a second load into the same server).
    base = [sum(1 for e in os.scandir(d) if e.name.endswith(suffix) and not e.name.startswith("."))
            if os.path.isdir(d) else 0 for d in dirs]
    def stored():
        now = time.time()
        for j, d in enumerate(dirs):
            if counts[j] >= per_user and mtimes[j] is not None and now - mtimes[j] > 0.2: continue
            try: m = os.stat(d).st_mtime
            except FileNotFoundError: continue
            # Timestamps are coarse (a clock tick): re-list a folder whose mtime is recent too.
            if m == mtimes[j] and now - m > 0.2: continue
            mtimes[j] = m
            counts[j] = sum(1 for e in os.scandir(d) if e.name.endswith(suffix) and not e.name.startswith(".")) - base[j]
        return sum(counts)
    cpu0, disk0 = tree_cpu(cpu_roots), disk(work)
    threads = [threading.Thread(target=session, args=(s,)) for s in range(sessions)]
    t0 = time.time()
    for t in threads: t.start()
    accepted = done = None
    n, last_change = 0, t0
    while True:
        time.sleep(0.02)
        now = time.time()
        if accepted is None and not any(t.is_alive() for t in threads): accepted = now
        if dirs:
            m = stored()
            if m != n: n, last_change = m, time.time()
            if n >= total: done = last_change; break
            # Nothing new for 10 s after the last "250": the rest is lost or waits for a retry.
            if accepted is not None and time.time() - max(accepted, last_change) > 10: done = last_change; break
        elif accepted is not None: done = accepted; break
    for t in threads: t.join()
    if accepted is None: accepted = time.time()
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu1, disk1 = tree_cpu(cpu_roots), disk(work)
    cpu = {k: v - cpu0.get(k, 0) for k, v in cpu1.items()}
    top = sorted(((v, k) for k, v in cpu.items() if v >= 0.05), reverse=True)[:6]
    return dict(total=total, accepted_s=accepted - t0, done_s=done - t0, stored=n if dirs else None,
                server_cpu_s=sum(cpu.values()) if cpu_roots else None, client_cpu_s=ru.ru_utime + ru.ru_stime,
                server_cpu_by_name=", ".join(f"{k} {v:.1f}" for v, k in top),
                disk_writes=disk1[0] - disk0[0], disk_mb=(disk1[1] - disk0[1]) * 512 / 1e6, disk_flushes=disk1[2] - disk0[2],
                errors=len(errors), error_sample=errors[:5])

IN_CREATE, IN_MOVED_TO = 0x100, 0x80

def message(i, size):
    head = (f"From: <sender@outside.example>\r\nTo: <u0@example.test>\r\nSubject: latency {i}\r\n"
            f"Message-ID: <lat.{os.getpid()}.{i}.{time.time_ns()}@outside.example>\r\n"
            f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime())}\r\n\r\n")
    line = "x" * 76 + "\r\n"
    return (head + line * max(1, size // len(line))).encode()

def latency(port, watchdir, suffix, n, size):
    sys.setswitchinterval(0.0005)   # the watcher thread must not wait for the GIL
    send = lambda i: smtplib.SMTP("127.0.0.1", port, local_hostname="client.outside.example", timeout=30) \
        .sendmail("sender@outside.example", ["u0@example.test"], message(i, size))
    if not os.path.isdir(watchdir):
        send(-1)
        for _ in range(1500):
            if os.path.isdir(watchdir): break
            time.sleep(0.02)
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, watchdir.encode(), IN_CREATE | IN_MOVED_TO) < 0:
        raise OSError(ctypes.get_errno(), "inotify on " + watchdir)
    events, cond, stop = [], threading.Condition(), threading.Event()
    def watch():
        p = select.poll(); p.register(fd, select.POLLIN)
        while not stop.is_set():
            if not p.poll(100): continue
            t = time.monotonic(); buf = os.read(fd, 65536); off = 0
            while off < len(buf):
                _, _, _, ln = struct.unpack_from("iIII", buf, off)
                name = buf[off + 16:off + 16 + ln].rstrip(b"\0").decode()
                off += 16 + ln
                if name.endswith(suffix) and not name.startswith("."):
                    with cond: events.append(t); cond.notify_all()
    w = threading.Thread(target=watch, daemon=True); w.start()
    lat, accept, missing = [], [], 0
    start = time.monotonic() + 0.2
    for i in range(n):
        time.sleep(max(0, start + i - time.monotonic()))
        with cond: before = len(events)
        c0 = time.monotonic()
        s = smtplib.SMTP("127.0.0.1", port, local_hostname="client.outside.example", timeout=30)
        s.sendmail("sender@outside.example", ["u0@example.test"], message(i, size))
        t250 = time.monotonic()   # sendmail returns once the reply to the end of DATA is read
        s.quit()
        accept.append((t250 - c0) * 1000)
        with cond:
            if not cond.wait_for(lambda: len(events) > before, timeout=30): missing += 1; continue
            lat.append((events[before] - t250) * 1000)
    stop.set(); w.join()
    return dict(n=n, stored=len(lat), missing=missing,
                median_ms=statistics.median(lat) if lat else None, max_ms=max(lat) if lat else None,
                min_ms=min(lat) if lat else None, accept_median_ms=statistics.median(accept))

if __name__ == "__main__":
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "load":
        port, total, sessions, users, size, mode, tmpl, suffix, roots, work = a
        users = int(users)
        dirs = [tmpl.replace("{n}", str(j)) for j in range(users)] if tmpl else []
        r = load(int(port), int(total), int(sessions), users, int(size), mode, dirs, suffix,
                 [int(x) for x in roots.split(",") if x], work)
    elif cmd == "latency":
        port, watchdir, suffix, n, size = a
        r = latency(int(port), watchdir, suffix, int(n), int(size))
    else:
        raise SystemExit("drive.py load|latency ...")
    print(json.dumps(r))
EOF
drive() { PYTHONPATH="$repo/bench" "$py" "$work/drive.py" "$@"; }

# show_load NAME JSON: one line per load run, warnings when something is missing.
show_load() {
  local name=$1 j=$2 rate
  rate=$("$py" -c 'import json,sys; r=json.load(open(sys.argv[1])); d=r["done_s"]; print("%.0f" % ((r["total"] if r["stored"] is None else r["stored"]) / d))' "$j")
  printf '%-16s accepted in %6s s, last stored after %6s s = %5s msg/s; server CPU %5s s, client CPU %5s s; disk %s writes / %s MB / %s flushes\n' \
    "$name" "$(jget "$j" accepted_s 2)" "$(jget "$j" done_s 2)" "$rate" "$(jget "$j" server_cpu_s 1)" \
    "$(jget "$j" client_cpu_s 1)" "$(jget "$j" disk_writes)" "$(jget "$j" disk_mb 0)" "$(jget "$j" disk_flushes)"
  [ -z "$(jget "$j" server_cpu_by_name)" ] || echo "  server CPU s by process: $(jget "$j" server_cpu_by_name) (reaped children count under their parent)"
  [ "$(jget "$j" server_cpu_s 3)" = - ] || [ "$(jget "$j" server_cpu_s 3)" = 0.000 ] ||
    "$py" -c 'import json,sys; r=json.load(open(sys.argv[1])); print("  server CPU %.3f ms per message" % (r["server_cpu_s"] * 1000 / r["total"]))' "$j"
  [ "$(jget "$j" errors)" = 0 ] || { echo "  client errors: $(jget "$j" errors)"; jget "$j" error_sample | head -c 600; echo; }
  [ "$(jget "$j" stored)" = - ] || [ "$(jget "$j" stored)" = "$count" ] ||
    echo "  WARNING: only $(jget "$j" stored) of $count messages stored (none more for 10 s after the last was accepted)"
}
show_latency() {
  local name=$1 j=$2
  printf '%-16s %s messages 1/s: 250 -> stored median %s ms, max %s ms (min %s ms); connect -> 250 median %s ms%s\n' \
    "$name" "$(jget "$j" n)" "$(jget "$j" median_ms 1)" "$(jget "$j" max_ms 1)" "$(jget "$j" min_ms 1)" \
    "$(jget "$j" accept_median_ms 1)" "$([ "$(jget "$j" missing)" = 0 ] || echo "; MISSING $(jget "$j" missing)")"
}

# every_spam_rule HOME: turns the spam rules on for every account with every rule function.
every_spam_rule() {
  local home=$1 i rules="" keywords=""
  mkdir -p "$home/bench-rules"
  "$py" -c 'import random; random.seed(7); print("\r\n".join("".join(random.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(5, 10))) for _ in range(200)))' > "$home/bench-rules/words.txt"
  for i in $(seq 0 19); do printf 'c[a@]s[i1]no%d\\b|fr[e3]{2}\\s+gift%d\r\n' "$i" "$i"; done > "$home/bench-rules/expressions.txt"
  for f in '{$fn_httplink}' '{$fn_emaillink}' '{$fn_badcrlf}' '{$fn_badheader}' '{$fn_nomime}' '{$fn_bcc}' \
           '{$fn_hasatt:*.exe,*.scr,*.pif}' '{$fn_attnullbody:*.jpg,*.gif,*.pdf,*.png}' '{$fn_charset:gb2312}' \
           '{$fn_rcharset:utf-8}' '{$fn_body:casino}' '{$fn_subject:lottery}' '{$fn_headers:X-Bulk}' \
           '{$fn_subjectbody:winner}' '{$fn_bodyw:viagra}' '{$fn_subjectw:free}' '{$fn_headersw:spammer}' \
           '{$fn_subjectbodyw:prize}' '{$fn_regbody:c[a@]s[i1]no}' '{$fn_regheaders:^X-Bulk:}' \
           '{$fn_regsubject:\bfree\s+money\b}' '{$fn_regsubjectbody:v[i1]agra}' \
           '{$fn_fbody:bench-rules/words.txt}' '{$fn_fsubject:bench-rules/words.txt}' \
           '{$fn_fheaders:bench-rules/words.txt}' '{$fn_fsubjectbody:bench-rules/words.txt}' \
           '{$fn_fbodyw:bench-rules/words.txt}' '{$fn_fsubjectw:bench-rules/words.txt}' \
           '{$fn_fheadersw:bench-rules/words.txt}' '{$fn_fsubjectbodyw:bench-rules/words.txt}' \
           '{$fn_fregbody:bench-rules/expressions.txt}' '{$fn_fregheaders:bench-rules/expressions.txt}' \
           '{$fn_fregsubject:bench-rules/expressions.txt}' '{$fn_fregsubjectbody:bench-rules/expressions.txt}' \
           'cheap meds online'; do
    rules+="$f:1"$'\r\n'
  done
  for i in $(seq 0 19); do keywords+="{\$fn_subjectbody:offer number $i}"$'\r\n'; done
  adm config set _avs_lowrules "$rules"
  adm config set avs/lowlevelrate 1000000
  adm setting set "$domain" spamkeywords "$keywords"
  for i in $(seq 0 $((users - 1))); do
    adm spam set "u$i@$domain" low
    adm setting set "u$i@$domain" spamkeywords "$keywords"
  done
}

# --- ours ----------------------------------------------------------------------------------
# ours [antispam]
ours() {
  local home="$work/ferrymail" port i n left hwm label=ours file=ours
  [ "${1:-}" = antispam ] && label=ours+antispam file=spam
  mkdir -p "$home"
  port=$(free_port)
  # The first start creates conf/config.txt with the defaults and every folder.
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2> "$work/ferrymail.err" & svr_pid=$!
  for _ in $(seq 400); do [ -f "$home/conf/config.txt" ] && [ -e "$home/lock" ] && break; sleep 0.05; done
  sleep 0.3; kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
  adm() { "$bin/ferrymail-admin" --home "$home" "$@" >/dev/null; }
  adm config set smtpd/ipaddress 127.0.0.1
  adm config set smtpd/listenport "$port"
  adm config set smtpd/message/maxcount 100000          # one session sends up to N/100 messages
  adm config set smtpd/singleconnections 50             # Postfix's per-client default
  adm config set smtpd/listenqueue 100                  # Postfix's listen backlog (see smtp_accept.sh)
  for svc in smtpd/ssl pop3d pop3d/ssl imap4d imap4d/ssl rocd; do
    adm config set "$svc/ipaddress" 127.0.0.1
    adm config set "$svc/listenport" "$(free_port)"
  done
  adm domain add "$domain"
  for i in $(seq 0 $((users - 1))); do
    echo "Bench-pass$i" | "$bin/ferrymail-admin" --home "$home" user add "u$i@$domain" --password-stdin >/dev/null
  done
  [ "$file" = ours ] || every_spam_rule "$home"
  # Journals are written to log/temp.log every second (default 120 s) so they can be read here.
  FERRYMAIL_JOURNAL_FLUSH_MS=1000 FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2>> "$work/ferrymail.err" & svr_pid=$!
  waitport "$port"
  drive load "$port" "$count" "$sessions" "$users" "$size" "$mode" \
    "$home/data/$domain/user/u{n}/mbx/Inbox" .eml "$svr_pid" "$work" > "$work/$file.load"
  show_load "$label" "$work/$file.load"
  if [ "$trace_n" -gt 0 ]; then
    traced_load() { drive load "$port" "$trace_n" "$sessions" "$users" "$size" "$mode" \
      "$home/data/$domain/user/u{n}/mbx/Inbox" .eml "" "$work" > /dev/null; }
    # The Inboxes already hold the first load: the traced one waits for its own count on top.
    echo "  $label $(syscalls_per_message "$svr_pid" "$trace_n" traced_load)"
  fi
  if [ "$latency_n" -gt 0 ]; then
    drive latency "$port" "$home/data/$domain/user/u0/mbx/Inbox" .eml "$latency_n" "$size" > "$work/$file.lat"
    show_latency "$label" "$work/$file.lat"
  fi
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$svr_pid/status")
  [ "$file" = ours ] && ours_hwm=$hwm
  echo "  FerrymailSvr VmHWM ${hwm} kB, VmRSS $(awk '/VmRSS/ {print $2}' "/proc/$svr_pid/status") kB, threads $(awk '/Threads/ {print $2}' "/proc/$svr_pid/status")"
  sleep 1.5   # one more journal flush
  left=$(for d in "$home"/queue* "$home"/q[0-9]* "$home"/delay "$home"/pickup "$home"/pending "$home"/lpending \
                 "$home"/report "$home"/temp "$home"/vtemp; do
           n=$(find "$d" -type f ! -name '.spare-*' | wc -l); [ "$n" = 0 ] || printf '%s=%s ' "${d##*/}" "$n"; done)
  # ".spare-*" files are spent queue files the server keeps for reuse, not messages.
  echo "  left in queue folders: ${left:-none}; debuglog files: $(find "$home/debuglog" -type f | wc -l)"
  echo "  journals in log/temp.log: $(grep -c '^10|' "$home/log/temp.log" 2>/dev/null || true) enMessageLocal (last ≤500 kept)," \
       "$(grep -c '^7|' "$home/log/temp.log" 2>/dev/null || true) enLocalDeliveryError, $(grep -c '^9|' "$home/log/temp.log" 2>/dev/null || true) enSystemError"
  # Grouped by description, with the date, paths and queue file names taken out.
  grep -E '^(7|9)\|' "$home/log/temp.log" 2>/dev/null | awk -F'\t' '{ print (/^7/ ? "delivery error: " $4 : "system error " substr($1, 3) ": " $2) }' |
    sed -E 's#/[^ :,]+/##g; s#[0-9]{15,}\.(out|eml)#NAME.\1#g' | sort | uniq -c | sort -rn | head -5 | sed 's/^/    /' || true
  if [ -s "$home/log/events.log" ]; then echo "  log/events.log ($(wc -l < "$home/log/events.log") lines):"; head -5 "$home/log/events.log" | sed 's/^/    /'; fi
  kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
  if [ -s "$work/ferrymail.err" ]; then echo "  $label stderr:"; head -5 "$work/ferrymail.err"; fi
  rm -rf "$home"
}

# --- Postfix + Dovecot LMTP ----------------------------------------------------------------
postfix_dovecot() {
  local P="$work/pf" D="$work/dovecot" port lport i master
  port=$(free_port); lport=$(free_port)
  mkdir -p "$P/conf" "$P/queue" "$P/data" "$D/run" "$D/state" "$D/mail"
  chown postfix "$P/data"; chown nobody:nogroup "$D/mail"
  for i in $(seq 0 $((users - 1))); do echo "u$i@$domain:{PLAIN}Bench-pass$i::::::"; done > "$D/passwd"
  cat > "$D/dovecot.conf" <<EOF
protocols = lmtp
listen = 127.0.0.1
base_dir = $D/run
state_dir = $D/state
instance_name = ferrymail-bench-lmtp
log_path = $D/dovecot.log
ssl = no
postmaster_address = postmaster@$domain
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $D/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$D/mail/%d/%n
}
mail_location = maildir:$D/mail/%d/%n
service lmtp {
  inet_listener lmtp {
    address = 127.0.0.1
    port = $lport
  }
}
EOF
  doveconf -c "$D/dovecot.conf" -n > /dev/null
  dovecot -F -c "$D/dovecot.conf" > "$D/stdout" 2>&1 & dv_pid=$!
  waitport "$lport"
  for i in $(seq 0 $((users - 1))); do echo "u$i@$domain OK"; done > "$P/conf/vmailbox"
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
virtual_mailbox_domains = $domain
virtual_mailbox_maps = texthash:$P/conf/vmailbox
virtual_transport = lmtp:inet:127.0.0.1:$lport
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
EOF
  postfix_private_start "$P" "$port"
  master=$(tr -d ' ' < "$P/queue/pid/master.pid")
  drive load "$port" "$count" "$sessions" "$users" "$size" "$mode" \
    "$D/mail/$domain/u{n}/new" "" "$master,$dv_pid" "$work" > "$work/pf.load"
  show_load postfix+dovecot "$work/pf.load"
  if [ "$latency_n" -gt 0 ]; then
    drive latency "$port" "$D/mail/$domain/u0/new" "" "$latency_n" "$size" > "$work/pf.lat"
    show_latency postfix+dovecot "$work/pf.lat"
  fi
  echo "  left in Postfix's queue: $(find "$P/queue/incoming" "$P/queue/active" "$P/queue/deferred" "$P/queue/maildrop" -type f | wc -l);" \
       "Postfix log warnings/errors/rejects: $(grep -cE 'warning|error|fatal|reject' "$P/maillog" || true);" \
       "Dovecot log errors/warnings: $(grep -ciE 'error|warning|fatal' "$D/dovecot.log" || true)"
  grep -hE 'warning|error|fatal|reject' "$P/maillog" "$D/dovecot.log" 2>/dev/null | sed -E 's/^.*(\]|lmtp\([^)]*\)): //; s/[0-9A-F]{10,}/ID/g' |
    sort | uniq -c | sort -rn | head -5 | sed 's/^/    /' || true
  postfix_private_stop
  kill "$dv_pid"; wait "$dv_pid" 2>/dev/null || true; dv_pid=""
  sleep 0.5
  rm -rf "$P" "$D"
}

# --- smtp-sink -----------------------------------------------------------------------------
sink() {
  local port; port=$(free_port)
  /usr/sbin/smtp-sink -u nobody "127.0.0.1:$port" 256 & sink_pid=$!
  waitport "$port"
  drive load "$port" "$count" "$sessions" "$users" "$size" "$mode" "" "" "" "$work" > "$work/sink.load"
  show_load "smtp-sink" "$work/sink.load"
  kill "$sink_pid"; wait "$sink_pid" 2>/dev/null || true; sink_pid=""
}

echo "local delivery: $count messages of $size bytes, $sessions sessions ($mode), $users users, 127.0.0.1" \
     "($(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg))"
ours_hwm=""
for target in $targets; do
  case "$target" in
    ours) ours ;;
    ours+antispam) ours antispam ;;
    postfix) postfix_dovecot ;;
    sink) sink ;;
    *) echo "unknown target $target" >&2; exit 1 ;;
  esac
done

# --- table ---------------------------------------------------------------------------------
"$py" - "$work" "$count" "${ours_hwm:-}" <<'EOF'
import json, os, sys
work, count, hwm = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def get(name):
    try: return json.load(open(os.path.join(work, name)))
    except OSError: return None
cols = [("ours", get("ours.load"), get("ours.lat")), ("ours+antispam", get("spam.load"), get("spam.lat")),
        ("postfix+dovecot", get("pf.load"), get("pf.lat")),
        ("smtp-sink", get("sink.load"), None)]
cols = [c for c in cols if c[1] or c[2]]
def f(v, fmt): return "-" if v is None else fmt.format(v)
rows = [
    ("all accepted (s)", lambda l, t: f(l and l["accepted_s"], "{:.2f}")),
    ("last one stored (s)", lambda l, t: f(l["done_s"] if l and l["stored"] is not None else None, "{:.2f}")),
    ("msg/s, connect -> stored", lambda l, t: f(l and (l["total"] if l["stored"] is None else l["stored"]) / l["done_s"], "{:,.0f}")),
    ("stored", lambda l, t: "-" if not l or l["stored"] is None else f"{l['stored']:,} of {l['total']:,}"),
    ("server CPU (s)", lambda l, t: f(l and l["server_cpu_s"], "{:.1f}")),
    ("client CPU (s)", lambda l, t: f(l and l["client_cpu_s"], "{:.1f}")),
    ("disk flushes", lambda l, t: f(l and l["disk_flushes"], "{:,}")),
    ("disk writes / MB", lambda l, t: "-" if not l else f"{l['disk_writes']:,} / {l['disk_mb']:.0f}"),
    ("250 -> stored median (ms)", lambda l, t: f(t and t["median_ms"], "{:.1f}")),
    ("250 -> stored max (ms)", lambda l, t: f(t and t["max_ms"], "{:.1f}")),
]
w = 27
print("\n" + "".join([f"{'':{w}}"] + [f"{c[0]:>17}" for c in cols]))
for label, fn in rows:
    print("".join([f"{label:{w}}"] + [f"{fn(l, t):>17}" for _, l, t in cols]))
if any(c[0] == "smtp-sink" for c in cols): print("(smtp-sink stores nothing: its figures end at the last \"250\")")
if hwm: print(f"{'FerrymailSvr VmHWM':{w}}{int(hwm) / 1024:>16.1f}M")
o, a = get("ours.load"), get("spam.load")
if o and a:
    print(f"ratio ours+antispam / ours (msg/s): {(a['stored'] / a['done_s']) / (o['stored'] / o['done_s']):.2f}; "
          f"scoring cost {(a['server_cpu_s'] / a['total'] - o['server_cpu_s'] / o['total']) * 1000:.3f} ms "
          "server CPU per message")
o, p = get("ours.load"), get("pf.load")
if o and p:
    print(f"ratio ours / postfix+dovecot (msg/s): {(o['stored'] / o['done_s']) / (p['stored'] / p['done_s']):.2f}")
EOF
