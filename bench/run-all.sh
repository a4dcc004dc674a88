#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs every benchmark once and ends with one table of the figures that matter, all from this
# run (the machine is often shared, so compare the ratios of one run rather than runs).
# Usage: bench/run-all.sh BUILD_DIR
# Exits 0 when every benchmark ran; a benchmark that needs root says so and counts as not run.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/pembrix-bench-XXXXXX")
trap 'rm -rf "$out"' EXIT
status=0

# run NAME PROGRAM ARGS...: runs it, shows and keeps its output.
run() {
  local name=$1
  shift
  echo "== $name"
  "$@" 2>&1 | tee "$out/$name.txt"
  local rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    echo "== $name exited with status $rc"
    status=1
  fi
}

needsRoot() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "== $1: needs root (fanotify); not run"
    status=1
    return 1
  fi
}

program() { find "$build/bench" -type f -name "$1" -perm -u+x | head -n 1; }

for name in scanner_output_bench watcher_filter_bench; do
  run "$name" "$(program "$name")"
done
run queue_bench "$(program queue_bench)" --benchmark_out="$out/queue.json" --benchmark_out_format=json
run scanner_bench "$(program scanner_bench)" --files 10000 --rounds 3
run lease_bench "$(program lease_bench)" --files 10000 --rounds 5
if needsRoot watcher_e2e_bench; then
  run watcher_e2e_bench "$(program watcher_e2e_bench)"
fi
if needsRoot gfslogger_bench; then
  # Builds gfslogger and its benchmark itself when they are missing.
  run gfslogger_bench bash "$here/gfslogger/run.sh" "$build" --files 100000
fi

# The queue cycle from the Google Benchmark record.
if [ -s "$out/queue.json" ]; then
  python3 - "$out/queue.json" >"$out/queue-table.txt" <<'EOF'
import json, sys
record = json.load(open(sys.argv[1]))
for b in record["benchmarks"]:
    name = b["name"]
    if not name.startswith("BM_CycleWithPathsStillSettling/"):
        continue
    count = int(name.split("/")[1])
    print("TABLE\tqueue cycle with %d settling paths (wall; per path)\t%.1f ms; %.2f us\t< 100 ms at 100,000; flat"
          % (count, b["real_time"], b["real_time"] * 1000 / count))
EOF
fi

echo
echo "== the table (one run; $(uname -n), $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC'))"
for part in scanner_bench watcher_e2e_bench lease_bench queue-table gfslogger_bench; do
  [ -e "$out/$part.txt" ] && grep -h '^TABLE' "$out/$part.txt"
done | awk -F'\t' '
  BEGIN { printf "%-100s  %-44s  %s\n", "figure", "this run", "anchor" }
  { printf "%-100s  %-44s  %s\n", $2, $3, $4 }'
exit $status
