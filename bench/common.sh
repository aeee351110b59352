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
