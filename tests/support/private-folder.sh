# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
# Sourced by shell tests that run as root in a mount namespace of their own (unshare --mount):
# pembrix_private_folder DIR gives DIR an empty tmpfs seen by this namespace alone. Where DIR does
# not exist, its nearest existing parent first gets an overlay whose upper layer lies on a tmpfs
# of the namespace's own: the parent still shows everything it holds (a checkout may lie there),
# and DIR is made in the overlay, never on the machine's own folders.
pembrix_private_folder() { # DIR
    local dir=$1 parent layers
    if [[ ! -d $dir ]]; then
        parent=$(dirname -- "$dir")
        until [[ -d $parent ]]; do parent=$(dirname -- "$parent"); done
        if [[ $parent == / ]] || awk -v p="$parent" '$5 == p || index($5, p "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
            echo "pembrix_private_folder: will not lay an overlay on $parent (the root, or mounts below it) to make $dir" >&2
            return 1
        fi
        layers=$(mktemp -d "${TMPDIR:-/tmp}/pembrix-layers.XXXXXX") || return 1
        mount -t tmpfs -o mode=0700 pembrix-layers "$layers" && mkdir "$layers/upper" "$layers/work" &&
            mount -t overlay -o "lowerdir=$parent,upperdir=$layers/upper,workdir=$layers/work" pembrix-overlay "$parent" &&
            mkdir -p -- "$dir" || return 1
        # The overlay holds its layers; their folder need not stay behind on the machine.
        umount -l "$layers" && rmdir "$layers" || return 1
    fi
    mount -t tmpfs -o mode=0755 pembrix-private "$dir"
}
