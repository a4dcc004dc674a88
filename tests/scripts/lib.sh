# SPDX-License-Identifier: GPL-2.0-or-later
# Shared by the shell tests of scripts/: assertions, cases, a temporary
# workspace that is removed at exit, and clamd processes stopped by PID.
set -uo pipefail

TESTS_SCRIPTS_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
PEMBRIX_SOURCE_DIR=$(cd -- "$TESTS_SCRIPTS_DIR/../.." && pwd)
export PEMBRIX_SOURCE_DIR
# shellcheck source=../support/clamav-env.sh
source "$PEMBRIX_SOURCE_DIR/tests/support/clamav-env.sh"

readonly EICAR='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
readonly TEST_SIGNATURE_TEXT=PEMBRIXVAKTOR-TEST-SIGNATURE-1234

failures=0
case_failed=0
current_case=

# Blanks, a quote and a dollar sign in every path catch missing quoting.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pembrix scripts 'q' \$x.XXXXXX") || exit 1

# Every clamd a case starts is listed here, so that it is stopped by PID however the case ends.
PIDS_FILE="$WORK/started-pids"
: >"$PIDS_FILE"

stop_started() {
    local pid
    while read -r pid; do
        pembrix_stop_pid "$pid" >/dev/null 2>&1
    done <"$PIDS_FILE"
}

cleanup() {
    stop_started
    rm -rf -- "$WORK"
}
trap cleanup EXIT

fail() {
    printf 'FAIL [%s]: %s\n' "$current_case" "$*" >&2
    case_failed=1
}

expect_eq() { # WHAT ACTUAL EXPECTED
    [[ $2 == "$3" ]] || fail "$1: got [$2], expected [$3]"
}

expect_contains() { # WHAT TEXT NEEDLE
    [[ $2 == *"$3"* ]] || fail "$1: [$3] not in [$2]"
}

expect_not_contains() { # WHAT TEXT NEEDLE
    [[ $2 != *"$3"* ]] || fail "$1: [$3] unexpectedly in [$2]"
}

# Runs one case in a subshell so that a failed step cannot leak into the next case.
run_case() { # NAME FUNCTION
    current_case=$1
    case_failed=0
    printf -- '--- %s\n' "$1"
    (
        trap stop_started EXIT
        "$2"
        exit "$case_failed"
    )
    local rc=$?
    if ((rc != 0)); then
        failures=$((failures + 1))
        printf 'FAILED: %s\n' "$1" >&2
    fi
}

finish() {
    if ((failures)); then
        printf '%d case(s) failed\n' "$failures" >&2
        exit 1
    fi
    echo "all cases passed"
    exit 0
}

# A fresh HOME with every XDG variable under it; sets HOME in the calling shell.
new_home() { # NAME
    export HOME="$WORK/$1/ho me"
    mkdir -p -- "$HOME"
    unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR
}

# Nothing a test runs may touch the real home folder.
new_home "default home"

# The value of KEY in a ClamAV config file; fails unless KEY is there exactly once.
conf_value() { # FILE KEY
    local lines
    lines=$(grep -E "^$2( |$)" -- "$1")
    [[ -n $lines && $lines != *$'\n'* ]] || return 1
    printf '%s\n' "${lines#"$2" }"
}

# Starts FOLDER's clamd the way the agent does and remembers its PID for cleanup.
start_folder_clamd() { # FOLDER
    local folder=$1 pid
    local status
    "$folder/sbin/clamd" -c "$folder/etc/clamd.conf"
    status=$?
    # clamd's parent waits for the daemon's SIGINT that says it is ready; on a loaded machine the
    # signal can come before the parent's handler is in place, and the parent then ends with
    # status 130 while the daemon runs on (seen with two busy cores).
    ((status == 0 || status == 130)) || return 1
    pembrix_wait_until 30 pembrix_clamd_pid_of "$folder" >/dev/null || return 1
    pid=$(pembrix_clamd_pid_of "$folder") || return 1
    printf '%s\n' "$pid" >>"$PIDS_FILE"
    printf '%s\n' "$pid"
}
