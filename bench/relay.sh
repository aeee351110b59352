#!/usr/bin/env bash
# Outbound relay on loopback: N messages (default 10,000 of 4 KB) for one remote domain,
# relay.test, from the first SMTP connection until the last message has reached the
# remote side, for each of these in one run:
#   ours-keep  build/bin/FerrymailSvr in a fresh program folder with smtpsend/keepconnection 1
#              (a connection that just took a message is parked for the next one).
#   ours-new   the same with smtpsend/keepconnection 0 (a connection per message).
#              Both relay for 127.0.0.1 (conf/_smtpd_relay_ipaddress.txt) and find relay.test
#              through its MX record: system/dnsserver names a private unbound on loopback
#              that answers "relay.test MX 10 mx.relay.test" and "mx.relay.test A 127.0.0.2"
#              (and NXDOMAIN for everything else); smtpsend/delivery/port is the sink's port.
#   postfix    a private Postfix (`postfix -c DIR`, its own queue, nothing under /etc/postfix
#              read or changed) with a transport map "relay.test smtp:[127.0.0.2]:PORT", its
#              default connection caching (smtp_connection_cache_on_demand) and no TLS. It
#              needs no DNS: its resolver cannot be pointed at a port.
#   source     smtp-source straight to the sink: the client's ceiling for the same load.
# The remote side is Postfix's smtp-sink on 127.0.0.2, a fresh one per target, started with
# -c: it prints running counters (sessions ended, QUITs, messages) that the driver reads
# every 20 ms, which costs far less than dumping every message to a file. The load is one
# smtp-source -d with 20 sessions that keep their connections (-s 20 -m N -l SIZE), from
# 127.0.0.1 to the target's SMTP port. A run ends when the sink has counted all N messages,
# or after 20 s in which the count did not move (then reported incomplete, with the time of
# the last one). The driver also samples every 0.25 s how many connections the sink holds
# open (`ss`), and reports the server's CPU time (the whole process tree: FerrymailSvr, or
# Postfix's master with all its children), the client's, the sink's, the disk's write and
# flush requests (/proc/diskstats, the whole disk), the machine's interrupt time (loopback
# TCP runs mostly in softirq) and the CPU time of everything else meanwhile: kernel threads
# (journal commits, writeback) and any other work sharing the cores, which shows up here.
# After the run the server is stopped, so the sink's count of ended sessions is the number
# of connections it took, and a count above N means a message went out twice.
# For ours, last: the peak resident size (VmHWM), what was left behind in the queue
# folders (a message waiting in "delay" is tried again only after
# smtpsend/delivery/retryinterval, 600 s), the debuglog folder and the error journals in
# log/temp.log (flushed every second for this run): "8|" lines are remote delivery errors,
# "9|" system errors.
#
#   bench/relay.sh                    (run as root; needs postfix, unbound, dnsutils, iproute2, python3)
#   env: RELAY_BENCH_MESSAGES (10000), RELAY_BENCH_SIZE (4096), RELAY_BENCH_SESSIONS (20),
#        RELAY_BENCH_TARGETS ("ours-keep ours-new postfix source"), FERRYMAIL_BIN_DIR
#        (build/bin), FERRYMAIL_BENCH_DIR (/tmp)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"
bench_require /usr/sbin/smtp-source /usr/sbin/smtp-sink /usr/sbin/postfix /usr/sbin/unbound /usr/bin/dig /usr/bin/ss
bench_binaries
count="${RELAY_BENCH_MESSAGES:-10000}"
size="${RELAY_BENCH_SIZE:-4096}"
sessions="${RELAY_BENCH_SESSIONS:-20}"
targets="${RELAY_BENCH_TARGETS:-ours-keep ours-new postfix source}"
py=/usr/bin/python3
sink_ip=127.0.0.2
domain=relay.test

bench_workdir relay

# --- the driver: load, sink counter, connection samples, JSON out ---------------------------
cat > "$work/drive.py" <<'EOF'
import json, os, re, resource, subprocess, sys, time

from proc_stats import tree_cpu

def disk(path):
    """(writes completed, flushes completed) of the disk holding PATH."""
    dev = os.stat(path).st_dev
    for line in open("/proc/diskstats"):
        f = line.split()
        if (int(f[0]), int(f[1])) == (os.major(dev), os.minor(dev)):
            return int(f[7]), int(f[18]) if len(f) > 18 else 0
    return 0, 0

