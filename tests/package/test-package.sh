#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package as a user meets it, never on this machine's own system: make deb's package is
# installed with apt-get into a throwaway Debian 12 root, where the logger must have its
# capabilities and a digest its helper accepts, every man page must render, the polkit action,
# metainfo and desktop files must validate; a new ordinary user who starts the agent must see the
# EICAR file's FOUND line with no further step; apt-get purge must then leave no file of the
# package, and lintian must report no error.
#
# The root is made once with debootstrap --variant=minbase from the archive in apt's sources and
# cached in BUILD_DIR/package-test/bookworm (with the downloaded packages beside it); each run
# works on an overlay of it whose upper layer is a tmpfs, in a private mount namespace, so the
# cache stays fresh and nothing of a run outlives it.
# Usage: test-package.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=${1:?test-package.sh needs the source folder}
build=${2:?test-package.sh needs the build folder}
skip_status=77

if [[ $(id -u) != 0 ]]; then
    if [[ -n ${CI-} && ${CI-} != false ]]; then
        echo "FAIL: needs root (debootstrap, mounts, apt-get in a throwaway root), and CI runs as root" >&2
        exit 1
    fi
    # The lines a skipping test prints: "Skipped", then the reason (tests/report-skipped.py reads it).
    printf 'test-package.sh: Skipped\nneeds root: debootstrap, mounts and apt-get in a throwaway Debian root\n' >&2
    exit $skip_status
fi
if [[ -z ${PEMBRIX_IN_NAMESPACE-} ]]; then
    PEMBRIX_IN_NAMESPACE=1 exec unshare --mount --fork -- bash "$0" "$@"
fi
mount --make-rprivate / || exit 1

started=$SECONDS
work=$(cd "$build" && pwd)/package-test
cache=$work/bookworm
archives=$work/archives
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
step() { echo "== $* ($((SECONDS - started)) s)"; }
mkdir -p "$work" "$archives/partial"

# The package, built as make deb builds it.
step "building the package"
JOBS=${JOBS:-$(nproc)} bash "$source_dir/scripts/build-deb.sh" "$work/deb" >"$work/build-deb.log" 2>&1 || {
    tail -n 40 "$work/build-deb.log" >&2
    fail "make deb failed (lintian errors count; see $work/build-deb.log)"
    exit 1
}
deb=$(ls "$work"/deb/pembrix-vaktor_*.deb | grep -v dbgsym | head -n1)
grep -E '^[EW]: ' "$work/build-deb.log" | sed 's/^/lintian: /'
if grep -q '^E: ' "$work/build-deb.log"; then fail "lintian reports errors"; fi

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    LANG=C.UTF-8 HOME=/root "$@"; }

# The archive apt already uses: the first deb.debian.org-style URI of bookworm in its sources.
mirror() {
    local uri
    uri=$(grep -hE '^(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
        /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security |
        sed -E 's/^URIs:[[:space:]]*//; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//' | awk '{print $1}' | head -n1)
    echo "${uri:-http://deb.debian.org/debian}"
}

# The tools the checks use and the agent's run-time packages, so later runs need no download.
root_tools=(man-db appstream desktop-file-utils libxml2-utils libcap2-bin polkitd pkexec
    clamdscan clamav-daemon clamav-freshclam)
make_cache() {
    step "making the Debian 12 root with debootstrap from $(mirror)"
    rm -rf "$cache"
    debootstrap --variant=minbase --cache-dir="$archives" bookworm "$cache" "$(mirror)" \
        >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log" >&2; return 1; }
    # Package scripts start no service in the throwaway root.
    printf '#!/bin/sh\nexit 101\n' >"$cache/usr/sbin/policy-rc.d"
    chmod 0755 "$cache/usr/sbin/policy-rc.d"
    cp /etc/resolv.conf "$cache/etc/resolv.conf" 2>/dev/null
    local root=$cache
    mount --bind "$archives" "$cache/var/cache/apt/archives" || return 1
    mount -t proc proc "$cache/proc" || return 1
    in_root apt-get update -qq && in_root apt-get install -y -qq --no-install-recommends "${root_tools[@]}" \
        >"$work/root-tools.log" 2>&1
    local status=$?
    umount "$cache/proc" "$cache/var/cache/apt/archives"
    ((status == 0)) || { tail -n 20 "$work/root-tools.log" >&2; return 1; }
    echo "${root_tools[*]}" >"$cache/.pembrix-ready"
}
exec 9>"$work/cache.lock"
flock 9
if [[ $(cat "$cache/.pembrix-ready" 2>/dev/null) != "${root_tools[*]}" ]]; then
    make_cache || { fail "cannot make the Debian 12 root"; exit 1; }
