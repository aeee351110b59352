#!/usr/bin/env bash
# SMTP acceptance with DNS blocklists and SPF on, against the same with them off, and
# against Postfix with reject_rbl_client on the same zone, in one run. Every session comes
# from one of ADDRESSES client addresses (127.1.x.y; all of 127/8 is local on Linux) and
# carries one 1 KB message; every tenth address is listed on bl.bench.test, so its RCPT is
# refused (501 here, 554 from Postfix). The zone and the sender's SPF record
# ("v=spf1 ip4:127.1.0.0/16 -all") come from a local unbound.
#
# The whole run happens in a private network and mount namespace (unshare): unbound can
# listen on 127.0.0.1:53 and /etc/resolv.conf can name it (Postfix reads only that) without
# touching the host. Targets, each with a fresh server:
#   ours-off    the sender is trusted ("_avs_trustedfrom"), so neither SPF nor the
#               blocklists run: the checks-off baseline
#   ours-on     blocklists and SPF on. "cold": the first pass over the addresses, every
#               answer asked of DNS; "warm": the next pass, blocklist answers from the cache
#               (SPF has no cache: one TXT question per session either way)
#   pf-off      Postfix smtpd, no client restrictions
#   pf-on       Postfix smtpd with smtpd_client_restrictions = reject_rbl_client bl.bench.test
#               (Postfix has no SPF of its own and no blocklist cache: cold and warm ask alike)
# Both servers only queue (ours: smtpsend/delivery/stop; Postfix: the hold queue), with
# their default durability, and Postfix's reverse lookup of clients is off, as ours has none.
#
#   bench/rbl_accept.sh                (run as root; needs unbound, postfix, python3)
#   env: RBL_BENCH_ADDRESSES (1000), RBL_BENCH_PROCS (8), RBL_BENCH_RUNS (3),
#        FERRYMAIL_BIN_DIR (build/bin), FERRYMAIL_BENCH_DIR (/tmp)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
if [ -z "${RBL_BENCH_IN_NS:-}" ]; then
  exec unshare --net --mount env RBL_BENCH_IN_NS=1 "$0" "$@"
fi
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"
bench_require /usr/sbin/postfix /usr/sbin/unbound
bench_binaries
addresses="${RBL_BENCH_ADDRESSES:-1000}"
procs="${RBL_BENCH_PROCS:-8}"
runs="${RBL_BENCH_RUNS:-3}"
py=/usr/bin/python3
rcpt=u@example.test

bench_workdir rbl-accept
ip link set lo up

# --- DNS -----------------------------------------------------------------------------------
{
  printf '%s\n' "server:" "  interface: 127.0.0.1" "  port: 53" "  do-ip6: no" "  do-daemonize: no" \
    '  username: ""' '  chroot: ""' '  pidfile: ""' "  use-syslog: no" '  logfile: ""' \
    '  module-config: "iterator"' "  access-control: 127.0.0.0/8 allow" "  num-threads: 1" \
    '  local-zone: "." static' '  local-zone: "test." static' \
    "  local-data: 'spf.bench.test. IN TXT \"v=spf1 ip4:127.1.0.0/16 -all\"'"
  for ((k = 0; k < addresses; k += 10)); do
    echo "  local-data: '$((k % 250 + 1)).$((k / 250)).1.127.bl.bench.test. IN A 127.0.0.2'"
  done
} > "$work/unbound.conf"
unbound -d -c "$work/unbound.conf" > "$work/unbound.log" 2>&1 & dns_pid=$!
echo "nameserver 127.0.0.1" > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
for _ in $(seq 100); do "$py" -c 'import socket; socket.getaddrinfo("localhost", 25)' 2>/dev/null && \
  dig +short +time=1 +tries=1 @127.0.0.1 spf.bench.test TXT 2>/dev/null | grep -q spf1 && break; sleep 0.05; done

results=()
# load NAME PORT: one pass over the addresses; prints and records the rate.
load() {
  local name=$1 port=$2 out="$work/load.json"
  "$py" "$repo/bench/rbl_load.py" "$port" "$addresses" "$addresses" "$procs" "$out"
  printf '%-14s %7.0f sessions/s   accepted %5s refused %5s   p50 %6.2f ms  p99 %7.2f ms\n' "$name" \
    "$(jget "$out" rate 1)" "$(jget "$out" accepted)" "$(jget "$out" refused)" "$(jget "$out" p50_ms 2)" \
    "$(jget "$out" p99_ms 2)"
  results+=("$name=$(jget "$out" rate 0)")
}

