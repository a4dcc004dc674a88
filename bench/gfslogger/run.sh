#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Benchmarks gfslogger against fatrace: events per second and lost events while 100,000 files
# are created and closed. Run as root from the repository:
#   bench/gfslogger/run.sh [BUILD_DIR] [extra gfslogger_bench options]
# BUILD_DIR (default: build) must hold a built gfslogger; the bench program is built into it.
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
cmake --build "$build" --target gfslogger gfslogger_bench
bench=$(find "$build" -name gfslogger_bench -type f -perm -u+x | head -n 1)
exec "$bench" \
    --gfslogger "$build/gfslogger/gfslogger" --alone "$@"
