#!/usr/bin/env bash
# POP3 retrieval on loopback: RETR of every message of one N-message mailbox (default 5,000,
# 4 KB to 1 MB each) over S parallel sessions (default 10) of the same account, for each of
# these in one run, serving the same message set:
#   ours      build/bin/FerrymailSvr in a fresh program folder with the domain example.test
#             and the account u@example.test, POP3 only on a loopback port (no STLS, SMTP,
#             IMAP4 and remote administration off). The mailbox is filled through the
#             server's own delivery: each message, with `X-Sender` and `X-Rcpt-To` envelope
#             lines on top, is written to temp/ and renamed into pickup/ as NAME.eml
#             (docs/delivery.md); the fill ends when all N are .eml files in
#             data/example.test/user/u/mbx/Inbox/. Stored files begin with the server's
#             X-Mime-Parser line, so "+OK n octets" and the bytes sent are a little more
#             than the original message.
#   dovecot   a private Dovecot (`dovecot -c CONF`, its own base_dir, nothing under
#             /etc/dovecot read), POP3 only on a loopback port, passwd-file passdb, static
#             userdb, mail_location = maildir:DIR/%u, the same messages (without the
#             envelope lines) put straight into the Maildir's cur/ with S= and W= in their
#             names.
# Both keep their defaults otherwise, including marking retrieved mail as read: ours sets
# the flag in its in-memory folder index at each RETR (pop3d/markread 1), Dovecot renames
# the Maildir files to add the S flag at QUIT (pop3_no_flag_updates = no).
# The message set is built once, seeded (same seed, same bytes): sizes log-uniform between
# MIN and MAX (defaults 4 KB and 1 MB: 188 KB on average, 961 MB in all), plain RFC
# 5322 text with CRLF line ends, about 4 % of the body lines beginning with "." (".", "..",
# ".text") so that dot-stuffing is exercised.
# Warm page cache for both: every stored file is read once before, and one session logs in
# and runs STAT and LIST (no RETR, so no flag changes) so that the folder index (ours) and
# dovecot.index / dovecot-uidlist (Dovecot) exist before the timed pass.
# The timed pass: a Python driver with S threads, each its own POP3 session (USER/PASS,
# STAT, then RETR of numbers k, k+S, k+2S, ... for session k, no DELE, QUIT), reading the
# raw socket and counting bytes up to "\r\n.\r\n". Wall time runs from the first connect to
# the last byte of the last RETR (QUIT replies reported apart: Dovecot does its flag
# renames there). Each reply is checked: the message is found by its Message-ID, its length
# with the dot-stuffing undone must equal the "+OK n octets" figure, and Dovecot's must equal
# the original message (ours: the difference is reported); every message must come exactly
# once. Reported: messages/s, MB/s (original message bytes), the servers' CPU time user/sys
# over the pass (ours: the process; Dovecot: master and all its children, exited ones
# included), the client's CPU time, FerrymailSvr's peak resident size during the pass
# (VmHWM, reset through /proc/PID/clear_refs before it) and what each server logged.
#
#   bench/pop3.sh                           (run as root; needs dovecot-pop3d, python3)
#   env: POP3_BENCH_MESSAGES (5000), POP3_BENCH_SESSIONS (10), POP3_BENCH_MIN_SIZE (4096),
#        POP3_BENCH_MAX_SIZE (1048576), POP3_BENCH_SEED (1), POP3_BENCH_TARGETS
#        ("ours dovecot"), FERRYMAIL_BIN_DIR (build/bin), FERRYMAIL_BENCH_DIR (/tmp)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"
bench_require /usr/sbin/dovecot /usr/lib/dovecot/pop3 /usr/lib/dovecot/pop3-login
bench_binaries
count="${POP3_BENCH_MESSAGES:-5000}"
sessions="${POP3_BENCH_SESSIONS:-10}"
min_size="${POP3_BENCH_MIN_SIZE:-4096}"
max_size="${POP3_BENCH_MAX_SIZE:-1048576}"
seed="${POP3_BENCH_SEED:-1}"
targets="${POP3_BENCH_TARGETS:-ours dovecot}"
[ "$min_size" -ge 1024 ] && [ "$max_size" -ge "$min_size" ] && [ "$count" -ge "$sessions" ] || {
  echo "need POP3_BENCH_MIN_SIZE >= 1024, MAX_SIZE >= MIN_SIZE and MESSAGES >= SESSIONS" >&2; exit 1; }
