#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The tests a make test run skipped, one line each with the reason the test gave, and their count;
then one line with what every stage passed, failed and skipped.

Reads the JUnit reports that each stage's ctest wrote (--output-junit). Usage:
report-skipped.py STAGE=REPORT.xml...
"""
import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    lines = (output or "").splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines) and lines[i + 1].strip():
            return lines[i + 1].strip()
    return "(the test gave no reason)"


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    total = 0
    passed = failed = 0
    for argument in argv[1:]:
        stage, _, path = argument.partition("=")
        try:
            suite = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError) as error:
            print(f"skipped tests: no report of the {stage} stage ({error})", file=sys.stderr)
            return 1
        for case in suite.iter("testcase"):
            if case.find("failure") is not None or case.find("error") is not None:
                failed += 1
                continue
            if case.find("skipped") is None:
                passed += 1
                continue
            total += 1
            print(f"skipped [{stage}] {case.get('name')}: {reason(case.findtext('system-out'))}")
    print(f"skipped tests: {total}" + ("" if total == 0 else " (see above; they pass only where their needs are met)"))
    # The whole run in one line, every stage counted.
    print(f"all stages: {passed} passed, {failed} failed, {total} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