else
    step "reusing the Debian 12 root in $cache"
fi

# This run's root: the cache under a tmpfs upper layer.
layer=$work/run
rm -rf "$layer"
mkdir -p "$layer"
mount -t tmpfs -o mode=0755 pembrix-package "$layer" || exit 1
mkdir -p "$layer/upper" "$layer/work" "$layer/root"
mount -t overlay overlay -o "lowerdir=$cache,upperdir=$layer/upper,workdir=$layer/work" "$layer/root" || exit 1
root=$layer/root
mount -t proc proc "$root/proc" || exit 1
mount --bind /dev "$root/dev" || exit 1
mount --bind "$archives" "$root/var/cache/apt/archives" || exit 1
cp "$deb" "$root/tmp/"
debname=$(basename "$deb")

step "apt-get install ./$debname"
# A root cached long ago may list versions the archive no longer has: then once more, updated.
if ! install_log=$(in_root apt-get install -y --no-install-recommends "/tmp/$debname" 2>&1) &&
    ! { in_root apt-get update -qq &&
        install_log=$(in_root apt-get install -y --no-install-recommends "/tmp/$debname" 2>&1); }; then
    echo "$install_log" | tail -n 30 >&2
    fail "apt-get install failed"
    exit 1
fi
repair_line=$(grep '^pembrix-logger-repair: ' <<<"$install_log")
echo "postinst: $repair_line"
[[ $(wc -l <<<"$repair_line") == 1 && -n $repair_line ]] || fail "postinst printed no single line of the repair: $install_log"

step "checking the installed package"
libexec=/usr/libexec/pembrix
caps=$(in_root getcap "$libexec/gfslogger" | sed 's/^[^ ]* //')
[[ $caps == cap_dac_read_search,cap_sys_admin=ep ]] || fail "the logger's capabilities are [$caps]"
[[ $(stat -c %a:%U "$root$libexec/gfslogger") == 755:root ]] || fail "the logger is $(stat -c %a:%U "$root$libexec/gfslogger")"
(cd "$root$libexec" && sha256sum --quiet -c gfslogger.sha256) || fail "the digest is not the shipped logger's"
again=$(in_root "$libexec/pembrix-logger-repair" 2>&1) || fail "the helper refuses the packaged logger: $again"