py=/usr/bin/python3
domain=example.test
user=u@$domain
pass=Bench-pass1

bench_workdir pop3-bench

# --- the driver: message set, pickup fill, cache warming, the timed RETR pass -------------
cat > "$work/drive.py" <<'EOF'
import json, os, random, re, resource, socket, statistics, sys, threading, time

import message_set
from message_set import drop, maildir
from proc_stats import tree_user_sys

def gen(setdir, count, lo, hi, seed):
    """COUNT messages into SETDIR/NNNNN.eml, sizes log-uniform in [LO, HI]; set.json beside."""
    rng = random.Random(seed)
    vocabulary = message_set.words(rng)
    def line():   # lines that begin with "." test the dot-stuffing of both servers
        r = rng.random()
        if r < 0.005: return "."
        if r < 0.01: return ".."
        if r < 0.04: return "." + message_set.text(rng, vocabulary, rng.randint(10, 76))
        if r < 0.08: return ""
        return message_set.text(rng, vocabulary, rng.randint(20, 78))
    pool = message_set.BodyPool(rng, line)
    os.makedirs(setdir, exist_ok=True)
    sizes, dots = [], 0
    for n in range(count):
        size = message_set.log_uniform_size(rng, lo, hi)
        head = (f'From: "Sender {n % 97}" <s@example.org>\r\nTo: <u@example.test>\r\n'
                f"Subject: pop3 bench message {n} of {count}, {size} bytes\r\n"
                f"Date: Sun, 13 Dec 2026 {n // 3600 % 24:02d}:{n // 60 % 60:02d}:{n % 60:02d} +0000\r\n"
                f"Message-ID: <bench.{n}@example.org>\r\nMIME-Version: 1.0\r\n"
                f"Content-Type: text/plain; charset=us-ascii\r\n\r\n").encode()
        msg = pool.message(head, size)
        dots += msg.count(b"\n.")
        message_set.write_message(setdir, n, msg)
        sizes.append(size)
    message_set.save_set(setdir, sizes=sizes)
    print(f"message set: {count} messages, {sum(sizes) / 1e6:.0f} MB, mean {statistics.mean(sizes) / 1024:.0f} KB, "
          f"median {statistics.median(sizes) / 1024:.0f} KB, {min(sizes)}..{max(sizes)} bytes, "
          f"{dots} lines beginning with \".\" (seed {seed})")

def warm(dirs):
    t0, total, files = time.monotonic(), 0, 0
    for d in dirs:
        for e in os.scandir(d):
            if not e.is_file(): continue
            with open(e.path, "rb", buffering=0) as f:
                while True:
                    b = f.read(1 << 20)
                    if not b: break
                    total += len(b)
            files += 1
    print(f"  page cache warmed: {files} files, {total / 1e6:.0f} MB read in {time.monotonic() - t0:.1f} s")

class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
    def fill(self):
        d = self.s.recv(1 << 18)
        if not d: raise EOFError("connection closed by the server")
        self.buf += d
    def line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                line = bytes(self.buf[:i]); del self.buf[:i + 2]; return line
            self.fill()
    def ok(self, command):
        self.s.sendall(command.encode() + b"\r\n")
        line = self.line()
        if not line.startswith(b"+OK"): raise RuntimeError(f"{command.split()[0]}: {line[:100]!r}")
        return line
    def multiline(self):
        """Reads up to the end line and takes the reply out of the buffer; returns its
        length and its length with the dot-stuffing undone."""
        if self.buf.startswith(b".\r\n"): del self.buf[:3]; return 0, 0
        at = 0
        while True:
            i = self.buf.find(b"\r\n.\r\n", at)
            if i >= 0: break
            at = max(0, len(self.buf) - 4)
            self.fill()
        end = i + 2
        stuffed = self.buf.count(b"\r\n..", 0, end) + (1 if self.buf.startswith(b"..") else 0)
        del self.buf[:end + 3]
        return end, end - stuffed

