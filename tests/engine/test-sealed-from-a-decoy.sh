#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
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
ran=0
skipped=()  # "name: reason" of each test that skipped itself
# Without the seal the decoy is in the process list: the tests would have to take it or wait.
if [[ $(cat "/proc/$decoy/comm" 2>/dev/null) != clamd ]]; then
    echo "FAIL: the decoy is not in this namespace's process list" >&2
    failures=$((failures + 1))
fi
# Each test in a process of its own, as CTest runs it.
for binary in "$@"; do
    suite=
    while IFS= read -r line; do
        line=${line%%#*}
        line=${line%"${line##*[![:space:]]}"}
        if [[ $line != " "* ]]; then
            suite=$line
            continue
        fi
        name=$suite${line##* }
        output=$("$PEMBRIX_SOURCE_DIR/tests/support/sealed-run.sh" "$binary" "--gtest_filter=$name" 2>&1)
        status=$?
        ran=$((ran + 1))
        # A filter that names no test would pass with nothing run.
        if ((status != 0)) || [[ $output != *"[==========] 1 test from 1 test suite ran."* &&
                                 $output != *"[  SKIPPED ] "* ]]; then
            printf 'FAIL: %s beside the decoy:\n%s\n' "$name" "$output" >&2
            failures=$((failures + 1))
        elif [[ $output == *"[  SKIPPED ] "* ]]; then
            # The reason is the line after the one that ends in "Skipped", as the test gave it.
            why=$(sed -n '/Skipped$/{n;p;q}' <<<"$output")
            skipped+=("$name: ${why:-(the test gave no reason)}")
            printf '%s skips beside the decoy: %s\n' "$name" "${why:-(no reason given)}"
        else
            printf '%s passes beside the decoy\n' "$name"
        fi
    done < <("$binary" --gtest_list_tests)
done
# The decoy was neither taken over nor stopped.
if ! pembrix_clamd_ping "$PEMBRIX_CLAMD_SOCKET" || pembrix_process_gone "$decoy"; then
    echo "FAIL: the decoy clamd no longer answers" >&2
    failures=$((failures + 1))
fi
((failures > 0)) && exit 1
if ((${#skipped[@]} > 0)); then
    # CI has every need of these tests: a skip there is a failure.
    if [[ -n ${CI:-} && ${CI} != false ]]; then
        echo "FAIL: ${#skipped[@]} tests skipped beside the decoy, and CI runs as root" >&2
        exit 1
    fi
    # Skipped as a whole, the way a skipping test reports itself (CTest matches the line), with what
    # the others did.
    printf 'test-sealed-from-a-decoy.sh: Skipped\n%s of %s tests skipped beside the decoy, the other %s passed; the first, %s\n' \
        "${#skipped[@]}" "$ran" "$((ran - ${#skipped[@]}))" "${skipped[0]}"
fi
exit 0
