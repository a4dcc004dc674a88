#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs COMMAND with gfslogger and pembrix-logger-repair installed, without rights, at the folder
# compiled into them (LIBEXEC), with their digest, and the polkit action in
# /usr/share/polkit-1/actions; all on tmpfs mounts of a private mount namespace, so nothing is
# installed for any other process and nothing is left behind. No system bus is reachable unless
# COMMAND starts one (with-polkit.sh).
# Usage: unshare --mount bash with-installed-logger.sh LIBEXEC LOGGER HELPER POLICY COMMAND [ARG]...
set -uo pipefail
libexec=${1:?} logger=${2:?} helper=${3:?} policy=${4:?}
shift 4

die() {
    echo "with-installed-logger.sh: $1" >&2
    exit 125
}

mount --make-rprivate / || die "cannot make the mount namespace private"
# Only the compiled-in folders are hidden, nothing above them: the checkout may lie anywhere.
source "$(dirname -- "${BASH_SOURCE[0]}")/../support/private-folder.sh"
pembrix_private_folder "$libexec" || die "cannot lay a private folder on $libexec"
install -d -m 0755 "$libexec" &&
    install -m 0755 "$logger" "$libexec/gfslogger" &&
    install -m 0755 "$helper" "$libexec/pembrix-logger-repair" &&
    (cd "$libexec" && sha256sum gfslogger >gfslogger.sha256) || die "cannot install into $libexec"
pembrix_private_folder /usr/share/polkit-1/actions || die "cannot lay a private folder on the polkit actions"
install -m 0644 "$policy" /usr/share/polkit-1/actions/ || die "cannot install the polkit action"
mkdir -p /run/dbus && mount -t tmpfs pembrix-no-bus /run/dbus || die "cannot hide the system bus"
"$@"
