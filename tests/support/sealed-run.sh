#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs a test command in a PID namespace of its own, with its own /proc: the test sees only the
# processes it started (no other user's clamd, no clamd left by `make run`, no system clamd),
# and whatever it started ends with it. A shell is the namespace's first process so that
# daemons that put themselves into the background are reaped when they end.
#
# --hide DIR lays an empty tmpfs over DIR inside the namespace when DIR exists: the folder of the
# installed logger, which the agent prefers to the one its test brings (`make run` installs it).
#
# Listing a program's tests (--gtest_list_tests, as CTest's discovery does at build time) needs
# no seal and runs as is, for any user. A test that cannot be sealed (no root to hide DIR, no PID
# namespace for this user) is reported as skipped with the reason, the way a skipping test reports
# itself; with CI set it fails instead, since CI always has root.
set -u
usage='usage: sealed-run.sh [--hide DIR] COMMAND [ARGUMENT...]'
hide=
if [[ ${1:-} == --hide ]]; then
    (($# >= 2)) || { echo "$usage" >&2; exit 2; }
    hide=$2
    shift 2
fi
(($# > 0)) || { echo "$usage" >&2; exit 2; }
for argument in "$@"; do
    [[ $argument == --gtest_list_tests ]] && exec "$@"
done

cannot_seal() {
    if [[ -n ${CI:-} && ${CI} != false ]]; then
        echo "sealed-run.sh: $1" >&2
        exit 125
    fi
    # The lines a skipping test prints: CTest counts it skipped, and the reason follows "Skipped".
    printf 'sealed-run.sh: Skipped\n%s\n[  SKIPPED ] %s, unsealed\n' "$1" "$2"
    exit 0
}

init='"$@"; status=$?; exit $status'
name=bash  # the inner shell's $0
if [[ -n $hide && -d $hide ]]; then
    if ((EUID != 0)); then
        cannot_seal "needs root to hide $hide (the installed logger, which the agent would run instead of the test's)" "$*"
    fi
    # The new namespace's mounts are private (unshare's default), so nothing is hidden outside it.
    init='mount -t tmpfs -o mode=0755 pembrix-sealed "$0" || { echo "sealed-run.sh: cannot hide $0" >&2; exit 125; }; '$init
    name=$hide
fi
if ((EUID == 0)); then
    exec unshare --pid --fork --kill-child --mount-proc -- bash -c "$init" "$name" "$@"
fi
# Without root: a user namespace that maps this user to itself, where the kernel allows one. No
# other user is mapped there (a user without root can map none), so root's files show as the
# overflow user: a test whose agent must trust the folders to its clamd skips in it
# (PEMBRIX_NEEDS_SEEN_OWNERS in tests/support/NeedsRoot.h).
sealing=(unshare --map-current-user --pid --fork --kill-child --mount-proc --)
if "${sealing[@]}" true 2>/dev/null; then
    exec "${sealing[@]}" bash -c "$init" "$name" "$@"
fi
cannot_seal "this kernel gives this user no PID namespace, and unsealed the test would see every process of the machine" "$*"