def machine_busy():
    """CPU seconds the whole machine spent busy (every core) and, of those, in interrupts:
    loopback TCP is mostly handled in softirq, which no process is charged for."""
    f = [int(x) for x in open("/proc/stat").readline().split()[1:9]]
    tick = os.sysconf("SC_CLK_TCK")
    return (sum(f) - f[3] - f[4]) / tick, (f[5] + f[6]) / tick

COUNTER = re.compile(rb"sess=(\d+) quit=(\d+) mesg=(\d+)\r")

class Sink:
    """smtp-sink -c rewrites one counter line (ended with CR) after every session end,
    QUIT and message; only the newest complete one matters."""
    def __init__(self, path): self.f, self.tail, self.last = open(path, "rb"), b"", (0, 0, 0)
    def read(self):
        self.tail += self.f.read()
        found = COUNTER.findall(self.tail[-4096:])
        if found: self.last = tuple(int(x) for x in found[-1])
        self.tail = self.tail[-200:]
        return self.last

def open_connections(ip, port):
    out = subprocess.run(["ss", "-Htn", "state", "established", "src", f"{ip}:{port}"],
                         capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())

def load(target, total, sessions, size, sink_out, sink_port, roots, dns, sink_pid, work):
    host, port = target.rsplit(":", 1)
    cmd = ["/usr/sbin/smtp-source", "-d", "-s", str(sessions), "-m", str(total), "-l", str(size),
           "-f", "sender@example.test", "-t", "rcpt@relay.test", "-M", "client.example.test", f"{host}:{port}"]
    sink = Sink(sink_out)
    sess0, quit0, _ = sink.read()   # the readiness probe's session
    cpu0, dns0 = tree_cpu(roots), sum(tree_cpu(dns).values())
    sink0, disk0, busy0 = sum(tree_cpu([sink_pid]).values()), disk(work), machine_busy()
    t0 = time.time()
    client = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    accepted = None
    n, last_change, peak, next_sample = 0, t0, 0, t0
    while True:
        time.sleep(0.02)
        now = time.time()
        if accepted is None and client.poll() is not None: accepted = now
        m = sink.read()[2]
        if m != n: n, last_change = m, now
        if now >= next_sample:
            peak, next_sample = max(peak, open_connections("127.0.0.2", sink_port)), now + 0.25
        if n >= total: break
        # Nothing new at the sink for 20 s: the rest is lost or waits for a retry.
        if now - last_change > 20: break
    if accepted is None:
        try: client.wait(timeout=30)
        except subprocess.TimeoutExpired: client.kill(); client.wait()
        accepted = time.time()
    err = client.stderr.read().decode(errors="replace").strip()
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu1, dns1 = tree_cpu(roots), sum(tree_cpu(dns).values())
    sink1, disk1, busy1 = sum(tree_cpu([sink_pid]).values()), disk(work), machine_busy()
    cpu = {k: v - cpu0.get(k, 0) for k, v in cpu1.items()}
    client_cpu = ru.ru_utime + ru.ru_stime
    known = sum(cpu.values()) + (dns1 - dns0) + (sink1 - sink0) + client_cpu + (busy1[1] - busy0[1])
    top = sorted(((v, k) for k, v in cpu.items() if v >= 0.05), reverse=True)[:5]
    return dict(total=total, accepted_s=accepted - t0, done_s=last_change - t0, at_sink=n, sess0=sess0, quit0=quit0,
                server_cpu_s=sum(cpu.values()) if roots else None,
                server_cpu_by_name=", ".join(f"{k} {v:.1f}" for v, k in top),
                dns_cpu_s=dns1 - dns0 if dns else None, client_cpu_s=client_cpu, sink_cpu_s=sink1 - sink0,
                irq_cpu_s=busy1[1] - busy0[1], other_cpu_s=busy1[0] - busy0[0] - known,
                disk_writes=disk1[0] - disk0[0], disk_flushes=disk1[1] - disk0[1],
                peak_connections=peak, client_rc=client.returncode, client_error=err[:300])

