#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The installed agent as a new user meets it: `cmake --install` into a DESTDIR tree, started from
# there by an ordinary user with an empty home, a private session bus and no preferences, no
# build tree on any path. Once beside a running system-style clamd (root's, on a socket everyone
# may use), which it adopts with Debian's clamdscan; once with none, where it prepares its own
# ClamAV folder. Each time it watches Downloads: the EICAR file gets its FOUND line, a clean file
# its OK line. Run through sealed-run.sh (a PID namespace of its own), as root.
# Usage: test-install.sh SOURCE_DIR BUILD_DIR TEST_DESKTOP_SERVER
set -uo pipefail
source_dir=${1:?test-install.sh needs the source folder}
build=$(cd "${2:?test-install.sh needs the build folder}" && pwd)
desktop_server=${3:?test-install.sh needs the test desktop server}

if [[ $(id -u) != 0 ]]; then
    if [[ -n ${CI-} && ${CI-} != false ]]; then
        echo "FAIL: needs root (useradd, a private mount namespace, the logger's rights)" >&2
        exit 1
    fi
    printf 'test-install.sh: Skipped\nneeds root: useradd, a private mount namespace and the logger'"'"'s rights\n' >&2
    exit 77
fi
if [[ -z ${PEMBRIX_IN_NAMESPACE-} ]]; then
    PEMBRIX_IN_NAMESPACE=1 exec unshare --mount --fork -- bash "$0" "$@"
fi
mount --make-rprivate / || exit 1

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Polls COMMAND... until it succeeds or SECONDS pass.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

work=$(mktemp -d /tmp/pembrix-install.XXXXXX) || exit 1
chmod 0755 "$work"
pids=()
user=
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do
        wait_for 10 test ! -d "/proc/$pid" || kill -9 "$pid" 2>/dev/null
    done
    [[ -z $user ]] || userdel -f "$user" 2>/dev/null || echo "cannot remove the user $user" >&2
    [[ -n ${PEMBRIX_KEEP_WORK-} ]] || rm -rf -- "$work"
}
trap cleanup EXIT

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
libexec=$(sed -n 's/^PEMBRIX_LIBEXEC_DIR:PATH=//p' "$build/CMakeCache.txt")
tree=$work/root
DESTDIR=$tree cmake --install "$build" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install into $tree" >&2
    exit 1
}
agent=$tree$prefix/bin/pembrix-vaktor
[[ -x $agent ]] || { echo "FAIL: no agent at $agent" >&2; exit 1; }

# The agent runs the logger of its compiled-in folder: the tree's, with its rights, in a folder
# of this namespace's own.
source "$source_dir/tests/support/private-folder.sh"
pembrix_private_folder "$libexec" || { echo "FAIL: cannot lay a private folder on $libexec" >&2; exit 1; }
cp -a "$tree$libexec/." "$libexec/" &&
    setcap cap_dac_read_search,cap_sys_admin+ep "$libexec/gfslogger" || {
    echo "FAIL: cannot give the installed logger its rights" >&2
    exit 1
}

user=pembrix-inst-$(od -An -N3 -tx1 /dev/urandom | tr -d " \n")
useradd --no-create-home --home-dir "$work/nobody" --shell /usr/sbin/nologin "$user" || {
    user=
    echo "FAIL: useradd" >&2
    exit 1
}
as_user() { runuser -u "$user" -- "$@"; }

# A system-style clamd: root's, its configuration and socket folder root's, its socket open to all.
system=$work/system
mkdir -p "$system/db" "$system/run" "$system/tmp" && chmod 0755 "$system" "$system/run" &&
    cp "$source_dir/resources/clamav/pembrix-test.ndb" "$system/db/" || exit 1
cat >"$system/clamd.conf" <<CONF
LocalSocket $system/run/clamd.sock
LocalSocketMode 666
FixStaleSocket yes
DatabaseDirectory $system/db
TemporaryDirectory $system/tmp
Foreground yes
CONF

eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
official=false
compgen -G "/var/lib/clamav/*.c[lv]d" >/dev/null && official=true

# No clamd runs with CONFIG on its command line.
no_clamd_with() {
    local pid
    for pid in $(pgrep -x clamd); do
        tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$1" && return 1
    done
    return 0
}

