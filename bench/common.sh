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

# postfix_private_master PORT: the package's master.cf with chroot off (a private queue has
# no chroot files) and smtpd only on 127.0.0.1:PORT, on standard output.
postfix_private_master() {
  awk -v port="$1" '/^smtp +inet/{print "127.0.0.1:" port " inet n - n - - smtpd"; next}
       /^[a-z]/ && NF>=8 {$5="n"} {print}' /etc/postfix/master.cf
}

# start_mx_dns WORK DOMAIN IP: a private unbound on 127.0.0.1 (a free port, as nobody) that
# answers "DOMAIN MX 10 mx.DOMAIN", "mx.DOMAIN A IP" and NXDOMAIN for everything else. Sets
# dns_port and dns_pid; the caller stops it by that PID.
start_mx_dns() {
  local work=$1 domain=$2 ip=$3
  dns_port=$(free_port)
  cat > "$work/unbound.conf" <<EOC
server:
  interface: 127.0.0.1
  port: $dns_port
  do-ip6: no
  do-daemonize: no
  username: ""
  chroot: ""
  pidfile: ""
  use-syslog: no
  logfile: ""
  module-config: "iterator"
  access-control: 127.0.0.0/8 allow
  rrset-roundrobin: no
  local-zone: "." static
  local-data: "$domain. IN MX 10 mx.$domain."
  local-data: "mx.$domain. IN A $ip"
EOC
  unbound-checkconf "$work/unbound.conf" >/dev/null
  setpriv --reuid=nobody --regid=nogroup --clear-groups unbound -d -c "$work/unbound.conf" > "$work/unbound.log" 2>&1 & dns_pid=$!
  for _ in $(seq 200); do [ -n "$(dig @127.0.0.1 -p "$dns_port" +short +time=1 +tries=1 MX "$domain")" ] && return 0; sleep 0.05; done
  echo "unbound did not answer:" >&2; cat "$work/unbound.log" >&2; return 1
}

# ferrymail_prepare BIN HOME PORT: a fresh program folder HOME for BIN/FerrymailSvr: one
# start writes conf/config.txt with the defaults and every folder, then SMTP listens on
# 127.0.0.1:PORT (Postfix's per-client limit and listen backlog) and every other service on
# a free loopback port. The caller adds its own settings and starts the server.
ferrymail_prepare() {
  local bin=$1 home=$2 port=$3 pid svc
  mkdir -p "$home"
  FERRYMAIL_HOME="$home" "$bin/FerrymailSvr" /s 2> /dev/null & pid=$!
  for _ in $(seq 400); do [ -f "$home/conf/config.txt" ] && [ -e "$home/lock" ] && break; sleep 0.05; done
  sleep 0.3; kill "$pid"; wait "$pid" 2>/dev/null || true
  "$bin/ferrymail-admin" --home "$home" config set smtpd/ipaddress 127.0.0.1 >/dev/null
  "$bin/ferrymail-admin" --home "$home" config set smtpd/listenport "$port" >/dev/null
  "$bin/ferrymail-admin" --home "$home" config set smtpd/singleconnections 50 >/dev/null
  "$bin/ferrymail-admin" --home "$home" config set smtpd/listenqueue 100 >/dev/null
  for svc in smtpd/ssl pop3d pop3d/ssl imap4d imap4d/ssl rocd; do
    "$bin/ferrymail-admin" --home "$home" config set "$svc/ipaddress" 127.0.0.1 >/dev/null
    "$bin/ferrymail-admin" --home "$home" config set "$svc/listenport" "$(free_port)" >/dev/null
  done
}

# ours_new_home HOME PORT ERRLOG: a fresh program folder for FerrymailSvr ($bin) as
# ferrymail_prepare makes it, with delivery held (smtpsend/delivery/stop), so only reception
# runs. The server is not left running.
ours_new_home() {
  ferrymail_prepare "$bin" "$1" "$2" 2>> "$3"
  "$bin/ferrymail-admin" --home "$1" config set smtpsend/delivery/stop 1 >/dev/null
}

# postfix_private_start DIR PORT: starts the private Postfix whose DIR/conf/main.cf the
# caller wrote (see postfix_private_cf), with postfix_private_master's master.cf; waits
# until it accepts. Sets pf_conf for the caller's clean-up.
postfix_private_start() {
  postfix_private_master "$2" > "$1/conf/master.cf"
  postfix -c "$1/conf" check
  pf_conf="$1/conf"
  postfix -c "$1/conf" start >/dev/null 2>&1 || script -qc "postfix -c $1/conf start" /dev/null
  waitport "$2"
}

# postfix_private_stop: stops the private Postfix postfix_private_start started.
postfix_private_stop() {
  [ -z "$pf_conf" ] || postfix -c "$pf_conf" stop >/dev/null 2>&1 || true
  pf_conf=""
}

