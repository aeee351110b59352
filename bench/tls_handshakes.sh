#!/usr/bin/env bash
# TLS handshakes per second: the frame's implicit-TLS listener (frame-test-server) next
# to `openssl s_server` with the same certificate, both measured by `openssl s_time`
# (new session per connection, one connection at a time). Prints both rates and the ratio.
#
#   bench/tls_handshakes.sh [BIN_DIR] [SECONDS_PER_RUN] [RUNS]   (defaults: build/bin, 5, 3)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$here/build/bin}"
seconds="${2:-5}"
runs="${3:-3}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=bench.example.test 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.pfx" -passout pass:bench

ours=$(free_port)
theirs=$(free_port)
mkdir -p "$work/home/conf"
printf '\r\n#\r\n\r\npop3d/ssl/ipaddress: 127.0.0.1\r\npop3d/ssl/listenport: %s\r\npop3d/ipaddress: 127.0.0.1\r\npop3d/listenport: %s\r\nssl/certpath: %s\r\nssl/certpassword: bench\r\npop3d/maxconnections: 100000\r\npop3d/singleconnections: 100000\r\nsmtpd/enabled: 0\r\nimap4d/enabled: 0\r\nrocd/enabled: 0' \
  "$ours" "$(free_port)" "$work/cert.pfx" > "$work/home/conf/config.txt"
FERRYMAIL_HOME="$work/home" "$bin/frame-test-server" /s &
pids+=($!)
openssl s_server -accept "127.0.0.1:$theirs" -cert "$work/cert.pem" -key "$work/key.pem" -quiet -naccept 1000000 \
  </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_port "$ours"
wait_port "$theirs"

rate() {  # connections per real second reported by s_time
  openssl s_time -connect "127.0.0.1:$1" -new -time "$seconds" 2>/dev/null |
    awk '/connections in .* real seconds/ { split($0, a, " "); print a[1] / a[4]; exit }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ours_rates=()
theirs_rates=()
for _ in $(seq "$runs"); do
  ours_rates+=("$(rate "$ours")")
  theirs_rates+=("$(rate "$theirs")")
done
ours_median=$(printf '%s\n' "${ours_rates[@]}" | median)
theirs_median=$(printf '%s\n' "${theirs_rates[@]}" | median)
echo "handshakes/s, frame implicit TLS:  ${ours_rates[*]} (median $ours_median)"
echo "handshakes/s, openssl s_server:    ${theirs_rates[*]} (median $theirs_median)"
awk -v a="$ours_median" -v b="$theirs_median" 'BEGIN { printf "ratio: %.2f (target: at least 0.9)\n", a / b }'
