#!/usr/bin/env bash
# The tests that find clamd pass while another clamd of the same user answers on the machine: a
# decoy started from a ClamAV folder of its own, as another agent's, `make run`'s or Debian's
# system clamd would be. Each test binary runs sealed, as CTest runs it.
# Usage: test-sealed-from-a-decoy.sh TEST_BINARY...
set -uo pipefail
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
PEMBRIX_SOURCE_DIR=$(cd -- "$here/../.." && pwd)
export PEMBRIX_SOURCE_DIR
# shellcheck source=../support/clamav-env.sh
source "$PEMBRIX_SOURCE_DIR/tests/support/clamav-env.sh"
(($# > 0)) || { echo "usage: $0 TEST_BINARY..." >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pembrix-decoy.XXXXXX") || exit 1
trap 'pembrix_clamav_stop >/dev/null 2>&1; rm -rf -- "$work"' EXIT
pembrix_clamav_start "$work/decoy" || { echo "FAIL: the decoy clamd did not start" >&2; exit 1; }
decoy=$PEMBRIX_CLAMD_PID
echo "decoy clamd $decoy answers on $PEMBRIX_CLAMD_SOCKET"

failures=0
# Without the seal the decoy is in the process list: the tests would have to take it or wait.
if [[ $(cat "/proc/$decoy/comm" 2>/dev/null) != clamd ]]; then
    echo "FAIL: the decoy is not in this namespace's process list" >&2
    failures=$((failures + 1))
fi
for binary in "$@"; do
    if ! output=$("$PEMBRIX_SOURCE_DIR/tests/support/sealed-run.sh" "$binary" 2>&1); then
        printf 'FAIL: %s beside the decoy:\n%s\n' "$binary" "$output" >&2
        failures=$((failures + 1))
    else
        printf '%s passes beside the decoy (%s)\n' "$(basename -- "$binary")" "$(grep -m1 -E '^\[  PASSED  \]' <<<"$output")"
    fi
done
# The decoy was neither taken over nor stopped.
if ! pembrix_clamd_ping "$PEMBRIX_CLAMD_SOCKET" || pembrix_process_gone "$decoy"; then
    echo "FAIL: the decoy clamd no longer answers" >&2
    failures=$((failures + 1))
fi
exit $((failures > 0))
