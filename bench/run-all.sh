#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs (*_bench) of the build, then each room's
# run.sh. Usage: bench/run-all.sh BUILD_DIR
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
status=0
while IFS= read -r -d '' program; do
  echo "== $(basename "$program")"
  "$program" || status=1
done < <(find "$build/bench" -type f -name '*_bench' -perm -u+x -print0 | sort -z)
for script in "$here"/*/run.sh; do
  [ -e "$script" ] || continue
  echo "== ${script#"$here"/}"
  bash "$script" "$build" || status=1
done
exit $status
