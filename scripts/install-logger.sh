#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Usage: install-logger.sh BUILD_DIR [--if-needed]
# Installs the build's gfslogger, its repair helper, the digest and the polkit action (the cmake
# component "logger") into the folders compiled into the build, and gives the logger its rights.
# As root it installs at once; otherwise through sudo, after one line that says why. With
# --if-needed it does nothing when what is installed is this build's and the logger has its rights.
# It never replaces a file that a Debian package owns (the package's logger, helper or polkit
# action): a build tree installs to a prefix of its own, with a polkit action of its own.
set -euo pipefail
build=${1:?install-logger.sh needs the build folder}
libexec=$(sed -n 's/^PEMBRIX_LIBEXEC_DIR:PATH=//p' "$build/CMakeCache.txt")
[[ -n $libexec ]] || { echo "install-logger.sh: $build/CMakeCache.txt names no PEMBRIX_LIBEXEC_DIR" >&2; exit 1; }
action=$(sed -n 's/^PEMBRIX_POLKIT_ACTION:INTERNAL=//p' "$build/CMakeCache.txt")
[[ -n $action ]] || { echo "install-logger.sh: $build/CMakeCache.txt names no PEMBRIX_POLKIT_ACTION" >&2; exit 1; }
policy=/usr/share/polkit-1/actions/$action.policy

installed_is_current() {
    cmp -s "$build/gfslogger/gfslogger" "$libexec/gfslogger" &&
        cmp -s "$build/gfslogger/pembrix-logger-repair" "$libexec/pembrix-logger-repair" &&
        cmp -s "$build/resources/$action.policy" "$policy" &&
        [[ $(sha256sum <"$libexec/gfslogger" | cut -d' ' -f1) == $(cut -d' ' -f1 "$libexec/gfslogger.sha256") ]] &&
        { /usr/sbin/getcap "$libexec/gfslogger" | grep -q 'cap_dac_read_search,cap_sys_admin=ep' ||
              [[ -u $libexec/gfslogger ]]; }
}

for file in "$libexec/gfslogger" "$libexec/pembrix-logger-repair" "$libexec/gfslogger.sha256" "$policy"; do
    if command -v dpkg >/dev/null && owner=$(dpkg -S "$file" 2>/dev/null); then
        echo "install-logger.sh: $file belongs to the package ${owner%%:*}; this build would replace it." \
            "Configure the build for another prefix (make's default is PREFIX=/usr/local): rm -rf $build && make build" >&2
        exit 1
    fi
done

if [[ ${2-} == --if-needed ]] && installed_is_current 2>/dev/null; then
    exit 0
fi
if [[ $(id -u) == 0 ]]; then
    exec cmake --install "$build" --component logger
fi
if ! command -v sudo >/dev/null; then
    echo "install-logger.sh: sudo is not installed; run as root: cmake --install $build --component logger" >&2
    exit 1
fi
echo "The event logger needs administrator rights once: sudo installs it into $libexec with its capabilities, and its polkit action."
exec sudo cmake --install "$build" --component logger
