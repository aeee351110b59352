#!/usr/bin/env bash
# Stops a Ferrymail started by scripts/run-server.sh: the supervisor stops the server,
# then itself.
#
#   scripts/stop-server.sh [PROGRAM_FOLDER]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
home="${1:-$here/run}"
pidfile="$home/supervisor.pid"
if [ ! -f "$pidfile" ] || ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
  echo "Ferrymail is not running in $home."
  rm -f "$pidfile"
  exit 0
fi
pid="$(cat "$pidfile")"
kill -TERM "$pid"
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
rm -f "$pidfile"
echo "Ferrymail stopped."
