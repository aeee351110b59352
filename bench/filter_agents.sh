#!/usr/bin/env bash
# Cost of filter agents per event: connection admission and message processing, each with
# no agent, with an agent that returns at once, and with the sample agent of examples/.
# Prints the median CPU time per event of several repetitions (the machine is shared),
# then the rate at which a real server admits SMTP connections with no agent and with the
# sample agent.
#
#   bench/filter_agents.sh [REPETITIONS]   (default 5; build first: scripts/setup.sh)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${FERRYMAIL_BIN_DIR:-$here/build/bin}"
reps="${1:-5}"
py=/usr/bin/python3
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

"$bin/bench_filter_agents" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5 --benchmark_format=json >"$out"

"$py" - "$out" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]                      # BM_Admission/agent:1/threads:2
    event, agent, threads = name.split("/")
    rows[(event[3:], int(agent.split(":")[1]), threads.split(":")[1])] = b["cpu_time"]
agents = ["none", "returns at once", "sample agent"]
print("| event | threads | " + " | ".join(agents) + " | added by an agent that returns at once |")
print("|---|---|---|---|---|---|")
for event in ("Admission", "Processing"):
    for threads in ("1", "2"):
        cells = [rows.get((event, a, threads)) for a in range(3)]
        added = cells[1] - cells[0]
        print(f"| {event.lower()} | {threads} | " + " | ".join(f"{c:.1f} ns" for c in cells) + f" | {added:.1f} ns |")
PY

echo
echo "SMTP connections admitted one after the other (connect, greeting, close), median of $reps runs:"
echo "| server | rate | per connection |"
echo "|---|---|---|"
"$py" "$here/bench/agent_admissions.py" "$bin" 2000 "$reps"