MSGID = re.compile(rb"(?:^|\r\n)Message-ID: <bench\.(\d+)@example\.org>", re.I)

def load(port, password, sessions, setjson, roots):
    sizes = json.load(open(setjson))["sizes"]
    warm = Conn(port)   # one login with STAT and LIST: the folder index exists before the timed pass
    warm.line(); warm.ok("USER u@example.test"); warm.ok("PASS " + password)
    stat = warm.ok("STAT").split()
    warm.ok("LIST"); warm.multiline(); warm.ok("QUIT"); warm.s.close()
    total = int(stat[1])
    time.sleep(0.5)
    res = [dict(got=[], errors=[], last=None, quit=None) for _ in range(sessions)]
    barrier = threading.Barrier(sessions + 1)
    def session(k):
        r = res[k]
        try:
            barrier.wait()
            c = Conn(port)
            c.line(); c.ok("USER u@example.test"); c.ok("PASS " + password); c.ok("STAT")
            for n in range(k + 1, total + 1, sessions):
                c.s.sendall(b"RETR %d\r\n" % n)
                status = c.line()
                if not status.startswith(b"+OK"):
                    r["errors"].append(f"RETR {n}: {status[:100]!r}"); continue
                m = re.match(rb"\+OK (\d+)", status)
                announced = int(m.group(1)) if m else -1
                mid = MSGID.search(c.buf, 0, 1 << 16)
                while mid is None and len(c.buf) < (1 << 16) and not c.buf.endswith(b"\r\n.\r\n"):
                    c.fill(); mid = MSGID.search(c.buf, 0, 1 << 16)
                ident = int(mid.group(1)) if mid else -1   # before the buffer changes under the match
                wire, plain = c.multiline()
                r["got"].append((n, ident, announced, wire, plain))
            r["last"] = time.monotonic()
            c.ok("QUIT"); r["quit"] = time.monotonic(); c.s.close()
        except Exception as e:
            r["errors"].append(f"session {k}: {type(e).__name__}: {e}")
    threads = [threading.Thread(target=session, args=(k,)) for k in range(sessions)]
    for t in threads: t.start()
    cpu0, ru0 = tree_user_sys(roots), resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.monotonic(); barrier.wait()
    for t in threads: t.join()
    ru1 = resource.getrusage(resource.RUSAGE_SELF)
    time.sleep(0.5)   # Dovecot's pop3 processes end after QUIT; their CPU time moves to the master
    cpu1 = tree_user_sys(roots)
    got = [g for r in res for g in r["got"]]
    errors = [e for r in res for e in r["errors"]]
    ids = [g[1] for g in got]
    missing = sorted(set(range(len(sizes))) - set(ids))
    dup = len(ids) - len(set(ids))
    bad_octets = [g for g in got if g[4] != g[2]]
    extra = [g[4] - sizes[g[1]] for g in got if 0 <= g[1] < len(sizes)]
    lasts = [r["last"] for r in res if r["last"]]
    quits = [r["quit"] for r in res if r["quit"]]
    wall = (max(lasts) - t0) if lasts else float("nan")
    orig = sum(sizes[g[1]] for g in got if 0 <= g[1] < len(sizes))
    return dict(stat_count=total, stat_octets=int(stat[2]), retr=len(got), errors=len(errors), error_sample=errors[:5],
                no_id=ids.count(-1), missing=len(missing), missing_sample=missing[:5], duplicates=dup,
                bad_octets=len(bad_octets),
                bad_octets_sample=[dict(number=g[0], id=g[1], announced=g[2], received=g[4], wire=g[3]) for g in bad_octets[:5]],
                extra_min=min(extra) if extra else None, extra_max=max(extra) if extra else None,
                extra_median=statistics.median(extra) if extra else None,
                wall_s=wall, quit_s=(max(quits) - t0) if quits else None,
                session_end_min_s=(min(lasts) - t0) if lasts else None,
                msgs_per_s=len(got) / wall, mb_per_s=orig / 1e6 / wall, orig_mb=orig / 1e6,
                wire_mb=sum(g[3] for g in got) / 1e6, received_mb=sum(g[4] for g in got) / 1e6,
                cpu_user_s=cpu1[0] - cpu0[0], cpu_sys_s=cpu1[1] - cpu0[1],
                client_cpu_s=ru1.ru_utime - ru0.ru_utime + ru1.ru_stime - ru0.ru_stime)

