#!/usr/bin/env bash
# End-of-data time of a 10 MB message over SMTP with the reception content checks on and
# off, and Postfix with its own header and body checks on and off, in one run. The message
# (made once by Python): 4 MiB of ISO-8859-1 text with 1,000 links to 1,000 different
# domains, and a zip attachment (Python's zipfile) of 4.5 MiB of incompressible data,
# base64-encoded: about 10.2 MB (other sizes keep these shares). It is sent MESSAGES times per pass by bench/eod_load.py
# from 127.0.0.3 (an outside client: neither authenticated nor allowed to relay), a new
# session each, and each pass reports the medians of
#   eod   the time from the end mark to the reply (the body already read by the server), and
#   data  the whole DATA phase, transfer of the 10 MB included,
# and the server's CPU time per message. Targets, each in a fresh server process:
#   ours-off       avd/enabled 0 and avs/enabled 0: the message is never read back
#   ours-defaults  both checks on with the default size gates: above 5120 KB the archive
#                  inspection is skipped and above 2048 KB the content tests are, so a 10 MB
#                  message gets only the attachment-name listing
#   ours-all       the gates raised to 20 MB, so every test runs: attachment names, the zip
#                  directory, headers, subject and body word lists (two of them PCRE2
#                  expressions), the number list, link extraction and 10 URI lookups
#                  against a local unbound that answers "no such name" (the first message
#                  asks, later ones find the answers in the cache)
#   pf-off         Postfix smtpd, messages parked in the hold queue
#   pf-on          the same with header_checks refusing the blocked attachment extensions
#                  (mime_header_checks follows header_checks) and body_checks with the
#                  same two words; Postfix checks only the first body_checks_size_limit
#                  (50 KB) of each body part and has no archive or URI inspection
# Both servers only queue, with their default durability (ours syncs the message file and
# its folder before "250"; Postfix's cleanup syncs its queue file).
#
#   bench/content_accept.sh          (run as root; needs postfix, unbound, python3)
#   env: CONTENT_BENCH_MESSAGES (5 per pass), CONTENT_BENCH_RUNS (3), CONTENT_BENCH_KB
#        (10400: the message size in KB; 1900 makes a message every test runs on with
#        the default gates, so ours-defaults equals ours-all),
#        FERRYMAIL_BIN_DIR (build/bin), FERRYMAIL_BENCH_DIR (/tmp)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"
bench_require /usr/sbin/postfix /usr/sbin/unbound
bench_binaries
messages="${CONTENT_BENCH_MESSAGES:-5}"
kb="${CONTENT_BENCH_KB:-10400}"
runs="${CONTENT_BENCH_RUNS:-3}"
py=/usr/bin/python3
rcpt=u@example.test
client=127.0.0.3

bench_workdir content-accept

