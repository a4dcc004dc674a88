#!/usr/bin/env bash
# Runs a test command in a PID namespace of its own, with its own /proc: the test sees only the
# processes it started (no other user's clamd, no clamd left by `make run`, no system clamd),
# and whatever it started ends with it. A shell is the namespace's first process so that
# daemons that put themselves into the background are reaped when they end.
set -u
(($# > 0)) || { echo "usage: sealed-run.sh COMMAND [ARGUMENT...]" >&2; exit 2; }
init='"$@"; status=$?; exit $status'
if ((EUID == 0)); then
    exec unshare --pid --fork --kill-child --mount-proc -- bash -c "$init" bash "$@"
fi
# Without root: a user namespace that maps this user to itself, where the kernel allows one.
sealing=(unshare --map-current-user --pid --fork --kill-child --mount-proc --)
if "${sealing[@]}" true 2>/dev/null; then
    exec "${sealing[@]}" bash -c "$init" bash "$@"
fi
echo "sealed-run.sh: this kernel gives this user no PID namespace; the test sees every process of the machine" >&2
exec "$@"