if __name__ == "__main__":
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "gen": gen(a[0], int(a[1]), int(a[2]), int(a[3]), int(a[4]))
    elif cmd == "maildir": maildir(a[0], a[1])
    elif cmd == "drop": drop(a[0], a[1], a[2])
    elif cmd == "warm": warm(a)
    elif cmd == "load":
        port, password, sessions, setjson, roots = a
        print(json.dumps(load(int(port), password, int(sessions), setjson, [int(x) for x in roots.split(",") if x])))
    else: raise SystemExit("drive.py gen|maildir|drop|warm|load ...")
EOF
drive() { PYTHONPATH="$repo/bench" "$py" "$work/drive.py" "$@"; }

# show_load NAME JSON: one line per timed pass, then what was wrong with the replies.
show_load() {
  local name=$1 j=$2
  printf '%-8s %s RETR in %s s (last QUIT reply %s s) = %s msg/s, %s MB/s; server CPU user %s s + sys %s s; client CPU %s s\n' \
    "$name" "$(jget "$j" retr)" "$(jget "$j" wall_s 2)" "$(jget "$j" quit_s 2)" "$(jget "$j" msgs_per_s 0)" \
    "$(jget "$j" mb_per_s 0)" "$(jget "$j" cpu_user_s 1)" "$(jget "$j" cpu_sys_s 1)" "$(jget "$j" client_cpu_s 1)"
  echo "  STAT $(jget "$j" stat_count) messages $(jget "$j" stat_octets) octets; on the wire $(jget "$j" wire_mb 1) MB," \
       "$(jget "$j" received_mb 1) MB with the dot-stuffing undone, originals $(jget "$j" orig_mb 1) MB;" \
       "received - original per message: $(jget "$j" extra_min)..$(jget "$j" extra_max) bytes (median $(jget "$j" extra_median 0))"
  [ "$(jget "$j" errors)" = 0 ] || echo "  ERRORS: $(jget "$j" errors): $(jget "$j" error_sample)"
  [ "$(jget "$j" bad_octets)" = 0 ] ||
    echo "  MISMATCH \"+OK n octets\" vs received: $(jget "$j" bad_octets) replies, e.g. $(jget "$j" bad_octets_sample)"
  [ "$(jget "$j" missing)" = 0 ] && [ "$(jget "$j" duplicates)" = 0 ] && [ "$(jget "$j" no_id)" = 0 ] ||
    echo "  WARNING: $(jget "$j" missing) messages never retrieved (e.g. $(jget "$j" missing_sample)), $(jget "$j" duplicates) twice, $(jget "$j" no_id) without a Message-ID"
}

set_dir="$work/set/msgs"
drive gen "$set_dir" "$count" "$min_size" "$max_size" "$seed"

