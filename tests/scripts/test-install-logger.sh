#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# `make install-logger` (scripts/install-logger.sh) as root, into the folders compiled into the
# build: the logger capable and never set-ID, its helper, its digest, the polkit action; a second
# run with --if-needed changes nothing. Runs itself in a private mount namespace with tmpfs mounts
# on the install folders (tests/support/private-folder.sh), so nothing is installed for any other
# process.
# Usage: test-install-logger.sh BUILD_DIR
build=${1:?test-install-logger.sh needs the build folder}
if [[ -z ${PEMBRIX_IN_NAMESPACE-} ]]; then
    if [[ $(id -u) != 0 ]]; then
        [[ -n ${CI:-} && $CI != false ]] && { echo "FAIL: needs root (mounts, an install as root), and CI runs as root" >&2; exit 1; }
        # The lines a skipping test prints: "Skipped", then the reason; CTest counts status 77 skipped.
        printf 'test-install-logger.sh: Skipped\nneeds root: mounts and an install as root\n'
        exit 77
    fi
    PEMBRIX_IN_NAMESPACE=1 exec unshare --mount -- bash "$0" "$@"
fi
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"

libexec=$(sed -n 's/^PEMBRIX_LIBEXEC_DIR:PATH=//p' "$build/CMakeCache.txt")
policy=/usr/share/polkit-1/actions/$(sed -n 's/^PEMBRIX_POLKIT_ACTION:INTERNAL=//p' "$build/CMakeCache.txt").policy
mount --make-rprivate / || exit 1
# Only the compiled-in folders are hidden, nothing above them: the checkout may lie anywhere.
source "$PEMBRIX_SOURCE_DIR/tests/support/private-folder.sh"
pembrix_private_folder "$libexec" || exit 1
pembrix_private_folder /usr/share/polkit-1/actions || exit 1

case_installs_with_rights() {
    local output
    output=$(bash "$PEMBRIX_SOURCE_DIR/scripts/install-logger.sh" "$build" 2>&1) || fail "install-logger.sh failed: $output"
    expect_not_contains "no password asked of root" "$output" "sudo"
    expect_eq "capabilities" "$(/usr/sbin/getcap "$libexec/gfslogger" | sed 's/^[^ ]* //')" "cap_dac_read_search,cap_sys_admin=ep"
    expect_eq "logger mode" "$(stat -c %a:%U:%G "$libexec/gfslogger")" "755:root:root"
    expect_eq "helper mode" "$(stat -c %a:%U "$libexec/pembrix-logger-repair")" "755:root"
    expect_eq "helper has no rights" "$(/usr/sbin/getcap "$libexec/pembrix-logger-repair")" ""
    expect_eq "digest" "$(cut -d' ' -f1 "$libexec/gfslogger.sha256")" "$(sha256sum <"$libexec/gfslogger" | cut -d' ' -f1)"
    [[ -f $policy ]] || fail "no polkit action in $policy"
}

case_second_run_changes_nothing() {
    local before after
    before=$(stat -c %i:%Y "$libexec/gfslogger")
    bash "$PEMBRIX_SOURCE_DIR/scripts/install-logger.sh" "$build" --if-needed || fail "the second run failed"
    after=$(stat -c %i:%Y "$libexec/gfslogger")
    expect_eq "logger untouched" "$after" "$before"
}

case_a_stale_logger_is_replaced() {
    printf 'stale' >>"$libexec/gfslogger"
    bash "$PEMBRIX_SOURCE_DIR/scripts/install-logger.sh" "$build" --if-needed || fail "the run failed"
    cmp -s "$build/gfslogger/gfslogger" "$libexec/gfslogger" || fail "the stale logger was kept"
    expect_eq "capabilities again" "$(/usr/sbin/getcap "$libexec/gfslogger" | sed 's/^[^ ]* //')" "cap_dac_read_search,cap_sys_admin=ep"
}

# A file a package owns (dpkg -S names its package) is never replaced.
case_a_packaged_file_is_left_alone() {
    local fake=$WORK/fake-dpkg output before
    mkdir -p "$fake"
    printf '#!/bin/sh\n[ "$1" = -S ] && [ "$2" = "%s" ] && { echo "pembrix-vaktor: $2"; exit 0; }\nexit 1\n' "$policy" >"$fake/dpkg"
    chmod +x "$fake/dpkg"
    printf 'stale' >>"$libexec/gfslogger"
    before=$(sha256sum <"$libexec/gfslogger")
    output=$(PATH=$fake:$PATH bash "$PEMBRIX_SOURCE_DIR/scripts/install-logger.sh" "$build" 2>&1) &&
        fail "install-logger.sh replaced a packaged file"
    expect_contains "why" "$output" "belongs to the package pembrix-vaktor"
    expect_eq "the logger untouched" "$(sha256sum <"$libexec/gfslogger")" "$before"
}

run_case "installs with rights, as root without asking" case_installs_with_rights
run_case "a second run changes nothing" case_second_run_changes_nothing
run_case "a stale logger is replaced" case_a_stale_logger_is_replaced
run_case "a file a package owns is left alone" case_a_packaged_file_is_left_alone
finish
