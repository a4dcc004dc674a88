#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The ClamAV folder from scripts/prepare-clamav-folder.sh, driven with the real
# clamd, clamdscan and freshclam.
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"

PREPARE="$PEMBRIX_SOURCE_DIR/scripts/prepare-clamav-folder.sh"
TEST_DB="$PEMBRIX_SOURCE_DIR/resources/clamav/pembrix-test.ndb"
NO_DEFINITIONS="$WORK/no system definitions"
mkdir -p -- "$NO_DEFINITIONS"

# Runs the script against an empty stand-in for /var/lib/clamav unless told otherwise.
prepare() {
    bash "$PREPARE" --definitions-from "$NO_DEFINITIONS" "$@"
}

make_sample_files() { # DIR
    mkdir -p -- "$1"
    printf 'hello %s world\n' "$TEST_SIGNATURE_TEXT" >"$1/infected.txt"
    printf '%s\n' "$EICAR" >"$1/eicar.com"
    printf 'nothing to see\n' >"$1/clean.txt"
}

scan() { # FOLDER FILE...
    local folder=$1
    shift
    "$folder/bin/clamdscan" --config-file="$folder/etc/clamd.conf" --stdout --no-summary "$@"
}

case_default_folder_layout() {
    local home out folder
    new_home layout
    home=$HOME
    out=$(prepare) || fail "prepare failed"
    folder="$home/.local/share/pembrix/clamav"
    expect_contains "seed message" "$out" "real definitions come with the update command"
    expect_eq "one line printed" "$(printf '%s\n' "$out" | wc -l)" 1

    expect_eq "sbin/clamd" "$(readlink -- "$folder/sbin/clamd")" /usr/sbin/clamd
    expect_eq "bin/clamdscan" "$(readlink -- "$folder/bin/clamdscan")" /usr/bin/clamdscan
    [[ -f $folder/bin/freshclam && ! -L $folder/bin/freshclam && -x $folder/bin/freshclam ]] ||
        fail "bin/freshclam is not an executable file"
    cmp -s -- "$TEST_DB" "$folder/db/pembrix-test.ndb" || fail "db not seeded with the test signatures"

    local conf="$folder/etc/clamd.conf" key expected
    local -a clamd_expect=(
        "LocalSocket|$folder/run/clamd.sock"
        "LocalSocketMode|600"
        "FixStaleSocket|yes"
        "DatabaseDirectory|$folder/db"
        "PidFile|$folder/run/clamd.pid"
        "LogFile|$folder/log/clamd.log"
        "TemporaryDirectory|$folder/tmp"
        "Foreground|no"
        "MaxFileSize|2147483645"
        "MaxScanSize|2147483645"
        "AlertExceedsMax|yes"
    )
    for entry in "${clamd_expect[@]}"; do
        key=${entry%%|*} expected=${entry#*|}
        expect_eq "clamd.conf $key" "$(conf_value "$conf" "$key")" "$expected"
    done
    grep -qE '^User( |$)' -- "$conf" && fail "clamd.conf has a User line"
    # Raised archive limits would invite archive bombs into the temporary folder.
    grep -qE '^(MaxFiles|MaxRecursion|MaxScanTime)( |$)' -- "$conf" && fail "clamd.conf changes an archive limit"

    conf="$folder/etc/freshclam.conf"
    local -a freshclam_expect=(
        "DatabaseMirror|database.clamav.net"
        "DatabaseOwner|$(id -un)"
        "UpdateLogFile|$home/.local/state/pembrix/freshclam.log"
        "DatabaseDirectory|$folder/db"
        "NotifyClamd|$folder/etc/clamd.conf"
    )
    for entry in "${freshclam_expect[@]}"; do
        key=${entry%%|*} expected=${entry#*|}
        expect_eq "freshclam.conf $key" "$(conf_value "$conf" "$key")" "$expected"
    done
    grep -qE '^(PrivateMirror|ExcludeDatabase|DatabaseCustomURL)( |$)' -- "$conf" &&
        fail "freshclam.conf has offline settings without --mirror"
    [[ -d $home/.local/state/pembrix ]] || fail "update log folder not created"
}

case_xdg_data_home_and_explicit_folder() {
    local home
    new_home xdg
    home=$HOME
    export XDG_DATA_HOME="$WORK/xdg/da ta"
    prepare >/dev/null || fail "prepare with XDG_DATA_HOME failed"
    [[ -L $XDG_DATA_HOME/pembrix/clamav/sbin/clamd ]] || fail "XDG_DATA_HOME not used"

    # A relative FOLDER is made absolute, since clamd resolves config paths itself.
    (cd -- "$WORK/xdg" && prepare "rel folder" >/dev/null) || fail "prepare with a relative folder failed"
    expect_eq "relative folder made absolute" \
        "$(conf_value "$WORK/xdg/rel folder/etc/clamd.conf" DatabaseDirectory)" "$WORK/xdg/rel folder/db"
}

case_clamd_scans_and_stops() {
    local folder="$WORK/scan/clam folder" pid out rc
    make_sample_files "$WORK/scan/files"
    prepare "$folder" >/dev/null || fail "prepare failed"
    pid=$(start_folder_clamd "$folder") || { fail "clamd did not start: $(cat -- "$folder/log/clamd.log")"; return; }
    pembrix_wait_until 30 pembrix_clamd_ping "$folder/run/clamd.sock" || fail "no PONG on the private socket"
    expect_eq "socket mode" "$(stat -c %a -- "$folder/run/clamd.sock")" 600
    expect_eq "clamd runs as the invoking user" "$(stat -c %U "/proc/$pid")" "$(id -un)"

    local -a cases=(
        "infected.txt|1|$WORK/scan/files/infected.txt: PembrixTest.Sig.UNOFFICIAL FOUND"
        "eicar.com|1|$WORK/scan/files/eicar.com: Pembrix.EICAR-Test.UNOFFICIAL FOUND"
        "clean.txt|0|$WORK/scan/files/clean.txt: OK"
        "big.bin|1|$WORK/scan/files/big.bin: PembrixTest.Sig.UNOFFICIAL FOUND"
        "many.zip|1|$WORK/scan/files/many.zip: Heuristics.Limits.Exceeded.MaxFiles FOUND"
    )
    # Over clamd's default MaxFileSize (100M): scanned whole here, not passed as clean.
    printf 'hello %s world\n' "$TEST_SIGNATURE_TEXT" >"$WORK/scan/files/big.bin"
    truncate -s 150M -- "$WORK/scan/files/big.bin"
    # One entry over the default MaxFiles (10000): reported as not scanned whole.
    python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(10001): z.writestr("f%d.txt" % i, "x")' "$WORK/scan/files/many.zip"
    local entry name expected_rc expected_line
    for entry in "${cases[@]}"; do
        IFS='|' read -r name expected_rc expected_line <<<"$entry"
        out=$(scan "$folder" "$WORK/scan/files/$name" 2>&1)
        rc=$?
        expect_eq "$name output" "$out" "$expected_line"
        expect_eq "$name exit status" "$rc" "$expected_rc"
    done

    kill -TERM "$pid"
    pembrix_wait_until 30 pembrix_process_gone "$pid" || fail "clamd $pid did not stop"
    pembrix_wait_until 30 test ! -e "$folder/run/clamd.sock" || fail "socket left after SIGTERM"
    out=$(scan "$folder" "$WORK/scan/files/clean.txt" 2>&1)
    expect_eq "scan with clamd stopped exits 2" "$?" 2
}

case_restart_after_sigkill() {
    local folder="$WORK/kill/clam folder" pid pid2
    prepare "$folder" >/dev/null || fail "prepare failed"
    pid=$(start_folder_clamd "$folder") || { fail "clamd did not start"; return; }
    pembrix_wait_until 30 pembrix_clamd_ping "$folder/run/clamd.sock" || fail "no PONG"
    kill -KILL "$pid"
    pembrix_wait_until 30 pembrix_process_gone "$pid" || fail "clamd $pid survived SIGKILL"
    [[ -S $folder/run/clamd.sock ]] || fail "expected a stale socket after SIGKILL"

    pid2=$(start_folder_clamd "$folder") || { fail "restart over the stale socket failed"; return; }
    pembrix_wait_until 30 pembrix_clamd_ping "$folder/run/clamd.sock" || fail "no PONG after restart"
    expect_contains "clamd.log" "$(cat -- "$folder/log/clamd.log")" "Removing stale socket file"
    [[ $pid2 != "$pid" ]] || fail "pid file still names the killed clamd"
    pembrix_stop_pid "$pid2" || fail "clamd $pid2 did not stop"
}

case_rerun_keeps_db_and_updates_config() {
    local folder="$WORK/rerun/clam folder" inode out
    prepare "$folder" >/dev/null || fail "first run failed"
    inode=$(stat -c %i -- "$folder/db/pembrix-test.ndb")
    printf 'Local.Sig:0:*:6c6f63616c\n' >"$folder/db/local.ndb"
    # Damage that a second run repairs.
    rm -f -- "$folder/bin/clamdscan" && printf 'junk\n' >"$folder/bin/clamdscan"
    ln -sfn /nonexistent "$folder/sbin/clamd"
    rm -f -- "$folder/bin/freshclam"

    out=$(prepare --socket "$WORK/rerun/other sock/c.sock" --update-log "$WORK/rerun/logs/fc.log" "$folder") ||
        fail "second run failed"
    expect_eq "no seed message on the second run" "$out" ""
    expect_eq "db file kept" "$(stat -c %i -- "$folder/db/pembrix-test.ndb")" "$inode"
    [[ -f $folder/db/local.ndb ]] || fail "user database removed"
    expect_eq "clamdscan link repaired" "$(readlink -- "$folder/bin/clamdscan")" /usr/bin/clamdscan
    expect_eq "clamd link repaired" "$(readlink -- "$folder/sbin/clamd")" /usr/sbin/clamd
    [[ -x $folder/bin/freshclam ]] || fail "freshclam wrapper not rewritten"
    expect_eq "new socket" "$(conf_value "$folder/etc/clamd.conf" LocalSocket)" "$WORK/rerun/other sock/c.sock"
    expect_eq "new update log" "$(conf_value "$folder/etc/freshclam.conf" UpdateLogFile)" "$WORK/rerun/logs/fc.log"
    [[ -d "$WORK/rerun/other sock" && -d "$WORK/rerun/logs" ]] || fail "socket or log folder not created"
    [[ -z $(find "$folder" -name '*.new.*' -o -name '*.tmp' -o -name '*.conf.*') ]] ||
        fail "temporary files left: $(find "$folder" -name '*.new.*' -o -name '*.tmp' -o -name '*.conf.*')"

    local pid
    pid=$(start_folder_clamd "$folder") || { fail "clamd did not start on the new socket"; return; }
    pembrix_wait_until 30 pembrix_clamd_ping "$WORK/rerun/other sock/c.sock" || fail "no PONG on the new socket"
    pembrix_stop_pid "$pid" || fail "clamd $pid did not stop"
}

case_official_definitions_are_copied() {
    local sys="$WORK/official/var lib clamav" folder="$WORK/official/clam folder" out
    mkdir -p -- "$sys"
    head -c 4096 /dev/urandom >"$sys/daily.cld"
    head -c 4096 /dev/urandom >"$sys/main.cvd"
    printf 'state' >"$sys/freshclam.dat"
    out=$(bash "$PREPARE" --definitions-from "$sys" "$folder") || fail "prepare failed"
    expect_eq "nothing printed with official definitions" "$out" ""
    local f
    for f in daily.cld main.cvd; do
        [[ -f $folder/db/$f && ! -L $folder/db/$f ]] || fail "$f is not a copied file"
        cmp -s -- "$sys/$f" "$folder/db/$f" || fail "$f copy differs"
    done
    [[ ! -e $folder/db/pembrix-test.ndb ]] || fail "test signatures seeded next to official definitions"
    [[ ! -e $folder/db/freshclam.dat ]] || fail "the system's freshclam state was copied"

    # --test-db keeps large official definitions out of a test's clamd.
    bash "$PREPARE" --definitions-from "$sys" --test-db "$WORK/official/test folder" >/dev/null ||
        fail "prepare --test-db failed"
    expect_eq "--test-db db" "$(ls -- "$WORK/official/test folder/db")" pembrix-test.ndb
}

# The wrapper must hand the agent's own options to freshclam and use the folder's
# configuration; the custom database travels over file:// so nothing leaves the machine.
case_freshclam_wrapper_offline() {
    local folder="$WORK/fresh/clam folder" src="$WORK/fresh/mir ror" pid out rc
    mkdir -p -- "$src"
    printf 'Fresh.Sig:0:*:%s\n' "$(printf 'FRESHCLAM-DELIVERED-SIG' | od -An -tx1 | tr -d ' \n')" >"$src/pembrix.ndb"
    # freshclam judges a file:// source by mtime alone; an older one counts as up to date later.
    touch -d '-1 hour' -- "$src/pembrix.ndb"
    prepare --mirror http://127.0.0.1:9 --custom-db-url "file://$src/pembrix.ndb" \
        --update-log "$WORK/fresh/default.log" "$folder" >/dev/null || fail "prepare failed"
    expect_eq "PrivateMirror" "$(conf_value "$folder/etc/freshclam.conf" PrivateMirror)" http://127.0.0.1:9
    grep -q '^DatabaseMirror' -- "$folder/etc/freshclam.conf" && fail "DatabaseMirror kept with --mirror"
    expect_eq "excluded databases" "$(grep '^ExcludeDatabase' -- "$folder/etc/freshclam.conf" | sort | tr '\n' ' ')" \
        "ExcludeDatabase bytecode ExcludeDatabase daily ExcludeDatabase main "

    pid=$(start_folder_clamd "$folder") || { fail "clamd did not start"; return; }
    pembrix_wait_until 30 pembrix_clamd_ping "$folder/run/clamd.sock" || fail "no PONG"

    out=$("$folder/bin/freshclam" --log="$WORK/fresh/agent.log" 2>&1)
    rc=$?
    expect_eq "freshclam exit status" "$rc" 0
    expect_contains "freshclam output" "$out" "pembrix.ndb updated"
    expect_contains "freshclam output" "$out" "Clamd successfully notified about the update."
    expect_contains "--log= passed through" "$(cat -- "$WORK/fresh/agent.log" 2>/dev/null)" "pembrix.ndb updated"
    [[ ! -e $WORK/fresh/default.log ]] || fail "UpdateLogFile used although --log= was given"
    cmp -s -- "$src/pembrix.ndb" "$folder/db/pembrix.ndb" || fail "custom database not installed"

    printf 'x FRESHCLAM-DELIVERED-SIG y\n' >"$WORK/fresh/new.txt"
    has_fresh_detection() {
        [[ $(scan "$folder" "$WORK/fresh/new.txt" 2>&1) == *"Fresh.Sig.UNOFFICIAL FOUND" ]]
    }
    pembrix_wait_until 30 has_fresh_detection || fail "clamd did not reload the delivered signature"

    out=$("$folder/bin/freshclam" 2>&1)
    expect_eq "second freshclam exit status" "$?" 0
    expect_contains "up to date" "$out" "pembrix.ndb is up-to-date"
    expect_contains "default update log" "$(cat -- "$WORK/fresh/default.log" 2>/dev/null)" "is up-to-date"
    pembrix_stop_pid "$pid" || fail "clamd $pid did not stop"

    # The wrapper replaces itself, so the PID the agent started is freshclam's own.
    local fc
    # Its own process group, so that a wrapper which did not exec is ended with its child.
    setsid "$folder/bin/freshclam" --daemon --foreground --checks=1 >/dev/null 2>&1 &
    fc=$!
    runs_freshclam() { [[ $(readlink "/proc/$fc/exe") == /usr/bin/freshclam ]]; }
    pembrix_wait_until 30 runs_freshclam || fail "PID $fc is not freshclam: $(readlink "/proc/$fc/exe")"
    kill -TERM -- "-$fc"
    wait "$fc"
}

case_rejected_arguments() {
    new_home args
    local long
    long="$WORK/args/$(printf 'x%.0s' {1..120})/c.sock"
    local -a cases=(
        "0|--help"
        "2|--no-such-option"
        "2|--socket"
        "2|one|two"
        "2|--socket|$long|$WORK/args/f1"
        "2|--socket|$WORK/args/line"$'\n'"break|$WORK/args/f2"
        "2|--mirror|http://x"$'\n'"DatabaseOwner nobody|$WORK/args/f3"
        "2|--update-log|$WORK/args/trailing |$WORK/args/f4"
    )
    local entry expected_rc args rc
    for entry in "${cases[@]}"; do
        IFS='|' read -r -d '' -a args <<<"${entry}"
        args[-1]=${args[-1]%$'\n'}
        expected_rc=${args[0]}
        out=$(prepare "${args[@]:1}" 2>&1)
        rc=$?
        expect_eq "exit status for ${args[*]:1}" "$rc" "$expected_rc"
    done
    expect_contains "help text" "$(prepare --help)" "Usage:"
    for f in f1 f2 f3 f4; do
        [[ ! -e $WORK/args/$f ]] || fail "a rejected run created $f"
    done
}

run_case "default folder layout and configuration" case_default_folder_layout
run_case "XDG_DATA_HOME and a relative folder" case_xdg_data_home_and_explicit_folder
run_case "clamd starts, scans, stops" case_clamd_scans_and_stops
run_case "restart after SIGKILL" case_restart_after_sigkill
run_case "second run keeps db, updates config" case_rerun_keeps_db_and_updates_config
run_case "official definitions are copied" case_official_definitions_are_copied
run_case "freshclam wrapper, offline update" case_freshclam_wrapper_offline
run_case "rejected arguments" case_rejected_arguments
finish
