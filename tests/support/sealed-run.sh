#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs a test command in a PID namespace of its own, with its own /proc: the test sees only the
# processes it started (no other user's clamd, no clamd left by `make run`, no system clamd),
# and whatever it started ends with it. A shell is the namespace's first process so that
# daemons that put themselves into the background are reaped when they end.
#
# --hide DIR lays an empty tmpfs over DIR inside the namespace when DIR exists: the folder of the
# installed logger, which the agent prefers to the one its test brings (`make run` installs it).
set -u
usage='usage: sealed-run.sh [--hide DIR] COMMAND [ARGUMENT...]'
hide=
if [[ ${1:-} == --hide ]]; then
    (($# >= 2)) || { echo "$usage" >&2; exit 2; }
    hide=$2
    shift 2
fi
(($# > 0)) || { echo "$usage" >&2; exit 2; }
init='"$@"; status=$?; exit $status'
name=bash  # the inner shell's $0
if [[ -n $hide && -d $hide ]]; then
    # The new namespace's mounts are private (unshare's default), so nothing is hidden outside it.
    init='mount -t tmpfs -o mode=0755 pembrix-sealed "$0" || { echo "sealed-run.sh: cannot hide $0" >&2; exit 125; }; '$init
    name=$hide
fi
if ((EUID == 0)); then
    exec unshare --pid --fork --kill-child --mount-proc -- bash -c "$init" "$name" "$@"
fi
# Without root: a user namespace that maps this user to itself, where the kernel allows one.
sealing=(unshare --map-current-user --pid --fork --kill-child --mount-proc --)
if "${sealing[@]}" true 2>/dev/null; then
    exec "${sealing[@]}" bash -c "$init" "$name" "$@"
fi
echo "sealed-run.sh: this kernel gives this user no PID namespace; the test sees every process of the machine" >&2
exec "$@"