if __name__ == "__main__":
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "load":
        target, total, sessions, size, sink_out, sink_port, roots, dns, sink_pid, work = a
        pids = lambda text: [int(x) for x in text.split(",") if x]
        r = load(target, int(total), int(sessions), int(size), sink_out, int(sink_port), pids(roots), pids(dns),
                 int(sink_pid), work)
    elif cmd == "counters":   # the sink's final counters, once every client has gone
        s = Sink(a[0]); time.sleep(0.3); sess, quit_, mesg = s.read()
        r = dict(sessions=sess, quits=quit_, messages=mesg)
    else:
        raise SystemExit("drive.py load|counters ...")
    print(json.dumps(r))
EOF
drive() { PYTHONPATH="$repo/bench" "$py" "$work/drive.py" "$@"; }

# start_sink NAME: a fresh smtp-sink on $sink_ip:$sink_port writing its counters to $work/NAME.sink.
start_sink() {
  sink_port=$(free_port)
  # -m: never hold a client back (ours may open one connection per delivery worker).
  /usr/sbin/smtp-sink -c -u nobody -m 1000 "$sink_ip:$sink_port" 1024 > "$work/$1.sink" 2>&1 & sink_pid=$!
  for _ in $(seq 400); do (exec 3<>/dev/tcp/$sink_ip/"$sink_port") 2>/dev/null && break; sleep 0.05; done
  sleep 0.1   # the probe above is a session too: the driver counts from the line it leaves
}
# stop_sink NAME: the sink's final counters into $work/NAME.counters, then stops it.
stop_sink() {
  drive counters "$work/$1.sink" > "$work/$1.counters"
  kill "$sink_pid"; wait "$sink_pid" 2>/dev/null || true; sink_pid=""
}

# show NAME: one line per run, with the sink's final counters and warnings.
show() {
  local name=$1 j="$work/$1.load" c="$work/$1.counters" rate
  rate=$("$py" -c 'import json,sys; r=json.load(open(sys.argv[1])); print("%.0f" % (r["at_sink"] / r["done_s"]))' "$j")
  printf '%-10s accepted in %6s s, last at the sink after %6s s = %5s msg/s; CPU: server %5s s, client %4s s, sink %4s s\n' \
    "$name" "$(jget "$j" accepted_s 2)" "$(jget "$j" done_s 2)" "$rate" \
    "$(jget "$j" server_cpu_s 1)" "$(jget "$j" client_cpu_s 1)" "$(jget "$j" sink_cpu_s 1)"
  echo "  disk: $(jget "$j" disk_writes) writes, $(jget "$j" disk_flushes) flushes (the whole disk); interrupts" \
       "(softirq) $(jget "$j" irq_cpu_s 1) s; CPU of everything else (kernel threads, other work) $(jget "$j" other_cpu_s 1) s"
  echo "  sink: $(jget "$j" at_sink) messages; $(( $(jget "$c" sessions) - $(jget "$j" sess0) )) connections" \
       "($(( $(jget "$c" quits) - $(jget "$j" quit0) )) ended with QUIT)," \
       "at most $(jget "$j" peak_connections) open at once (sampled every 0.25 s)"
  [ -z "$(jget "$j" server_cpu_by_name)" ] ||
    echo "  server CPU s by process: $(jget "$j" server_cpu_by_name) (reaped children count under their parent)"
  [ "$(jget "$j" dns_cpu_s 1)" = - ] ||
    echo "  unbound CPU $(jget "$j" dns_cpu_s 1) s (MX and address look-ups, not in the server's figure)"
  [ "$(jget "$j" client_rc)" = 0 ] || echo "  client exit $(jget "$j" client_rc): $(jget "$j" client_error)"
  [ "$(jget "$j" at_sink)" = "$count" ] ||
    echo "  WARNING: only $(jget "$j" at_sink) of $count messages reached the sink (none more for 20 s)"
  # The run stops at N: a later count above it means some message went out twice.
  [ "$(jget "$c" messages)" -le "$count" ] ||
    echo "  WARNING: the sink counted $(jget "$c" messages) messages by the end, more than the $count sent"
}

# --- DNS for ours: unbound on loopback ------------------------------------------------------
start_dns() { start_mx_dns "$work" "$domain" "$sink_ip"; }