# One start of the installed agent by the new user; CASE is "system" or "own".
run_case() {
    local case=$1 dir=$work/$1 home bus_out bus_address bus_pid server_pid agent_pid log downloads
    home=$dir/home
    mkdir -p "$home" "$dir/tmp" && chown "$user:" "$home" "$dir/tmp" && chmod 0700 "$home" "$dir/tmp"
    log=$home/.local/state/pembrix/pembrix-scan.log
    local -a session=(env -i "HOME=$home" "USER=$user" PATH=/usr/bin:/bin "TMPDIR=$dir/tmp" LANG=C.UTF-8
        QT_QPA_PLATFORM=offscreen "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/no-system-bus"
        PEMBRIX_JOURNAL_SOCKET=) # no journal: the test's detections stay out of the machine's
    # A sanitizer build's options (suppressions, halting) reach the agent as in every other test.
    local option
    for option in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
        [[ -z ${!option-} ]] || session+=("$option=${!option}")
    done

    bus_out=$(as_user "${session[@]}" dbus-daemon --session --fork --print-address=1 --print-pid=1) || {
        fail "$case: no session bus"
        return
    }
    bus_address=$(sed -n 1p <<<"$bus_out")
    bus_pid=$(sed -n 2p <<<"$bus_out")
    pids+=("$bus_pid")
    session+=("DBUS_SESSION_BUS_ADDRESS=$bus_address")
    as_user "${session[@]}" "$desktop_server" --notifications >"$dir/server.out" 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
    wait_for 20 grep -q '^ready' "$dir/server.out" || fail "$case: the notification server did not start"

    as_user "${session[@]}" "$agent" >"$dir/agent.out" 2>&1 &
    agent_pid=$!
    pids+=("$agent_pid")
    wait_for 60 grep -qF "Default preferences written" "$log" 2>/dev/null || {
        fail "$case: no default preferences were written"
        cat "$log" "$dir/agent.out" >&2
        return
    }
    downloads=$home/Downloads
    [[ -d $downloads ]] || fail "$case: no Downloads folder"

    # Probe files until one is scanned: the logger's marks are in place.
    local i=0 scanning=false
    local deadline=$((SECONDS + 60))
    while ((SECONDS < deadline)); do
        as_user sh -c 'printf "clean probe\n" >"$1"' - "$downloads/probe-$i.txt"
        if wait_for 3 grep -qF "$downloads/probe-$i.txt: OK" "$log"; then
            scanning=true
            break
        fi
        i=$((i + 1))
    done
    $scanning || { fail "$case: no file in Downloads was scanned"; cat "$log" >&2; return; }

    as_user sh -c 'printf "%s\n" "$2" >"$1"' - "$downloads/eicar.com" "$eicar"
    as_user sh -c 'printf "nothing to see\n" >"$1"' - "$downloads/clean.txt"
    wait_for 60 grep -qE "^.*$downloads/eicar\.com: .* FOUND$" "$log" || fail "$case: no FOUND line for the EICAR file"
    wait_for 60 grep -qF "$downloads/clean.txt: OK" "$log" || fail "$case: no OK line for the clean file"

    local own_conf=$home/.local/share/pembrix/clamav/etc/clamd.conf
    case $case in
        system)
            grep -qF "the running clamd /usr/sbin/clamd is used with /usr/bin/clamdscan" "$log" ||
                fail "system: the running clamd was not adopted with Debian's client"
            [[ ! -e $own_conf ]] || fail "system: an own ClamAV folder was prepared beside the running clamd"
            ;;
        own)
            grep -qF "is prepared from the installed ClamAV" "$log" || fail "own: the agent's own folder was not prepared"
            [[ -f $own_conf ]] || fail "own: no $own_conf"
            if ! $official; then
                [[ $(grep -c 'Update Virus Definitions' "$dir/server.out") == 1 ]] ||
                    fail "own: the test signatures were not told once in a notification"
            fi
            ;;
    esac
    # Nothing of the build tree is used: not in the log, not mapped, not in the environment.
    for place in "$build" "$source_dir"; do
        local used
        used=$(grep -hF "$place/" "$log" "/proc/$agent_pid/maps" 2>/dev/null | head -n 3)
        [[ -z $used ]] || fail "$case: the agent uses the build tree $place: $used"
    done

    as_user "${session[@]}" dbus-send --session --type=signal /org/pembrix/Vaktor \
        org.pembrix.Vaktor.PembrixVaktorShouldQuit string:PembrixVaktor
    wait_for 30 test ! -d "/proc/$agent_pid" || fail "$case: the agent did not quit"
    if [[ $case == own ]]; then
        wait_for 30 no_clamd_with "$own_conf" || fail "own: the agent's own clamd still runs after Quit"
    fi
    kill "$server_pid" "$bus_pid" 2>/dev/null
    echo "== $case: done"
}

/usr/sbin/clamd -c "$system/clamd.conf" >"$system/clamd.out" 2>&1 &
system_pid=$!
pids+=("$system_pid")
wait_for 30 test -S "$system/run/clamd.sock" || fail "the system-style clamd did not start"
run_case system
kill "$system_pid"
wait_for 20 test ! -d "/proc/$system_pid" || fail "the system-style clamd did not end"
run_case own

if ((failures)); then
    echo "test-install.sh: $failures failure(s)" >&2
    exit 1
fi
echo "test-install.sh: passed"
