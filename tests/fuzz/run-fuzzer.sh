#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs one fuzz target over its seed corpus, then for SECONDS more; what it finds goes to WORK,
# never into the seed folder. Exits non-zero when an input fails. With WORKERS > 1, that many
# processes share the corpus, each logging to WORK/fuzz-N.log.
#   run-fuzzer.sh FUZZER SEEDS WORK SECONDS [WORKERS]
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4 workers=${5:-1}
mkdir -p "$work/corpus" "$work/crashes"
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$work/crashes/")
if (( workers > 1 )); then
  args+=(-jobs="$workers" -workers="$workers")
  rm -f "$work"/fuzz-*.log
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$(cd "$(dirname "$0")" && pwd)/ubsan.supp"
cd "$work"
found_before=$(find "$work/crashes" -type f | wc -l)
status=0
"$fuzzer" "${args[@]}" "$work/corpus" "$seeds" || status=$?
# A job that fails leaves its input in crashes/ while the others go on.
if (( workers > 1 && $(find "$work/crashes" -type f | wc -l) > found_before )); then
  cat "$work"/fuzz-*.log >&2
  status=1
fi
exit $status
