#!/usr/bin/env bash
# SMTP acceptance with the submission traffic limits on, against the same with them off,
# in one run, with the window already holding 100,000 remembered recipients and 2,000
# rules loaded (1,000 user rules and 1,000 address rules, "*@*", "*" and a loopback line
# among them). Each server is filled the honest way, through SMTP: before the measured
# passes, bench/traffic_load.py sends 500 unauthenticated messages from 200 client
# addresses (127.3.0.1-127.3.0.200, relay allowed by address) and 500 messages from 50
# users authenticated with AUTH LOGIN (user<j>@domain<j>.test), each to 100 remote
# recipients: 100,000 accepted recipients, which the limits-on server remembers. Nothing
# is delivered (smtpsend/delivery/stop). Then two measured passes, one 1 KB message per
# session, 8 client processes:
#   anon  from the same 200 addresses, unauthenticated, to a local mailbox: CheckAddress
#         at the end of DATA walks the address's ~250 remembered recipients
#   auth  the 50 users, authenticated, each message to one remote recipient: CheckUser at
#         RCPT and at the end of DATA walks the user's and its domain's ~1,000
# Limits are set high enough that nothing is refused, so both servers do the same work
# apart from the checks; "traffic/interval" is 60 minutes so no entry leaves the window
# during the run. Postfix has no limit on what a user or address sent within a window
# over remembered mail; its nearest feature, anvil's per-client rate counters
# (smtpd_client_message_rate_limit and smtpd_client_recipient_rate_limit), is measured
# beside ours for the anon pass, set as high, loopback not exempted.
# The server's resident size is read before and after the fill: the growth per
# remembered recipient, limits on minus limits off, is the memory one entry costs.
#
#   bench/traffic_accept.sh         (run as root; needs python3, postfix)
#   env: TRAFFIC_BENCH_SESSIONS (2000 per pass), TRAFFIC_BENCH_RUNS (3),
#        TRAFFIC_BENCH_PROCS (8), FERRYMAIL_BIN_DIR (build/bin), FERRYMAIL_BENCH_DIR (/tmp)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"
bench_require /usr/sbin/postfix
bench_binaries
sessions="${TRAFFIC_BENCH_SESSIONS:-2000}"
runs="${TRAFFIC_BENCH_RUNS:-3}"
procs="${TRAFFIC_BENCH_PROCS:-8}"
py=/usr/bin/python3

bench_workdir traffic-accept

