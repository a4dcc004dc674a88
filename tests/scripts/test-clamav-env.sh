#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# tests/support/clamav-env.sh, the private clamd other tests build on.
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"

case_start_scan_stop() {
    local dir="$WORK/env a" pid out
    pembrix_clamav_start "$dir" || { fail "pembrix_clamav_start failed"; return; }
    pid=$PEMBRIX_CLAMD_PID
    printf '%s\n' "$pid" >>"$PIDS_FILE"
    expect_eq "PEMBRIX_CLAMAV_DIR" "$PEMBRIX_CLAMAV_DIR" "$dir/clamav"
    expect_eq "PEMBRIX_CLAMD_SOCKET" "$PEMBRIX_CLAMD_SOCKET" "$dir/clamav/run/clamd.sock"
    expect_eq "PID is clamd" "$(cat "/proc/$pid/comm" 2>/dev/null)" clamd
    [[ $(env) == *PEMBRIX_CLAMD_PID=$pid* ]] || fail "PEMBRIX_CLAMD_PID not exported"
    pembrix_clamd_ping "$PEMBRIX_CLAMD_SOCKET" || fail "no PONG right after start"

    printf 'x %s y\n' "$TEST_SIGNATURE_TEXT" >"$WORK/env-infected.txt"
    out=$("$PEMBRIX_CLAMAV_DIR/bin/clamdscan" --config-file="$PEMBRIX_CLAMAV_DIR/etc/clamd.conf" \
        --stdout --no-summary "$WORK/env-infected.txt" 2>&1)
    expect_eq "scan" "$out" "$WORK/env-infected.txt: PembrixTest.Sig.UNOFFICIAL FOUND"

    pembrix_clamav_stop || fail "pembrix_clamav_stop failed"
    [[ ! -e /proc/$pid ]] || fail "clamd $pid not stopped and reaped"
    [[ -z ${PEMBRIX_CLAMD_PID:-} ]] || fail "PEMBRIX_CLAMD_PID still set"
    pembrix_clamd_ping "$dir/clamav/run/clamd.sock" && fail "PONG after stop"

    # The same folder starts again, as a test that restarts its clamd would need.
    pembrix_clamav_start "$dir" || { fail "second start failed"; return; }
    printf '%s\n' "$PEMBRIX_CLAMD_PID" >>"$PIDS_FILE"
    pembrix_clamav_stop || fail "second stop failed"
}

case_failed_start_reports() {
    local dir="$WORK/env broken" out rc
    pembrix_clamav_start "$dir" >/dev/null 2>&1 || { fail "first start failed"; return; }
    printf '%s\n' "$PEMBRIX_CLAMD_PID" >>"$PIDS_FILE"
    local first=$PEMBRIX_CLAMD_PID
    # The helper must not take the running clamd's PONG for a new one's.
    out=$(pembrix_clamav_start "$dir" 2>&1)
    rc=$?
    expect_eq "second start on a busy socket" "$rc" 1
    expect_contains "reason" "$out" "already answers"
    PEMBRIX_CLAMD_PID=$first
    pembrix_clamav_stop || fail "stop failed"

    # A clamd that cannot load any database exits at once; the helper says so.
    local -a files=("$dir/clamav/db/"*)
    rm -f -- "${files[@]}"
    : >"$dir/clamav/db/empty.ndb"
    out=$(pembrix_clamav_start "$dir" 2>&1)
    rc=$?
    expect_eq "start with a broken database" "$rc" 1
    expect_contains "reason" "$out" "clamd exited at start"
}

case_stop_without_start() {
    unset PEMBRIX_CLAMD_PID
    pembrix_clamav_stop || fail "stop without a clamd failed"
}

run_case "start, scan, stop, start again" case_start_scan_stop
run_case "a failed start is reported" case_failed_start_reports
run_case "stop without start" case_stop_without_start
finish