# --- ours ----------------------------------------------------------------------------------
ours_home="$work/ferrymail"
ours_port=""
ours_setup() {
  mkdir -p "$ours_home"
  ours_port=$(free_port)
  FERRYMAIL_HOME="$ours_home" "$bin/FerrymailSvr" /s 2> "$work/ferrymail.err" & svr_pid=$!
  for _ in $(seq 400); do [ -f "$ours_home/conf/config.txt" ] && [ -e "$ours_home/lock" ] && break; sleep 0.05; done
  sleep 0.3; kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
  adm() { "$bin/ferrymail-admin" --home "$ours_home" "$@" >/dev/null; }
  adm config set smtpd/ipaddress 127.0.0.1
  adm config set smtpd/listenport "$ours_port"
  adm config set smtpd/listenqueue 100
  adm config set smtpsend/delivery/stop 1
  adm config set system/dnsserver 127.0.0.1
  for svc in smtpd/ssl pop3d pop3d/ssl imap4d imap4d/ssl rocd; do
    adm config set "$svc/ipaddress" 127.0.0.1
    adm config set "$svc/listenport" "$(free_port)"
  done
  adm domain add example.test
  echo "Bench-pass1" | "$bin/ferrymail-admin" --home "$ours_home" user add "$rcpt" --password-stdin >/dev/null
  printf 'bl.bench.test\r\n' > "$ours_home/conf/_rbls_servers.txt"
  : > "$ours_home/conf/_rbls_trustedip.txt"
}
ours_start() {  # ours_start on|off
  if [ "$1" = on ]; then : > "$ours_home/conf/_avs_trustedfrom.txt"
  else printf 'a@spf.bench.test\r\n' > "$ours_home/conf/_avs_trustedfrom.txt"; fi
  FERRYMAIL_HOME="$ours_home" "$bin/FerrymailSvr" /s 2>> "$work/ferrymail.err" & svr_pid=$!
  waitport "$ours_port"
}
ours_stop() { kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""; }

# --- postfix -------------------------------------------------------------------------------
P="$work/pf"
pf_port=""
pf_start() {  # pf_start on|off
  local restrictions=""
  [ "$1" = on ] && restrictions="smtpd_client_restrictions = reject_rbl_client bl.bench.test"
  pf_port=$(free_port)
  postfix_hold_start "$P" "$pf_port" "$restrictions"
}
pf_stop() { postfix_private_stop; sleep 0.5; }

echo "rbl_accept: $addresses client addresses (every tenth listed), one 1 KB message per session," \
     "$procs client processes, $runs runs, $(nproc) CPUs"
ours_setup
for run in $(seq "$runs"); do
  echo "run $run"
  ours_start off; load ours-off "$ours_port"; load ours-off "$ours_port"; ours_stop
  ours_start on; load ours-on-cold "$ours_port"; load ours-on-warm "$ours_port"; ours_stop
  pf_start off; load pf-off "$pf_port"; load pf-off "$pf_port"; pf_stop
  pf_start on; load pf-on-cold "$pf_port"; load pf-on-warm "$pf_port"; pf_stop
done

# Medians over the runs (the two off passes of a run both count).
"$py" - "${results[@]}" <<'EOF'
import statistics, sys
rates = {}
for item in sys.argv[1:]:
    name, _, rate = item.partition("=")
    rates.setdefault(name, []).append(float(rate))
med = {name: statistics.median(values) for name, values in rates.items()}
for name, value in med.items():
    print(f"median {name:14s} {value:7.0f} sessions/s  ({len(rates[name])} passes)")
print(f"ours warm / ours off      {med['ours-on-warm'] / med['ours-off']:.2f}")
print(f"ours cold / ours off      {med['ours-on-cold'] / med['ours-off']:.2f}")
print(f"ours cold / postfix on    {med['ours-on-cold'] / med['pf-on-cold']:.2f}")
print(f"ours warm / postfix on    {med['ours-on-warm'] / med['pf-on-warm']:.2f}")
print(f"postfix on / postfix off  {med['pf-on-cold'] / med['pf-off']:.2f}")
EOF
