#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The test suite as an ordinary user (made here) on a machine where the installed logger's folder
# exists, as it does after `make run`: listing the tests needs no root and no mount, and a sealed
# test that cannot be sealed for this user skips with its reason (and fails with CI=true). The
# folder is made, where it does not exist, in this test's private mount namespace only.
# Usage: test-any-user.sh BUILD_DIR
build=${1:?test-any-user.sh needs the build folder}
build=$(cd -- "$build" && pwd)
if [[ -z ${PEMBRIX_IN_NAMESPACE-} ]]; then
    if [[ $(id -u) != 0 ]]; then
        [[ -n ${CI:-} && $CI != false ]] && { echo "FAIL: needs root (useradd, a mount namespace), and CI runs as root" >&2; exit 1; }
        # The lines a skipping test prints: "Skipped", then the reason; CTest counts status 77 skipped.
        printf 'test-any-user.sh: Skipped\nneeds root: useradd, a mount namespace\n'
        exit 77
    fi
    PEMBRIX_IN_NAMESPACE=1 exec unshare --mount -- bash "$0" "$@"
fi
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
source "$PEMBRIX_SOURCE_DIR/tests/support/private-folder.sh"

libexec=$(sed -n 's/^PEMBRIX_LIBEXEC_DIR:PATH=//p' "$build/CMakeCache.txt")
mount --make-rprivate / || exit 1
pembrix_private_folder "$libexec" || exit 1
echo "#!/bin/sh" >"$libexec/gfslogger"  # an installed logger, as `make run` leaves one

user=pmx-any-$$
useradd -M -d /nonexistent -s /bin/bash "$user" || { echo "FAIL: useradd $user" >&2; exit 1; }
trap 'userdel "$user" >/dev/null 2>&1; cleanup' EXIT
as_user() { # COMMAND... (in $copy, without CI unless given)
    setpriv --reuid="$user" --regid="$user" --init-groups -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/nonexistent "$@"
}
if ! as_user test -r "$build/CTestTestfile.cmake" -a -x "$PEMBRIX_SOURCE_DIR/tests/support"; then
    printf 'test-any-user.sh: Skipped\nthe build tree %s or the source tree is not readable by other users\n' "$build"
    exit 77
fi
# CTest writes its logs beside the test files: a copy of them, the user's own, reads the build's
# programs where they are.
copy=$WORK/ctest-files
mkdir -p "$copy"
(cd "$build" && find . -name CMakeFiles -prune -o \( -name '*.cmake' -o -name '*.tcl' \) -print0 |
    xargs -0 cp --parents -t "$copy") || exit 1
chown -R "$user" "$copy" && chmod 0755 "$WORK" || exit 1

sealed=$(ctest --test-dir "$build" -N -L e2e | sed -n 's/^ *Test *#[0-9]*: \(EndToEnd\.[^ ]*\)$/\1/p' | head -n 1)
[[ -n $sealed ]] || { echo "FAIL: no sealed end-to-end test is registered" >&2; exit 1; }

case_the_tests_are_listed() {
    local output
    output=$(as_user ctest --test-dir "$copy" -N 2>&1) || fail "ctest -N failed: $output"
    expect_contains "listing" "$output" "$sealed"
    expect_not_contains "no test left out" "$output" "_NOT_BUILT"
    # What the build's discovery runs, through the seal's wrapper.
    output=$(as_user bash "$PEMBRIX_SOURCE_DIR/tests/support/sealed-run.sh" --hide "$libexec" \
        "$build/tests/e2e/e2e_tests" --gtest_list_tests 2>&1) || fail "discovery failed: $output"
    expect_contains "discovery" "$output" "${sealed#EndToEnd.}"
}

case_a_sealed_test_skips_with_its_reason() {
    local output
    output=$(as_user ctest --test-dir "$copy" -R "^$sealed\$" -V 2>&1) || fail "ctest failed: $output"
    expect_contains "skipped" "$output" "Skipped"
    expect_contains "its reason" "$output" "needs root to hide $libexec"
    expect_contains "counted" "$output" "- $sealed (Skipped)"
}

case_with_ci_it_fails() {
    local output
    if output=$(as_user CI=true ctest --test-dir "$copy" -R "^$sealed\$" --output-on-failure 2>&1); then
        fail "passed with CI=true: $output"
    fi
    expect_contains "its reason" "$output" "needs root to hide $libexec"
}

run_case "ctest -N and the discovery list the tests" case_the_tests_are_listed
run_case "a sealed test skips with its reason" case_a_sealed_test_skips_with_its_reason
run_case "with CI=true the sealed test fails" case_with_ci_it_fails
finish
