#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# tests/check-test-properties.py: what make test checks in CTest's list of tests.
set -uo pipefail
SOURCE_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../.." && pwd)
CHECK="$SOURCE_DIR/tests/check-test-properties.py"
WORK=$(mktemp -d) || exit 1
trap 'rm -rf -- "$WORK"' EXIT
failures=0

# One test as CTest lists it: NAME, LABELS (comma-separated), RUN_SERIAL (true/none), TIMEOUT (number/none), first word of its command.
test_json() {
    python3 - "$@" <<'PYTHON'
import json, sys
name, labels, serial, timeout, command = sys.argv[1:]
props = [{"name": "LABELS", "value": labels.split(",")}]
if serial != "none": props.append({"name": "RUN_SERIAL", "value": serial == "true"})
if timeout != "none": props.append({"name": "TIMEOUT", "value": float(timeout)})
print(json.dumps({"name": name, "command": [command, "--gtest_filter=" + name], "properties": props}))
PYTHON
}

# CASE | expected exit | fragment of the report | the test
CASES=(
    "a unit test|0|every test carries|T.a|queue,unit|none|none|/b/queue_tests"
    "an e2e test, alone, sealed, with a timeout|0|every test carries|T.e|e2e|true|300|/s/tests/support/sealed-run.sh"
    "a real-daemon test, alone, sealed|0|every test carries|T.c|clamd,engine,integration|true|600|/s/tests/support/sealed-run.sh"
    "an e2e test that runs in parallel|1|T.e: labelled ['e2e'] but not RUN_SERIAL|T.e|companion,e2e|none|300|/s/tests/support/sealed-run.sh"
    "a real-daemon test without a timeout|1|T.c: labelled ['clamd'] but has no TIMEOUT|T.c|clamd,scanner,integration|true|none|/s/tests/support/sealed-run.sh"
    "a real-daemon test that sees the machine|1|T.c: labelled ['clamd'] but not run through sealed-run.sh|T.c|clamd,scanner,integration|true|600|/b/scanner_clamd_tests"
    "two layers|1|T.x: one layer label|T.x|queue,unit,integration|none|none|/b/q"
    "no layer|1|T.x: one layer label|T.x|queue|none|none|/b/q"
    "no room|1|T.x: no room label|T.x|unit|none|none|/b/q"
)
for entry in "${CASES[@]}"; do
    IFS='|' read -r what expected fragment name labels serial timeout command <<<"$entry"
    { printf '{"kind":"ctestInfo","tests":['; test_json "$name" "$labels" "$serial" "$timeout" "$command"; printf ']}'; } >"$WORK/list.json"
    report=$(python3 "$CHECK" --json "$WORK/list.json" 2>&1)
    status=$?
    if [[ $status != "$expected" || $report != *"$fragment"* ]]; then
        printf 'FAIL [%s]: exit %s (expected %s), report:\n%s\n' "$what" "$status" "$expected" "$report" >&2
        failures=$((failures + 1))
    fi
done
printf '{"kind":"ctestInfo","tests":[]}' >"$WORK/empty.json"
if python3 "$CHECK" --json "$WORK/empty.json" >/dev/null 2>&1; then
    echo "FAIL [an empty list]: passed" >&2
    failures=$((failures + 1))
fi
((failures == 0)) && echo "check-test-properties: all cases pass"
exit $((failures > 0))