# --- ours ---------------------------------------------------------------------------------
ours() {
  local name=$1 keep=$2 home="$work/$1" port left hwm
  port=$(free_port)
  start_sink "$name"
  ferrymail_prepare "$bin" "$home" "$port"
  adm() { "$bin/ferrymail-admin" --home "$home" "$@" >/dev/null; }
  adm config set smtpd/message/maxcount 100000          # one session sends up to N/20 messages
  adm config set _smtpd_relay_ipaddress 127.0.0.1       # with smtpd/relay/flag 1: these may relay
  adm config set system/dnsserver "127.0.0.1:$dns_port"
  adm config set smtpsend/delivery/port "$sink_port"
  adm config set smtpsend/keepconnection "$keep"
  grep -qx '127.0.0.1' "$home/conf/_smtpd_relay_ipaddress.txt" || { echo "relay list not written" >&2; exit 1; }
  # Journals are written to log/temp.log every second (default 120 s) so they can be read here.
  FERRYMAIL_JOURNAL_FLUSH_MS=1000 FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2>> "$work/$name.err" & svr_pid=$!
  waitport "$port"
  drive load "127.0.0.1:$port" "$count" "$sessions" "$size" "$work/$name.sink" "$sink_port" \
    "$svr_pid" "$dns_pid" "$sink_pid" "$work" > "$work/$name.load"
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$svr_pid/status")
  echo "$hwm" > "$work/$name.hwm"
  sleep 1.5   # one more journal flush
  left=$(for d in "$home"/queue* "$home"/q[0-9]* "$home"/delay "$home"/pickup "$home"/pending "$home"/lpending \
                 "$home"/report "$home"/temp "$home"/vtemp; do
           n=$(find "$d" -type f ! -name '.spare-*' | wc -l); [ "$n" = 0 ] || printf '%s=%s ' "${d##*/}" "$n"; done)
  kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
  stop_sink "$name"
  show "$name"
  echo "  FerrymailSvr VmHWM ${hwm} kB; left in queue folders: ${left:-none}; debuglog files: $(find "$home/debuglog" -type f | wc -l)"
  echo "$left" > "$work/$name.left"
  local t="$home/log/temp.log"
  echo "  journals in log/temp.log (last ≤500 of each kept): $(grep -c '^1|' "$t" 2>/dev/null || true) enMessageSent," \
       "$(grep -c '^8|' "$t" 2>/dev/null || true) enRemoteDeliveryError, $(grep -c '^9|' "$t" 2>/dev/null || true) enSystemError"
  grep -cE '^8\|' "$t" > "$work/$name.err8" 2>/dev/null || true
  # Grouped by description, with queue file names and numbers in paths taken out.
  grep -E '^(8|9)\|' "$t" 2>/dev/null | awk -F'\t' '{ print (/^8/ ? "remote delivery error: " $4 : "system error " substr($1, 3) ": " $2) }' |
    sed -E 's#/[^ :,]+/##g; s#[0-9]{15,}\.(out|eml)#NAME.\1#g' | sort | uniq -c | sort -rn | head -6 | sed 's/^/    /' || true
  if [ -n "$left" ]; then   # its envelope lines say where it stands
    local one; one=$(find "$home"/delay "$home"/queue* -type f 2>/dev/null | sort | head -1 || true)
    echo "  a file left behind: ${one#"$home"/}"
    [ -z "$one" ] || head -c 600 "$one" | tr -d '\r' | grep -E '^(X-|Received)' | head -6 | sed 's/^/    /' || true
  fi
  if [ -s "$home/log/events.log" ]; then
    echo "  log/events.log ($(wc -l < "$home/log/events.log") lines):"; head -5 "$home/log/events.log" | sed 's/^/    /'
  fi
  if [ -s "$work/$name.err" ]; then echo "  stderr:"; head -5 "$work/$name.err" | sed 's/^/    /'; fi
  rm -rf "$home"
}

# --- Postfix ------------------------------------------------------------------------------
postfix_relay() {
  local P="$work/pf" port master
  port=$(free_port)
  start_sink postfix
  mkdir -p "$P/conf" "$P/queue" "$P/data"
  chown postfix "$P/data"
  echo "$domain smtp:[$sink_ip]:$sink_port" > "$P/conf/transport"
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
transport_maps = texthash:$P/conf/transport
smtp_tls_security_level = none
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
EOF
  postfix_private_start "$P" "$port"
  master=$(tr -d ' ' < "$P/queue/pid/master.pid")
  drive load "127.0.0.1:$port" "$count" "$sessions" "$size" "$work/postfix.sink" "$sink_port" \
    "$master" "" "$sink_pid" "$work" > "$work/postfix.load"
  local left; left=$(find "$P/queue/incoming" "$P/queue/active" "$P/queue/deferred" "$P/queue/maildrop" -type f | wc -l)
  postfix_private_stop
  sleep 0.5
  stop_sink postfix
  show postfix
  echo "  left in Postfix's queue: $left; log warnings/errors/rejects: $(grep -cE 'warning|error|fatal|reject' "$P/maillog" || true)"
  grep -hE 'warning|error|fatal|reject' "$P/maillog" 2>/dev/null | sed -E 's/^.*\]: //; s/[0-9A-F]{10,}/ID/g' |
    sort | uniq -c | sort -rn | head -5 | sed 's/^/    /' || true
  rm -rf "$P"
}