# --- the message ---------------------------------------------------------------------------
"$py" - "$work/message.eml" "$kb" <<'PYEOF'
import base64, io, random, sys, zipfile
rng = random.Random(7)
total = int(sys.argv[2]) * 1024  # about 39 % text, the rest the base64 of the archive
text = "".join(f"Siehe http://www.site{i}.test/angebot?id={i} f\u00fcr Einzelheiten.\r\n" for i in range(1000))
line = "Eine gew\u00f6hnliche Zeile des Berichts, in der nichts zu finden ist.\r\n"
text += line * max(0, (int(total * 0.39) - len(text)) // len(line))
archive = io.BytesIO()
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("report.pdf", rng.randbytes(int(total * 0.44)))
    z.writestr("notes.txt", "hi")
attachment = base64.encodebytes(archive.getvalue()).replace(b"\n", b"\r\n")
message = (b"From: a@sender.test\r\nTo: u@example.test\r\nSubject: quarterly figures\r\nMIME-Version: 1.0\r\n"
           b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
           b"Content-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
           + text.encode("iso-8859-1") +
           b"--b\r\nContent-Type: application/zip; name=\"report.zip\"\r\nContent-Transfer-Encoding: base64\r\n"
           b"Content-Disposition: attachment; filename=\"report.zip\"\r\n\r\n" + attachment + b"--b--\r\n")
assert b"\r\n." not in message
open(sys.argv[1], "wb").write(message)
PYEOF
size=$(stat -c %s "$work/message.eml")

# --- DNS: every name under test. is "no such name" -----------------------------------------
dns_port=$(free_port)
printf '%s\n' "server:" "  interface: 127.0.0.1" "  port: $dns_port" "  do-ip6: no" "  do-daemonize: no" \
  '  username: ""' '  chroot: ""' '  pidfile: ""' "  use-syslog: no" '  logfile: ""' \
  '  module-config: "iterator"' "  access-control: 127.0.0.0/8 allow" "  num-threads: 1" \
  '  local-zone: "." static' '  local-zone: "test." static' > "$work/unbound.conf"
unbound -d -c "$work/unbound.conf" > "$work/unbound.log" 2>&1 & dns_pid=$!
for _ in $(seq 100); do dig +short +time=1 +tries=1 -p "$dns_port" @127.0.0.1 x.test A >/dev/null 2>&1 && break; sleep 0.05; done

results=()
# pass NAME PORT [PID]: MESSAGES messages; prints medians and records them.
pass() {
  local name=$1 port=$2 pid=${3:-} cpu0="" cpu="-" out="$work/pass.json"
  [ -n "$pid" ] && cpu0=$(proc_cpu_ms "$pid")
  "$py" "$repo/bench/eod_load.py" "$port" "$client" "$messages" "$work/message.eml" "$out"
  [ -n "$pid" ] && cpu=$(awk -v a="$cpu0" -v b="$(proc_cpu_ms "$pid")" -v n="$messages" 'BEGIN { printf "%.0f", (b - a) / n }')
  local line
  line=$("$py" - "$out" "$name" "$cpu" <<'PYEOF'
import json, statistics, sys
r = json.load(open(sys.argv[1]))
print(f"{sys.argv[2]} {statistics.median(r['eod_ms']):.1f} {statistics.median(r['data_ms']):.1f} {sys.argv[3]} "
      + "|".join(r["replies"]).replace(" ", "_"))
PYEOF
)
  read -r _ eod data cpu_ms replies <<< "$line"
  printf '%-14s eod %8s ms   data %8s ms   server CPU %6s ms/msg   replies %s\n' "$name" "$eod" "$data" "$cpu_ms" "$replies"
  results+=("$name=$eod=$data=$cpu_ms")
}

# --- ours ----------------------------------------------------------------------------------
home="$work/ferrymail"
ours_port=""
adm() { "$bin/ferrymail-admin" --home "$home" "$@" >/dev/null; }
ours_setup() {
  ours_port=$(free_port)
  ours_new_home "$home" "$ours_port" "$work/ferrymail.err"
  adm config set smtpd/message/maxsize 20480
  adm config set system/dnsserver "127.0.0.1:$dns_port"
  adm config set rbls/enabled 0
  adm domain add example.test
  echo "Bench-pass1" | "$bin/ferrymail-admin" --home "$home" user add "$rcpt" --password-stdin >/dev/null
  printf 'uri.bench.test\r\n' > "$home/conf/_surbl_servers.txt"
  printf '*lottery*\r\n{$r:\\bfree\\s+money\\b}\r\n' > "$home/conf/_avs_subject_words.txt"
  printf '*cheap pills*\r\n{$r:v[i1]agra}\r\n' > "$home/conf/_avs_body_words.txt"
  printf '+1 555 010 9999\r\n' > "$home/conf/_avs_number_bl.txt"
  for list in _avs_trustedip _avs_trusteddomain _rbls_trustedip; do : > "$home/conf/$list.txt"; done
}
ours_pass() {  # ours_pass off|defaults|all
  local on=1 gate=1024 avs_gate=2048
  [ "$1" = off ] && on=0
  [ "$1" = all ] && gate=20480 avs_gate=20480
  adm config set avd/enabled "$on"
  adm config set avs/enabled "$on"
  adm config set avd/safesize "$gate"
  adm config set avs/safesize "$avs_gate"
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2>> "$work/ferrymail.err" & svr_pid=$!
  waitport "$ours_port"
  pass "ours-$1" "$ours_port" "$svr_pid"
  echo "  server VmHWM $(awk '/VmHWM/ {print $2}' "/proc/$svr_pid/status") kB, RssAnon $(awk '/RssAnon/ {print $2}' "/proc/$svr_pid/status") kB"
  kill "$svr_pid"; wait "$svr_pid" 2>/dev/null || true; svr_pid=""
  find "$home" -name '*.eml' -type f -delete
}

# --- postfix -------------------------------------------------------------------------------
P="$work/pf"
pf_pass() {  # pf_pass off|on
  local port checks=()
  port=$(free_port)
  if [ "$1" = on ]; then
    printf '%s\n' '/^Content-(Disposition|Type):.*name[[:space:]]*=[[:space:]]*"?[^"]*\.(scr|pif|shs|com|bat|hta|cmd|lnk|cpl|vbs|js|wsh|win|vbe|exe)"?[[:space:]]*$/ REJECT attachment is blocked' \
      > "$work/header_checks"
    printf '%s\n' '/cheap pills/ REJECT suspicious spam content' '/v[i1]agra/ REJECT suspicious spam content' \
      > "$work/body_checks"
    checks=("header_checks = regexp:$work/header_checks" "body_checks = regexp:$work/body_checks")
  fi
  postfix_hold_start "$P" "$port" "message_size_limit = 20971520" "${checks[@]}"
  pass "pf-$1" "$port"
  postfix_private_stop
  sleep 0.5
}

echo "content_accept: a $size-byte message, $messages per pass, $runs runs, from $client, $(nproc) CPUs," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
ours_setup
for run in $(seq "$runs"); do
  echo "run $run"
  for mode in off defaults all; do ours_pass "$mode"; done
  pf_pass off
  pf_pass on
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"

# Medians over the passes.
"$py" - "${results[@]}" <<'PYEOF'
import statistics, sys
rows = {}
for item in sys.argv[1:]:
    name, eod, data, cpu = item.split("=")
    rows.setdefault(name, []).append((float(eod), float(data), None if cpu == "-" else float(cpu)))
med = {}
for name, values in rows.items():
    cpus = [v[2] for v in values if v[2] is not None]
    med[name] = (statistics.median(v[0] for v in values), statistics.median(v[1] for v in values),
                 statistics.median(cpus) if cpus else None)
    cpu = "-" if med[name][2] is None else f"{med[name][2]:.0f}"
    print(f"median {name:14s} eod {med[name][0]:8.1f} ms  data {med[name][1]:8.1f} ms  server CPU {cpu} ms/msg")
for on in ("ours-defaults", "ours-all"):
    print(f"{on} / ours-off: eod {med[on][0] / med['ours-off'][0]:.2f}, data {med[on][1] / med['ours-off'][1]:.2f}, "
          f"CPU {med[on][2] / med['ours-off'][2]:.2f}")
print(f"pf-on / pf-off: eod {med['pf-on'][0] / med['pf-off'][0]:.2f}, data {med['pf-on'][1] / med['pf-off'][1]:.2f}")
print(f"ours-all / pf-on: data {med['ours-all'][1] / med['pf-on'][1]:.2f}")
PYEOF
