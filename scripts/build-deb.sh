#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Usage: build-deb.sh OUT_DIR
# Builds the Debian package with dpkg-buildpackage -b -us -uc from a copy of this tree in
# OUT_DIR/src (so the checkout gets no build products and nothing is written beside it), leaves
# OUT_DIR/pembrix-vaktor_VERSION_ARCH.deb, and prints lintian's findings on it. The suite is not
# built unless DEB_BUILD_OPTIONS is given without nocheck. JOBS sets the parallel build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?build-deb.sh needs the output folder}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The package's version is project()'s; debian/changelog must agree.
version=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
changelog=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version)
if [[ ${changelog%%-*} != "$version" ]]; then
    echo "build-deb.sh: debian/changelog is at $changelog, project() at $version; add a changelog entry (dch -v $version)" >&2
    exit 1
fi

# dpkg-buildpackage writes beside the source folder, into OUT_DIR.
rm -rf "$out/src" "$out"/pembrix-vaktor*_*.{deb,buildinfo,changes}
mkdir -p "$out/src"
tar -C "$here" --exclude='./build*' --exclude='./.git' --exclude='./obj-*' --exclude='./debian/build' \
    --exclude='./debian/.debhelper' --exclude='./debian/pembrix-vaktor' --exclude='./debian/files' \
    --exclude='./debian/*.substvars' --exclude='./debian/debhelper-build-stamp' -cf - . | tar -C "$out/src" -xf -

export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS-nocheck}
DEB_BUILD_OPTIONS+=" parallel=${JOBS:-$(nproc)}"
profiles=()
[[ " $DEB_BUILD_OPTIONS " == *" nocheck "* ]] && profiles=(-Pnocheck)
(cd "$out/src" && dpkg-buildpackage -b -us -uc "${profiles[@]}")

deb=pembrix-vaktor_${changelog}_$(dpkg-architecture -qDEB_HOST_ARCH).deb
[[ -f $out/$deb ]] || { echo "build-deb.sh: dpkg-buildpackage made no $deb" >&2; exit 1; }
echo "build-deb.sh: $out/$deb"
if command -v lintian >/dev/null; then
    lintian --display-info "$out/$deb" || { echo "build-deb.sh: lintian reports errors" >&2; exit 1; }
fi