for page in man1/pembrix-vaktor.1 man1/pembrix-prefs.1 man1/pembrix-defaults.1 man8/gfslogger.8; do
    file=/usr/share/man/$page.gz
    [[ -f $root$file ]] || { fail "no man page $file"; continue; }
    warnings=$(in_root env MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
    rendered=$(in_root env MANWIDTH=80 man -l "$file" 2>/dev/null)
    [[ -z $warnings ]] || fail "$file renders with warnings: $warnings"
    [[ $rendered == *NAME* && $rendered == *"EXIT STATUS"* ]] || fail "$file renders no NAME and EXIT STATUS"
done

policy=/usr/share/polkit-1/actions/org.pembrix.Vaktor.repair-logger.policy
if [[ -f $root$policy ]]; then
    out=$(in_root xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" 2>&1) ||
        fail "the polkit action does not validate: $out"
    grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$libexec/pembrix-logger-repair</annotate>" "$root$policy" ||
        fail "the polkit action names another helper"
else
    fail "no polkit action in $policy"
fi
out=$(in_root appstreamcli validate --no-net /usr/share/metainfo/org.pembrix.Vaktor.metainfo.xml 2>&1) ||
    fail "appstreamcli validate: $out"
for desktop in /usr/share/applications/org.pembrix.Vaktor.desktop /usr/share/applications/org.pembrix.Pembrix.desktop \
    /etc/xdg/autostart/org.pembrix.Vaktor.desktop; do
    out=$(in_root desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate $desktop: $out"
done
for size in 16 32 48 256; do
    [[ -f $root/usr/share/icons/hicolor/${size}x$size/apps/org.pembrix.Vaktor.png ]] || fail "no ${size}px icon"
done
[[ -f $root/usr/share/bash-completion/completions/pembrix-defaults ]] || fail "no bash completion"
version=$(in_root pembrix-vaktor --version 2>&1) || fail "pembrix-vaktor --version: $version"
echo "installed: $version"

step "a new user's first start"
# An ordinary user made now starts the installed agent with no further step: it prepares its own
# ClamAV folder and the default preferences, watches Downloads and finds the EICAR file. In a PID
# namespace of its own, so that it meets no clamd of this machine, and all of it ends with it.
user=pembrix-first
# The home on a tmpfs: fanotify cannot mark the overlay of this root, as it can a user's disk.
mount -t tmpfs -o mode=0755 pembrix-home "$root/home" || fail "cannot mount a tmpfs on the root's /home"
if in_root useradd --create-home --shell /bin/bash "$user"; then
    home=/home/$user
    scan_log=$root$home/.local/state/pembrix/pembrix-scan.log
    unshare --pid --fork --kill-child --mount-proc="$root/proc" -- chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 runuser -u "$user" -- env -i HOME="$home" USER="$user" PATH=/usr/bin:/bin \
        QT_QPA_PLATFORM=offscreen TMPDIR="$home" pembrix-vaktor >"$work/first-start.out" 2>&1 &
    agent=$!
    wait_log() { # FIXED-TEXT SECONDS
        local deadline=$((SECONDS + $2))
        until grep -qF -- "$1" "$scan_log" 2>/dev/null; do
            ((SECONDS < deadline)) || return 1
            sleep 0.2
        done
    }
    if wait_log "Default preferences written" 60; then
        scanning=false
        for i in $(seq 0 30); do
            in_root runuser -u "$user" -- sh -c 'printf "clean\n" >"$1"' - "$home/Downloads/probe-$i.txt"
            if wait_log "$home/Downloads/probe-$i.txt: OK" 3; then scanning=true; break; fi
        done
        $scanning || fail "the new user's agent scanned no file in Downloads: $(tail -n 20 "$scan_log")"
        in_root runuser -u "$user" -- sh -c 'printf "%s\n" "$2" >"$1"' - "$home/Downloads/eicar.com" \
            'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
        wait_log "$home/Downloads/eicar.com: Pembrix.EICAR-Test.UNOFFICIAL FOUND" 60 ||
            fail "the new user's agent has no FOUND line for the EICAR file: $(tail -n 20 "$scan_log")"
    else
        fail "the new user's agent wrote no default preferences: $(cat "$work/first-start.out") $(cat "$scan_log" 2>/dev/null)"
    fi
    # The namespace's first process (unshare's child; unshare itself ignores SIGTERM) ends, and with
    # it every process of the agent.
    for first in $(pgrep -P "$agent"); do kill -KILL "$first"; done
    wait "$agent" 2>/dev/null
    in_root userdel --remove "$user" 2>/dev/null || fail "cannot remove the user $user"
else
    fail "useradd $user in the root"
fi
umount "$root/home"

step "apt-get purge"
files=$(in_root dpkg-query -L pembrix-vaktor)
out=$(in_root apt-get purge -y pembrix-vaktor 2>&1) || fail "apt-get purge failed: $out"
while read -r path; do
    [[ -z $path || -d $root$path ]] && continue
    [[ -e $root$path || -L $root$path ]] && fail "purge left $path"
done <<<"$files"
# Nothing else of the package either: no file whose name is the project's outside dpkg's records.
left=$(cd "$layer/upper" && find . \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache -o -path ./tmp \) -prune \
    -o -iname '*pembrix*' -print)
[[ -z $left ]] || fail "purge left: $left"
[[ ! -e $root$libexec ]] || fail "purge left the folder $libexec"

step "done"
((failures == 0)) && echo "PASS: the package installs, has its rights, validates and purges cleanly"
((failures == 0))
