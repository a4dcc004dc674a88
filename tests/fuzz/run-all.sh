#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# make fuzz: every fuzz target of BUILD for SECONDS on WORKERS processes, one after the other,
# each with its growing corpus in BUILD/fuzz-work/NAME; prints the inputs each one ran.
#   run-all.sh BUILD SECONDS WORKERS [NAME...]
set -euo pipefail
build=$(realpath "$1") seconds=$2 workers=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
names=("$@")
if (( ${#names[@]} == 0 )); then
  for f in "$build"/tests/fuzz/fuzz_*; do names+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi
status=0
for name in "${names[@]}"; do
  work="$build/fuzz-work/$name"
  mkdir -p "$work"
  log="$work/last-run.log"
  echo "== $name: ${seconds}s on $workers worker(s)"
  if bash "$here/run-fuzzer.sh" "$build/tests/fuzz/fuzz_$name" "$here/corpus/$name" "$work" \
       "$seconds" "$workers" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  # The final stats of the one process, or of each worker.
  # (with workers, the first process repeats theirs in its own log).
  logs=("$log")
  if (( workers > 1 )); then logs=("$work"/fuzz-*.log); fi
  runs=$(cat "${logs[@]}" 2>/dev/null | (grep -o 'stat::number_of_executed_units: [0-9]*' || true) |
         awk '{s+=$2} END {print s+0}')
  echo "$name: $result, ${runs:-0} inputs (log: $log; crashes: $work/crashes)"
  echo "$(date -u +%FT%TZ) $name $result ${runs:-0}" >>"$build/fuzz-work/runs.txt"
done
exit $status