results=()
# load NAME PORT MODE SESSIONS RECIPIENTS [PID]: one pass; prints and records the rate.
load() {
  local name=$1 port=$2 mode=$3 count=$4 rcpts=$5 pid=${6:-} out="$work/load.json" cpu0="" cpu="-"
  [ -n "$pid" ] && cpu0=$(proc_cpu_ms "$pid")
  "$py" "$repo/bench/traffic_load.py" "$port" "$mode" "$count" "$rcpts" "$procs" "$out"
  [ -n "$pid" ] && cpu=$(awk -v a="$cpu0" -v b="$(proc_cpu_ms "$pid")" -v n="$count" 'BEGIN { printf "%.3f", (b - a) / n }')
  printf '%-16s %7.0f sessions/s   accepted %5s refused %5s   p50 %6.2f ms  p99 %7.2f ms   server CPU %s ms/session\n' \
    "$name" "$(jget "$out" rate 1)" "$(jget "$out" accepted)" "$(jget "$out" refused)" "$(jget "$out" p50_ms 2)" \
    "$(jget "$out" p99_ms 2)" "$cpu"
  [ "$(jget "$out" refused)" = 0 ] || echo "  WARNING: refusals"
  results+=("$name=$(jget "$out" rate 0)=$cpu")
}
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# --- ours ----------------------------------------------------------------------------------
home="$work/ferrymail"
ours_port=""
adm() { "$bin/ferrymail-admin" --home "$home" "$@" >/dev/null; }
ours_setup() {
  ours_port=$(free_port)
  ours_new_home "$home" "$ours_port" "$work/ferrymail.err"
  adm config set smtpd/listenqueue 100
  adm config set smtpd/singleconnections 50
  adm config set smtpd/relay/flag 1
  adm config set rbls/enabled 0
  adm config set traffic/interval 60
  printf '127.3.*\r\n' > "$home/conf/_smtpd_relay_ipaddress.txt"
  adm domain add example.test
  echo "Bench-pass1" | "$bin/ferrymail-admin" --home "$home" user add u@example.test --password-stdin >/dev/null
  for j in $(seq 0 49); do
    adm domain add "domain$j.test"
    echo "Bench-pass1" | "$bin/ferrymail-admin" --home "$home" user add "user$j@domain$j.test" --password-stdin >/dev/null
  done
  "$py" - "$home/conf" <<'PYEOF'
import sys
users = "".join(f"user{i}@domain{i % 50}.test: 100000/2000\r\n" for i in range(1000))
ips = "".join(f"10.0.{i // 250}.{i % 250}: 100000/2000\r\n" for i in range(999))
open(sys.argv[1] + "/_traffic_user_rule.txt", "w", newline="").write(users + "*@*: 100000/2000\r\n*: 1000000\r\n")
open(sys.argv[1] + "/_traffic_ip_rule.txt", "w", newline="").write(ips + "127.*: 100000/2000\r\n")
PYEOF
}
ours_run() {  # ours_run on|off
  local on=1 rss0 rss1
  [ "$1" = off ] && on=0
  adm config set traffic/enabled "$on"
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2>> "$work/ferrymail.err" & svr_pid=$!
  waitport "$ours_port"
  rss0=$(rss_kb "$svr_pid")
  "$py" "$repo/bench/traffic_load.py" "$ours_port" anon 500 100 "$procs" "$work/fill.json"
  "$py" "$repo/bench/traffic_load.py" "$ours_port" auth 500 100 "$procs" "$work/fill2.json"
  rss1=$(rss_kb "$svr_pid")
  echo "  limits $1: filled with $(( $(jget "$work/fill.json" accepted) * 100 + $(jget "$work/fill2.json" accepted) * 100 )) recipients; VmRSS $rss0 -> $rss1 kB"
  results+=("rss-$1=$(( rss1 - rss0 ))=-")
  load "ours-$1-anon" "$ours_port" anon "$sessions" 1 "$svr_pid"
  load "ours-$1-auth" "$ours_port" auth "$sessions" 1 "$svr_pid"
  kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
  find "$home" -name '*.eml' -type f -delete
}

# --- postfix -------------------------------------------------------------------------------
P="$work/pf"
pf_run() {  # pf_run on|off
  local port limits=()
  port=$(free_port)
  [ "$1" = on ] && limits=("smtpd_client_message_rate_limit = 100000" "smtpd_client_recipient_rate_limit = 100000"
                           "anvil_rate_time_unit = 3600s" "smtpd_client_event_limit_exceptions =")
  postfix_hold_start "$P" "$port" "${limits[@]}"
  load "pf-$1-anon" "$port" anon "$sessions" 1
  postfix_private_stop
  sleep 0.5
}

echo "traffic_accept: $sessions sessions per pass, $procs client processes, $runs runs, $(nproc) CPUs," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
ours_setup
for run in $(seq "$runs"); do
  echo "run $run"
  ours_run on
  ours_run off
  pf_run on
  pf_run off
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"

"$py" - "${results[@]}" <<'PYEOF'
import statistics, sys
rates, cpus = {}, {}
for item in sys.argv[1:]:
    name, rate, cpu = item.split("=")
    rates.setdefault(name, []).append(float(rate))
    if cpu != "-":
        cpus.setdefault(name, []).append(float(cpu))
med = {name: statistics.median(values) for name, values in rates.items()}
cpu = {name: statistics.median(values) for name, values in cpus.items()}
for name in sorted(med):
    if name.startswith("rss-"):
        continue
    extra = f"  server CPU {cpu[name]:.3f} ms/session" if name in cpu else ""
    print(f"median {name:16s} {med[name]:7.0f} sessions/s{extra}")
for kind in ("anon", "auth"):
    on, off = f"ours-on-{kind}", f"ours-off-{kind}"
    print(f"ours on / off ({kind}): rate {med[on] / med[off]:.3f}, CPU {cpu[on] / cpu[off]:.3f}")
print(f"postfix on / off (anon): rate {med['pf-on-anon'] / med['pf-off-anon']:.3f}")
print(f"ours on / postfix on (anon): rate {med['ours-on-anon'] / med['pf-on-anon']:.2f}")
grow = (med["rss-on"] - med["rss-off"]) * 1024 / 100000
print(f"resident growth over the fill: on {med['rss-on']:.0f} kB, off {med['rss-off']:.0f} kB;"
      f" per remembered recipient {grow:.0f} bytes")
PYEOF
