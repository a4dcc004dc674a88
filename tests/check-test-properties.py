#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Checks the registered tests' properties as CTest reports them (ctest --show-only=json-v1).

Every test carries one layer label (unit, integration, e2e) and its room's label. The
end-to-end tests (the whole agent, the companion end to end) and the tests of real clamd
daemons (label "clamd") run alone (RUN_SERIAL), with a timeout of their own, and in a PID
namespace of their own (tests/support/sealed-run.sh).

Usage: check-test-properties.py BUILD_DIR   or   check-test-properties.py --json FILE
"""
import json
import os
import subprocess
import sys

LAYERS = {"unit", "integration", "e2e"}
ALONE = {"e2e", "clamd"}  # labels of the tests that must run alone and sealed
SEALER = "sealed-run.sh"


def rooms(source_dir):
    tests = os.path.join(source_dir, "tests")
    return {name for name in os.listdir(tests) if os.path.isfile(os.path.join(tests, name, "CMakeLists.txt"))}


def problems(document, known_rooms):
    found = []
    for test in document.get("tests", []):
        name = test.get("name", "?")
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels = set(props.get("LABELS", []))
        layers = labels & LAYERS
        if len(layers) != 1:
            found.append(f"{name}: one layer label of {sorted(LAYERS)} expected, has {sorted(labels)}")
        if not labels & known_rooms:
            found.append(f"{name}: no room label ({sorted(known_rooms)}), has {sorted(labels)}")
        why = sorted(labels & ALONE)
        if not why:
            continue
        if props.get("RUN_SERIAL") is not True:
            found.append(f"{name}: labelled {why} but not RUN_SERIAL")
        if not props.get("TIMEOUT"):
            found.append(f"{name}: labelled {why} but has no TIMEOUT")
        command = test.get("command") or [""]
        if os.path.basename(command[0]) != SEALER:
            found.append(f"{name}: labelled {why} but not run through {SEALER} (its command: {command[0]})")
    return found


def main(argv):
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if len(argv) == 3 and argv[1] == "--json":
        with open(argv[2]) as f:
            document = json.load(f)
    elif len(argv) == 2:
        out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=argv[1], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        document = json.loads(out)
    else:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    if not document.get("tests"):
        print("check-test-properties: CTest lists no tests", file=sys.stderr)
        return 1
    found = problems(document, rooms(source_dir))
    for line in found:
        print("check-test-properties: " + line, file=sys.stderr)
    if found:
        return 1
    print("check-test-properties: every test carries its labels and properties")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