# postfix_hold_start DIR PORT [MAIN.CF LINE...]: a fresh private Postfix in DIR on
# 127.0.0.1:PORT that accepts mail for example.test from 127.0.0.1 and parks it in the hold
# queue, so only reception is measured; the lines given are added to its main.cf.
postfix_hold_start() {
  local dir=$1 port=$2
  shift 2
  rm -rf "$dir"; mkdir -p "$dir/conf" "$dir/queue" "$dir/data"; chown postfix "$dir/data"
  { postfix_private_cf "$dir"
    printf '%s\n' "mynetworks = 127.0.0.1/32" "smtpd_peername_lookup = no" "virtual_mailbox_domains = example.test" \
      "virtual_mailbox_maps = static:example.test/" \
      "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination" \
      "smtpd_data_restrictions = check_client_access static:HOLD" "$@"
  } > "$dir/conf/main.cf"
  postfix_private_start "$dir" "$port"
}

# bench_workdir NAME: a fresh folder in $work (under FERRYMAIL_BENCH_DIR, else /tmp) and an
# exit trap that stops what the script started (the server in $svr_pid, the private Postfix
# in $pf_conf, unbound in $dns_pid, Dovecot in $dv_pid, smtp-sink in $sink_pid) and removes
# the folder. The folder is open to all: Dovecot's mail processes, unbound, smtp-sink and
# Postfix's delivery agents run as nobody below it.
bench_workdir() {
  work="$(mktemp -d "${FERRYMAIL_BENCH_DIR:-/tmp}/$1.XXXXXX")"
  chmod 755 "$work"
  bench_spread_folders "$work"
  dns_pid="" svr_pid="" pf_conf="" dv_pid="" sink_pid=""
  trap bench_cleanup EXIT
}

# bench_spread_folders DIR: folders made in DIR start block groups of their own (ext4's
# top-of-hierarchy flag). Without a journal ext4 steps over every inode freed in the last
# 5 to 35 seconds when it makes a file in the same group, so a target would otherwise pay
# for the files the one before it deleted. Other file systems ignore the request.
bench_spread_folders() { chattr +T "$1" 2>/dev/null || true; }

# bench_fresh_ext4 DIR: mounts a new ext4 file system (journal on, as a mail server runs it;
# 4 GB, a sparse image in DIR, inode tables written in advance so no background thread
# writes them during the run) and prints its mount point; bench_fresh_ext4_gone undoes it.
# A folder on a file system that earlier runs wrote and deleted on inherits their state:
# ext4 puts a new top-level folder in the block group its name hashes to, so a
# configuration lands in the same groups every run, and without a journal pays for every
# inode the run before freed there. On a fresh file system that comes out the same for
# every configuration. Prints nothing (and the caller keeps DIR) where loop devices are
# unavailable.
bench_fresh_ext4() {
  local image="$1/fs.img" mnt="$1/fs"
  command -v mkfs.ext4 >/dev/null && command -v losetup >/dev/null && losetup -f >/dev/null 2>&1 || return 0
  truncate -s 4G "$image" && mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image" &&
    mkdir -p "$mnt" && mount -o loop "$image" "$mnt" 2>/dev/null || { rm -f "$image"; return 0; }
  echo "$mnt"
}
bench_fresh_ext4_gone() { umount "$1/fs" 2>/dev/null || true; rm -f "$1/fs.img"; }

bench_cleanup() {
  [ -n "$svr_pid" ] && kill "$svr_pid" 2>/dev/null && wait "$svr_pid" 2>/dev/null || true
  [ -n "$pf_conf" ] && postfix -c "$pf_conf" stop >/dev/null 2>&1 || true
  [ -n "$dns_pid" ] && kill "$dns_pid" 2>/dev/null && wait "$dns_pid" 2>/dev/null || true
  [ -n "$dv_pid" ] && kill "$dv_pid" 2>/dev/null && wait "$dv_pid" 2>/dev/null || true
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}

# bench_require PATH...: each program must be installed (scripts/setup.sh installs them all).
bench_require() {
  local tool
  for tool; do [ -x "$tool" ] || { echo "$tool missing: scripts/setup.sh installs it" >&2; exit 1; }; done
}

# bench_binaries: $bin (FERRYMAIL_BIN_DIR, else build/bin), which must hold the server and
# the admin tool.
bench_binaries() {
  bin="${FERRYMAIL_BIN_DIR:-$repo/build/bin}"
  [ -x "$bin/FerrymailSvr" ] && [ -x "$bin/ferrymail-admin" ] || {
    echo "build first: cmake --build build --target FerrymailSvr ferrymail-admin" >&2; exit 1; }
}
