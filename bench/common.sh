# Helpers shared by the benchmark scripts; sourced, never run. Expects $py to name Python.

# A free TCP port on the loopback address.
free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until something accepts on 127.0.0.1:PORT (up to 20 s).
waitport() { for _ in $(seq 400); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done
             echo "port $1 never accepted" >&2; return 1; }

# jget FILE KEY [DECIMALS]: a value of a driver's JSON result, "-" when it is missing.
jget() { "$py" -c 'import json,sys; v=json.load(open(sys.argv[1])).get(sys.argv[2]); print("-" if v is None else (f"{v:.{sys.argv[3]}f}" if isinstance(v,float) else v))' "$@"; }

# postfix_private_cf DIR: the main.cf lines every private Postfix of the benchmarks shares
# (queue and data under DIR, loopback only, its own log file, no aliases). Callers append
# what their run needs.
postfix_private_cf() {
  printf '%s\n' "compatibility_level = 3.6" "queue_directory = $1/queue" "data_directory = $1/data" \
    "mail_owner = postfix" "myhostname = peer.example.test" "mydestination =" "inet_interfaces = 127.0.0.1" \
    "inet_protocols = ipv4" "maillog_file_prefixes = $1" "maillog_file = $1/maillog" "alias_maps =" \
    "alias_database ="
}

# CPU time a process has used so far (all its threads, user + system), in milliseconds.
proc_cpu_ms() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1000 / t }' "/proc/$1/stat"; }

# System calls per message: traces every thread of PID with `strace -c -f` while the
# command after N runs (N messages), then prints one line: the total per message and the
# calls that make most of it. strace slows the traced server several times over, so only
# the counts from such a run mean anything, never its times.
syscalls_per_message() {
  local pid=$1 n=$2 out st; shift 2
  command -v strace >/dev/null || { echo "system calls per message: strace missing (apt-get install strace)"; return 0; }
  out=$(mktemp)
  strace -c -f -p "$pid" -o "$out" 2>/dev/null & st=$!
  sleep 1   # attaching to every thread takes a moment
  "$@" || true
  sleep 0.5
  kill -INT "$st" 2>/dev/null; wait "$st" 2>/dev/null || true
  awk -v n="$n" '
    /^-|^%|^$/ { next }
    $NF == "total" { total = $4; next }
    NF >= 5 { calls[$NF] = $4; errs[$NF] = (NF == 6 ? $5 : 0) }
    END {
      printf "system calls per message: %.1f (strace -c -f, %d messages); most:", total / n, n
      for (k = 0; k < 8; k++) {
        best = ""; for (c in calls) if (best == "" || calls[c] > calls[best]) best = c
        if (best == "") break
        printf " %s %.1f%s", best, calls[best] / n, (errs[best] > 0 ? sprintf(" (%.1f failing)", errs[best] / n) : "")
        delete calls[best]
      }
      printf "\n"
    }' "$out"
  rm -f "$out"
}

# ours_new_home HOME PORT ERRLOG: a fresh program folder for FerrymailSvr ($bin): a first
# start creates conf/config.txt with the defaults and every folder; then SMTP listens on
# 127.0.0.1:PORT, every other service on a free loopback port, and delivery is held
# (smtpsend/delivery/stop), so only reception runs. The server is not left running.
ours_new_home() {
  local home=$1 port=$2 errlog=$3 pid svc
  mkdir -p "$home"
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2>> "$errlog" & pid=$!
  for _ in $(seq 400); do [ -f "$home/conf/config.txt" ] && [ -e "$home/lock" ] && break; sleep 0.05; done
  sleep 0.3; kill "$pid"; wait "$pid" 2>/dev/null || true
  set_key() { "$bin/ferrymail-admin" --home "$home" config set "$1" "$2" >/dev/null; }
  set_key smtpd/ipaddress 127.0.0.1
  set_key smtpd/listenport "$port"
  set_key smtpsend/delivery/stop 1
  for svc in smtpd/ssl pop3d pop3d/ssl imap4d imap4d/ssl rocd; do
    set_key "$svc/ipaddress" 127.0.0.1
    set_key "$svc/listenport" "$(free_port)"
  done
}

# postfix_private_start DIR PORT: starts the private Postfix whose DIR/conf/main.cf the
# caller wrote (see postfix_private_cf), with the package's master.cf minus chroot (a
# private queue has no chroot files) and smtpd only on 127.0.0.1:PORT; waits until it
# accepts. Sets pf_conf for the caller's clean-up.
postfix_private_start() {
  awk -v port="$2" '/^smtp +inet/{print "127.0.0.1:" port " inet n - n - - smtpd"; next}
       /^[a-z]/ && NF>=8 {$5="n"} {print}' /etc/postfix/master.cf > "$1/conf/master.cf"
  postfix -c "$1/conf" check
  pf_conf="$1/conf"
  postfix -c "$1/conf" start >/dev/null 2>&1 || script -qc "postfix -c $1/conf start" /dev/null
  waitport "$2"
}
