# SPDX-License-Identifier: GPL-2.0-or-later
# Sourceable bash helpers for tests that need a private clamd.
#   pembrix_clamav_start DIR  prepares DIR/clamav with the test signatures, starts its
#                             clamd and waits until it answers PING; exports
#                             PEMBRIX_CLAMAV_DIR, PEMBRIX_CLAMD_SOCKET, PEMBRIX_CLAMD_PID
#   pembrix_clamav_stop       stops that clamd by its PID and waits until it is gone
# Also: pembrix_clamd_ping SOCKET, pembrix_wait_until SECONDS CMD..., pembrix_process_gone PID,
#       pembrix_stop_pid PID.

PEMBRIX_SOURCE_DIR=${PEMBRIX_SOURCE_DIR:-$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../.." && pwd)}
PEMBRIX_CLAMD_DEADLINE=${PEMBRIX_CLAMD_DEADLINE:-60}

# Sends zPING on a fresh connection; succeeds only on the exact PONG reply.
pembrix_clamd_ping() {
    python3 - "$1" <<'PYTHON' 2>/dev/null
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
try:
    s.connect(sys.argv[1])
    s.sendall(b"zPING\0")
    reply = b""
    while True:
        chunk = s.recv(64)
        if not chunk:
            break
        reply += chunk
except OSError:
    sys.exit(1)
sys.exit(0 if reply == b"PONG\0" else 1)
PYTHON
}

# Runs CMD until it succeeds or SECONDS have passed; fails on the deadline.
pembrix_wait_until() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

# A zombie counts as gone: a daemonised clamd is reaped by whoever adopted it.
pembrix_process_gone() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [[ ${stat:0:1} == Z ]]
}

# SIGTERM, then SIGKILL when the process outlives the deadline; waits either way.
pembrix_stop_pid() {
    local pid=$1
    pembrix_process_gone "$pid" && return 0
    kill -TERM "$pid" 2>/dev/null || true
    if pembrix_wait_until "$PEMBRIX_CLAMD_DEADLINE" pembrix_process_gone "$pid"; then
        return 0
    fi
    echo "clamd-env: process $pid ignored SIGTERM; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    pembrix_wait_until "$PEMBRIX_CLAMD_DEADLINE" pembrix_process_gone "$pid"
    return 1
}

# Prints the PID of the clamd of FOLDER when its pid file names a live clamd.
pembrix_clamd_pid_of() {
    local folder=$1 pid
    pid=$(cat "$folder/run/clamd.pid" 2>/dev/null) || return 1
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    pembrix_process_gone "$pid" && return 1
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == clamd ]] || return 1
    printf '%s\n' "$pid"
}

# clamd runs in the foreground as a child of this shell, so its PID is certain
# and pembrix_clamav_stop can reap it.
pembrix_clamav_start() {
    local dir=${1:?pembrix_clamav_start needs a folder}
    local folder="$dir/clamav" pid
    if ! bash "$PEMBRIX_SOURCE_DIR/scripts/prepare-clamav-folder.sh" --test-db "$folder" >/dev/null; then
        echo "clamav-env: preparing $folder failed" >&2
        return 1
    fi
    PEMBRIX_CLAMD_SOCKET=$(sed -n 's/^LocalSocket //p' "$folder/etc/clamd.conf")
    # Another clamd's PONG would pass for ours.
    if pembrix_clamd_ping "$PEMBRIX_CLAMD_SOCKET"; then
        echo "clamav-env: a clamd already answers on $PEMBRIX_CLAMD_SOCKET" >&2
        return 1
    fi
    "$folder/sbin/clamd" --foreground=true -c "$folder/etc/clamd.conf" \
        >"$folder/log/clamd.stdout" 2>&1 </dev/null &
    pid=$!
    export PEMBRIX_CLAMAV_DIR=$folder PEMBRIX_CLAMD_SOCKET PEMBRIX_CLAMD_PID=$pid
    if ! pembrix_wait_until "$PEMBRIX_CLAMD_DEADLINE" _pembrix_clamd_ready "$pid"; then
        echo "clamav-env: clamd $pid does not answer PING on $PEMBRIX_CLAMD_SOCKET:" >&2
        cat -- "$folder/log/clamd.stdout" >&2
        pembrix_clamav_stop
        return 1
    fi
    if pembrix_process_gone "$pid"; then
        echo "clamav-env: clamd exited at start:" >&2
        cat -- "$folder/log/clamd.stdout" >&2
        pembrix_clamav_stop
        return 1
    fi
}

# Ends the wait early when clamd has already exited.
_pembrix_clamd_ready() {
    pembrix_process_gone "$1" || pembrix_clamd_ping "$PEMBRIX_CLAMD_SOCKET"
}

pembrix_clamav_stop() {
    local pid=${PEMBRIX_CLAMD_PID:-} rc=0
    if [[ -n $pid ]]; then
        pembrix_stop_pid "$pid" || rc=1
        wait "$pid" 2>/dev/null || true
    fi
    unset PEMBRIX_CLAMD_PID
    return "$rc"
}