# --- ours ----------------------------------------------------------------------------------
ours() {
  local home="$work/ferrymail" port inbox rss0 rss1 hwm
  mkdir -p "$home"
  port=$(free_port)
  inbox="$home/data/$domain/user/u/mbx/Inbox"
  # The first start creates conf/config.txt with the defaults and every folder.
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2> "$work/ferrymail.err" & svr_pid=$!
  for _ in $(seq 400); do [ -f "$home/conf/config.txt" ] && [ -e "$home/lock" ] && break; sleep 0.05; done
  sleep 0.3; kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
  adm() { "$bin/ferrymail-admin" --home "$home" "$@" >/dev/null; }
  adm config set pop3d/ipaddress 127.0.0.1
  adm config set pop3d/listenport "$port"
  adm config set pop3d/ssl/ipaddress 127.0.0.1
  adm config set pop3d/ssl/listenport "$(free_port)"
  adm config set pop3d/sslenabled 0                     # plain POP3, like the rival (ssl = no)
  adm config set pop3d/singleconnections 100            # room above POP3_BENCH_SESSIONS (default 20)
  adm config set pop3d/listenqueue 100                  # all sessions connect at once (default 10)
  for svc in smtpd imap4d rocd; do adm config set "$svc/enabled" 0; done
  adm domain add "$domain"
  echo "$pass" | "$bin/ferrymail-admin" --home "$home" user add "$user" --password-stdin >/dev/null
  # Journals are written to log/temp.log every second (default 120 s) so they can be read here.
  FERRYMAIL_JOURNAL_FLUSH_MS=1000 FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2>> "$work/ferrymail.err" & svr_pid=$!
  waitport "$port"
  drive drop "$set_dir" "$home" "$inbox"
  echo "  FerrymailSvr after the fill: VmHWM $(awk '/VmHWM/ {print $2}' "/proc/$svr_pid/status") kB," \
       "VmRSS $(awk '/VmRSS/ {print $2}' "/proc/$svr_pid/status") kB"
  drive warm "$inbox"
  rss0=$(awk '/VmRSS/ {print $2}' "/proc/$svr_pid/status")
  echo 5 > "/proc/$svr_pid/clear_refs"                  # VmHWM from here on: the RETR pass only
  drive load "$port" "$pass" "$sessions" "$work/set/set.json" "$svr_pid" > "$work/ours.load"
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$svr_pid/status")
  sleep 1.5   # one more journal flush
  rss1=$(awk '/VmRSS/ {print $2}' "/proc/$svr_pid/status")
  echo "{\"rss0\": $rss0, \"hwm\": $hwm, \"rss1\": $rss1, \"threads\": $(awk '/Threads/ {print $2}' "/proc/$svr_pid/status")}" > "$work/ours.mem"
  show_load ours "$work/ours.load"
  echo "  FerrymailSvr: VmRSS ${rss0} kB before the pass, VmHWM ${hwm} kB during it, VmRSS ${rss1} kB after;" \
       "threads $(awk '/Threads/ {print $2}' "/proc/$svr_pid/status")"
  echo "  journals in log/temp.log: $(grep -c '^5|' "$home/log/temp.log" 2>/dev/null || true) enPop3Connection," \
       "$(grep -c '^6|' "$home/log/temp.log" 2>/dev/null || true) enAuthError," \
       "$(grep -c '^7|' "$home/log/temp.log" 2>/dev/null || true) enLocalDeliveryError," \
       "$(grep -c '^9|' "$home/log/temp.log" 2>/dev/null || true) enSystemError (last ≤500 kept each)"
  grep -E '^(6|7|9)\|' "$home/log/temp.log" 2>/dev/null | cut -f1-4 | sed -E 's#/[^ :,]+/##g' |
    sort | uniq -c | sort -rn | head -5 | sed 's/^/    /' || true
  if [ -s "$home/log/events.log" ]; then echo "  log/events.log ($(wc -l < "$home/log/events.log") lines):"; head -5 "$home/log/events.log" | sed 's/^/    /'; fi
  echo "  files in log/: $(find "$home/log" -maxdepth 1 -type f -printf '%f '); debuglog files: $(find "$home/debuglog" -type f 2>/dev/null | wc -l)"
  kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
  if [ -s "$work/ferrymail.err" ]; then echo "  ours stderr:"; head -5 "$work/ferrymail.err" | sed 's/^/    /'; fi
  rm -rf "$home"
}

