#!/usr/bin/env bash
# Installs what is missing, builds, and starts Ferrymail under its supervisor in a
# program folder of your choice (default: run/ in this checkout). When not run as root,
# a new program folder gets ports an ordinary user may bind.
#
#   scripts/run-server.sh [PROGRAM_FOLDER]
#   scripts/stop-server.sh [PROGRAM_FOLDER]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
home="${1:-$here/run}"

"$here/scripts/setup.sh"

mkdir -p "$home"
home="$(cd "$home" && pwd)"
pidfile="$home/supervisor.pid"
if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
  echo "Ferrymail is already running in $home (supervisor pid $(cat "$pidfile"))."
  exit 0
fi

if [ ! -f "$home/conf/config.txt" ]; then
  # The server completes this file with every other key at its first start. The built-in
  # listen backlog of 10 makes a burst of clients wait for SYN retries; a new program
  # folder gets the kernel's classic 128 instead (docs/network.md).
  mkdir -p "$home/conf"
  chmod 700 "$home" "$home/conf"
  printf '%s\r\n' '' '#' '' \
    'smtpd/listenqueue: 128' 'smtpd/ssl/listenqueue: 128' 'pop3d/listenqueue: 128' \
    'pop3d/ssl/listenqueue: 128' 'imap4d/listenqueue: 128' 'imap4d/ssl/listenqueue: 128' \
    'rocd/listenqueue: 128' > "$home/conf/config.txt"
  if [ "$(id -u)" -ne 0 ]; then
    printf '%s\r\n' \
      'smtpd/ipaddress: * 2525, * 2587' 'smtpd/listenport: 2525' 'smtpd/ssl/listenport: 2465' \
      'pop3d/listenport: 2110' 'pop3d/ssl/listenport: 2995' \
      'imap4d/listenport: 2143' 'imap4d/ssl/listenport: 2993' \
      'rocd/listenport: 7328' >> "$home/conf/config.txt"
  fi
fi

# STARTTLS and the implicit-TLS ports need a certificate. Until one is configured, a
# self-signed one for this host is made, so TLS works from the first start; replace it
# with a real one by setting ssl/certpath and ssl/certpassword.
if ! grep -qs '^ssl/certpath: *[^ ]' "$home/conf/config.txt"; then
  mkdir -p "$home/conf"
  chmod 700 "$home" "$home/conf"
  [ -f "$home/conf/config.txt" ] || printf '%s\r\n' '' '#' '' > "$home/conf/config.txt"
  password="$(openssl rand -hex 16)"
  scratch="$(mktemp -d)"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
    -subj "/CN=$(hostname -f 2>/dev/null || hostname)" -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null
  (umask 077 && openssl pkcs12 -export -in "$scratch/cert.pem" -inkey "$scratch/key.pem" \
    -out "$home/conf/self-signed.pfx" -passout "pass:$password")
  rm -rf "$scratch"
  sed -i '/^ssl\/cert\(path\|password\):/d' "$home/conf/config.txt"
  printf '%s\r\n' "ssl/certpath: $home/conf/self-signed.pfx" "ssl/certpassword: $password" >> "$home/conf/config.txt"
  echo "Made a self-signed TLS certificate: $home/conf/self-signed.pfx"
fi

mkdir -p "$home/log"
FERRYMAIL_HOME="$home" nohup "$here/build/bin/ferrymail-supervisor" >>"$home/log/supervisor.out" 2>&1 &
echo $! > "$pidfile"

for _ in $(seq 100); do
  [ -S "$home/lock/{933495A9-9CBF-4517-80E5-9C08763A3984}.sock" ] && break
  sleep 0.1
done

cat <<INFO
Ferrymail is running (supervisor pid $(cat "$pidfile")).
  program folder: $home
  configuration:  $home/conf/config.txt (and one conf/_*.txt file per list setting)
  mail data:      $home/data
  queue:          $home/queue, $home/delay, ...
  logs:           $home/log/events.log, $home/log/supervisor.log
  stop it with:   $here/scripts/stop-server.sh $home
INFO
