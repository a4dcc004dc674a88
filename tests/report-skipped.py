#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The tests a make test run skipped, one line each with the reason the test gave, and their count;
every test that failed, by name; then one line with what every stage passed, failed and skipped.

Reads the JUnit reports that each stage's ctest wrote (--output-junit); a stage without a report
(its build failed, or ctest did not run) counts as one failure. The status is 1 when anything
failed. A stage named with --failed=STAGE (its make target failed) that shows no failed test
counts as one failure too.
Usage: report-skipped.py [--failed=STAGE]... STAGE=REPORT.xml...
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
    passed = 0
    failures = []
    failed_stages = [a.partition("=")[2] for a in argv[1:] if a.startswith("--failed=")]
    reports = [a for a in argv[1:] if not a.startswith("--failed=")]
    for argument in reports:
        stage, _, path = argument.partition("=")
        try:
            suite = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError) as error:
            failures.append(f"[{stage}] the stage left no report ({error}): its build or its ctest failed")
            continue
        for case in suite.iter("testcase"):
            if case.find("failure") is not None or case.find("error") is not None:
                failures.append(f"[{stage}] {case.get('name')}")
                continue
            if case.find("skipped") is None:
                passed += 1
                continue
            total += 1
            print(f"skipped [{stage}] {case.get('name')}: {reason(case.findtext('system-out'))}")
    for stage in failed_stages:
        if not any(failure.startswith(f"[{stage}] ") for failure in failures):
            failures.append(f"[{stage}] the stage failed without a failed test (see its output above)")
    print(f"skipped tests: {total}" + ("" if total == 0 else " (see above; they pass only where their needs are met)"))
    for failure in failures:
        print(f"failed {failure}")
    print(f"failed tests: {len(failures)}")
    # The whole run in one line, every stage counted; CI reads it.
    print(f"all stages: {passed} passed, {len(failures)} failed, {total} skipped")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