# --- Dovecot -------------------------------------------------------------------------------
dovecot_run() {
  local D="$work/dovecot" port
  port=$(free_port)
  mkdir -p "$D/run" "$D/state" "$D/mail"
  echo "$user:{PLAIN}$pass::::::" > "$D/passwd"
  cat > "$D/dovecot.conf" <<EOF
protocols = pop3
listen = 127.0.0.1
base_dir = $D/run
state_dir = $D/state
instance_name = ferrymail-bench-pop3
log_path = $D/dovecot.log
ssl = no
disable_plaintext_auth = no
mail_max_userip_connections = 100
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $D/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$D/mail/%u
}
mail_location = maildir:$D/mail/%u
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $port
  }
  inet_listener pop3s {
    port = 0
  }
}
EOF
  doveconf -c "$D/dovecot.conf" -n > /dev/null
  drive maildir "$set_dir" "$D/mail/$user"
  chown -R nobody:nogroup "$D/mail"
  dovecot -F -c "$D/dovecot.conf" > "$D/stdout" 2>&1 & dv_pid=$!
  waitport "$port"
  drive warm "$D/mail/$user/cur"
  drive load "$port" "$pass" "$sessions" "$work/set/set.json" "$dv_pid" > "$work/dovecot.load"
  show_load dovecot "$work/dovecot.load"
  echo "  Maildir files with the S (seen) flag after the pass: $(find "$D/mail/$user/cur" -name '*:2,*S*' | wc -l)"
  echo "  Dovecot's logouts: $(grep -c 'Disconnected: Logged out' "$D/dovecot.log" || true), retr= summed over them:" \
       "$(grep -o 'retr=[0-9]*/[0-9]*' "$D/dovecot.log" | awk -F'[=/]' '{n += $2; b += $3} END {printf "%d messages, %d bytes", n, b}');" \
       "log errors/warnings: $(grep -ciE 'error|warning|fatal|panic' "$D/dovecot.log" || true)"
  grep -hiE 'error|warning|fatal|panic' "$D/dovecot.log" | sed -E 's/^[A-Z][a-z]{2} [0-9 :]+ //' | sort | uniq -c | sort -rn | head -5 | sed 's/^/    /' || true
  kill "$dv_pid"; wait "$dv_pid" 2>/dev/null || true; dv_pid=""
  rm -rf "$D"
}

echo "pop3: RETR of all $count messages of one mailbox over $sessions sessions, 127.0.0.1" \
     "($(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg))"
for target in $targets; do
  case "$target" in
    ours) ours ;;
    dovecot) dovecot_run ;;
    *) echo "unknown target $target" >&2; exit 1 ;;
  esac
done

# --- table ---------------------------------------------------------------------------------
"$py" - "$work" <<'EOF'
import json, os, sys
work = sys.argv[1]
def get(name):
    try: return json.load(open(os.path.join(work, name)))
    except OSError: return None
cols = [(n, get(f"{k}.load")) for n, k in (("ours", "ours"), ("dovecot", "dovecot"))]
cols = [c for c in cols if c[1]]
mem = get("ours.mem")
def f(v, fmt): return "-" if v is None else fmt.format(v)
rows = [
    ("messages RETR'd / errors", lambda r: f"{r['retr']:,} / {r['errors'] + r['bad_octets'] + r['missing']}"),
    ("first connect -> last byte (s)", lambda r: f(r["wall_s"], "{:.2f}")),
    ("  -> last QUIT reply (s)", lambda r: f(r["quit_s"], "{:.2f}")),
    ("messages/s", lambda r: f(r["msgs_per_s"], "{:,.0f}")),
    ("MB/s (original messages)", lambda r: f(r["mb_per_s"], "{:,.0f}")),
    ("server CPU user + sys (s)", lambda r: f"{r['cpu_user_s']:.1f} + {r['cpu_sys_s']:.1f}"),
    ("server CPU / wall", lambda r: f"{(r['cpu_user_s'] + r['cpu_sys_s']) / r['wall_s']:.0%}"),
    ("client CPU (s)", lambda r: f(r["client_cpu_s"], "{:.1f}")),
    ("received - original (bytes)", lambda r: f"{r['extra_min']}..{r['extra_max']}"),
]
w = 31
print("\n" + "".join([f"{'':{w}}"] + [f"{n:>17}" for n, _ in cols]))
for label, fn in rows:
    print("".join([f"{label:{w}}"] + [f"{fn(r):>17}" for _, r in cols]))
if mem: print(f"{'FerrymailSvr VmHWM in the pass':{w}}{mem['hwm'] / 1024:>16.1f}M")
d = dict(cols)
if "ours" in d and "dovecot" in d:
    print(f"ratio ours / dovecot (messages/s): {d['ours']['msgs_per_s'] / d['dovecot']['msgs_per_s']:.2f}")
EOF
