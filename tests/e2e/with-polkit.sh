#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs COMMAND with a system bus and a polkitd of its own whose one rule lets USER run programs
# through pkexec and repair the logger (org.pembrix.Vaktor.repair-logger, or that action of
# another prefix, org.pembrix.Vaktor.repair-logger.PREFIX) without a password,
# in a private mount namespace, so that the machine's bus, polkit and rules stay untouched.
# Usage: unshare --mount bash with-polkit.sh USER COMMAND [ARG]...
# Exits with COMMAND's status; the bus and polkitd are stopped by their PIDs.
set -uo pipefail
user=${1:?with-polkit.sh needs a user}
shift

work=$(mktemp -d /tmp/pembrix-polkit-XXXXXX)
bus_pid='' polkit_pid=''
stop() {
    for pid in $polkit_pid $bus_pid; do
        kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf -- "$work"
}
trap stop EXIT

die() {
    echo "with-polkit.sh: $1" >&2
    exit 125
}

wait_until() {
    local tries=$1
    shift
    until "$@"; do
        ((tries-- > 0)) || return 1
        sleep 0.05
    done
}

# The helpers started here talk to this namespace's system bus; COMMAND keeps the address it was
# given (pkexec, being set-user-ID, asks the namespace's bus whatever its environment says).
command_bus=${DBUS_SYSTEM_BUS_ADDRESS-}
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket

mount --make-rprivate / || die "cannot make the mount namespace private"
mkdir -p /run/dbus
mount -t tmpfs pembrix-polkit /run/dbus || die "cannot mount a private /run/dbus"
mkdir -m 0755 "$work/rules"
cat >"$work/rules/10-pembrix-test.rules" <<RULES
polkit.addRule(function(action, subject) {
  if ((action.id == "org.freedesktop.policykit.exec" || action.id == "org.pembrix.Vaktor.repair-logger" ||
       action.id.indexOf("org.pembrix.Vaktor.repair-logger.") == 0) &&
      subject.user == "$user")
    return polkit.Result.YES;
});
RULES
chmod 0644 "$work/rules/10-pembrix-test.rules"
mount --bind "$work/rules" /etc/polkit-1/rules.d || die "cannot put the test rules in place"

dbus-daemon --system --nofork --nopidfile >"$work/bus.log" 2>&1 </dev/null &
bus_pid=$!
wait_until 200 test -S /run/dbus/system_bus_socket || die "the system bus did not start: $(cat "$work/bus.log")"
/usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 </dev/null &
polkit_pid=$!
owned() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}
wait_until 200 owned || die "polkitd did not start: $(cat "$work/polkitd.log")"

if [[ -n $command_bus ]]; then
    DBUS_SYSTEM_BUS_ADDRESS=$command_bus "$@"
else
    env -u DBUS_SYSTEM_BUS_ADDRESS "$@"
fi