# --- smtp-source straight to the sink -------------------------------------------------------
source_only() {
  start_sink source
  drive load "$sink_ip:$sink_port" "$count" "$sessions" "$size" "$work/source.sink" "$sink_port" \
    "" "" "$sink_pid" "$work" > "$work/source.load"
  stop_sink source
  show source
}

echo "outbound relay: $count messages of $size bytes to $domain, $sessions client sessions (-d), sink on $sink_ip" \
     "($(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg))"
for target in $targets; do
  case "$target" in
    ours-keep|ours-new) [ -n "$dns_pid" ] || start_dns; ours "$target" "$([ "$target" = ours-keep ] && echo 1 || echo 0)" ;;
    postfix) postfix_relay ;;
    source) source_only ;;
    *) echo "unknown target $target" >&2; exit 1 ;;
  esac
done

# --- table ---------------------------------------------------------------------------------
"$py" - "$work" "$count" $targets <<'EOF'
import json, os, sys
work, count, targets = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def get(name):
    try: return json.load(open(os.path.join(work, name)))
    except (OSError, ValueError): return None
def text(name):
    try: return open(os.path.join(work, name)).read().strip()
    except OSError: return None
cols = [(t, get(t + ".load"), get(t + ".counters"), text(t + ".hwm"), text(t + ".left"), text(t + ".err8")) for t in targets]
cols = [c for c in cols if c[1]]
def f(v, fmt): return "-" if v is None else fmt.format(v)
rows = [
    ("all accepted (s)", lambda l, c, h, lf, e: f(l["accepted_s"], "{:.2f}")),
    ("last at the sink (s)", lambda l, c, h, lf, e: f(l["done_s"], "{:.2f}")),
    ("msg/s, connect -> sink", lambda l, c, h, lf, e: f(l["at_sink"] / l["done_s"], "{:,.0f}")),
    ("at the sink", lambda l, c, h, lf, e: f"{l['at_sink']:,} of {l['total']:,}"),
    ("at the sink by the end", lambda l, c, h, lf, e: f(c and c["messages"], "{:,}")),
    ("sink connections", lambda l, c, h, lf, e: f(c and c["sessions"] - l["sess0"], "{:,}")),
    ("most open at once", lambda l, c, h, lf, e: f(l["peak_connections"], "{:,}")),
    ("server CPU (s)", lambda l, c, h, lf, e: f(l["server_cpu_s"], "{:.1f}")),
    ("unbound CPU (s)", lambda l, c, h, lf, e: f(l.get("dns_cpu_s"), "{:.1f}")),
    ("disk flushes", lambda l, c, h, lf, e: f(l["disk_flushes"], "{:,}")),
    ("softirq CPU (s)", lambda l, c, h, lf, e: f(l["irq_cpu_s"], "{:.1f}")),
    ("everything else CPU (s)", lambda l, c, h, lf, e: f(l["other_cpu_s"], "{:.1f}")),
    ("client CPU (s)", lambda l, c, h, lf, e: f(l["client_cpu_s"], "{:.1f}")),
    ("VmHWM (MB)", lambda l, c, h, lf, e: f(int(h) / 1024 if h else None, "{:.1f}")),
    ("left in queue folders", lambda l, c, h, lf, e: "-" if lf is None else (lf or "none")),
    ("journal 8 lines", lambda l, c, h, lf, e: e or "-"),
]
w = 26
print("\n" + "".join([f"{'':{w}}"] + [f"{c[0]:>18}" for c in cols]))
for label, fn in rows:
    print("".join([f"{label:{w}}"] + [f"{fn(*c[1:]):>18}" for c in cols]))
EOF
