#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages of the lists named on the command line (runtime, build, test,
# screenshots: scripts/packages-LIST.txt), and those of scripts/debian-packages.txt, the list that
# is still appended to, at every step. Says which lists it installs. Without root it uses sudo;
# without sudo either, it says what to run as root and fails.
#
# Package scripts must not start the system's ClamAV services: the agent and the tests run their
# own. clamav-daemon and clamav-freshclam that this step installs are disabled again (they would
# start at every boot, clamd with about 1.2 GiB of official definitions); with
# PEMBRIX_KEEP_CLAMAV_SERVICES=1 they are left enabled, as Debian installs them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
(($#)) || { echo "usage: install-deps.sh LIST... (runtime, build, test, screenshots)" >&2; exit 2; }

lists=()
for name in "$@"; do
    file=$here/packages-$name.txt
    [[ -f $file ]] || { echo "install-deps.sh: no list $file" >&2; exit 2; }
    lists+=("$file")
done
if grep -qv '^[[:space:]]*\(#\|$\)' "$here/debian-packages.txt" 2>/dev/null; then
    lists+=("$here/debian-packages.txt")
fi

shown=()
for file in "${lists[@]}"; do shown+=("scripts/$(basename -- "$file")"); done
echo "Debian packages of ${shown[*]}"
mapfile -t pkgs < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "${lists[@]}" | sort -u)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for p in "${pkgs[@]}"; do installed "$p" || missing+=("$p"); done
if ((${#missing[@]} == 0)); then
    echo "All ${#pkgs[@]} are installed."
    exit 0
fi
echo "Installing ${#missing[@]} of ${#pkgs[@]}: ${missing[*]}"

sudo=()
if [[ $(id -u) != 0 ]]; then
    if ! command -v sudo >/dev/null; then
        echo "install-deps.sh: this needs root, and sudo is not installed. As root, run:" >&2
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
        echo "or install sudo (apt install sudo), add your user to the group sudo (adduser $(id -un) sudo), log in again and run make once more." >&2
        exit 1
    fi
    sudo=(sudo)
fi

# Which ClamAV services were there before, so that only the ones this step brings are disabled.
services=(clamav-daemon clamav-freshclam)
brought=()
for s in "${services[@]}"; do
    if [[ " ${missing[*]} " == *" $s "* ]]; then brought+=("$s"); fi
done

export DEBIAN_FRONTEND=noninteractive
# policy-rc.d keeps package scripts from starting services (clamav-daemon, freshclam) on this machine.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo[@]}" chmod 755 /usr/sbin/policy-rc.d
    trap '"${sudo[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

if ((${#brought[@]})); then
    if [[ ${PEMBRIX_KEEP_CLAMAV_SERVICES:-} == 1 ]]; then
        echo "Left enabled, as asked: ${brought[*]}"
    else
        units=()
        for s in "${brought[@]}"; do
            units+=("$s.service")
            [[ $s == clamav-daemon ]] && units+=(clamav-daemon.socket)
        done
        # Works without a running systemd too (it changes the unit links); the SysV links as well.
        "${sudo[@]}" systemctl disable --quiet "${units[@]}" 2>/dev/null ||
            echo "install-deps.sh: could not disable ${units[*]} with systemctl" >&2
        for s in "${brought[@]}"; do
            [[ ! -e /etc/init.d/$s ]] || "${sudo[@]}" update-rc.d "$s" disable >/dev/null 2>&1 || true
        done
        echo "Disabled again (not started at boot): ${brought[*]}; PEMBRIX_KEEP_CLAMAV_SERVICES=1 keeps them."
    fi
fi
