#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# make install then make uninstall with the same DESTDIR leave the tree empty: every file of both
# manifests (the whole install's and the logger's) goes, the digest and the polkit action and the
# autostart entry with them, and every folder the install made. The build's own manifests (of a
# real make install) are put back afterwards.
# Usage: test-uninstall.sh BUILD_DIR
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
build=${1:?test-uninstall.sh needs the build folder}
saved=$WORK/saved-manifests
mkdir -p "$saved"
for m in install_manifest.txt install_manifest_logger.txt; do
    [[ -e $build/$m ]] && cp -p "$build/$m" "$saved/$m"
done
restore() {
    for m in install_manifest.txt install_manifest_logger.txt; do
        rm -f "$build/$m"
        [[ -e $saved/$m ]] && cp -p "$saved/$m" "$build/$m"
    done
    cleanup
}
trap restore EXIT

tree=$WORK/tree
mkdir -p "$tree"

case_install_then_uninstall_leaves_nothing() {
    local out
    out=$(DESTDIR=$tree cmake --install "$build" 2>&1) || { fail "install failed: $out"; return; }
    out=$(DESTDIR=$tree cmake --install "$build" --component logger 2>&1) || { fail "logger install failed: $out"; return; }
    for f in gfslogger.sha256 gfslogger; do
        [[ -n $(find "$tree" -name "$f") ]] || fail "the install placed no $f"
    done
    [[ -n $(find "$tree" -path '*/polkit-1/actions/*.policy') ]] || fail "the install placed no polkit action"
    [[ -n $(find "$tree" -path '*/autostart/org.pembrix.Vaktor.desktop') ]] || fail "the install placed no autostart entry"
    out=$(DESTDIR=$tree cmake -DBUILD="$build" -P "$PEMBRIX_SOURCE_DIR/cmake/Uninstall.cmake" 2>&1) ||
        { fail "uninstall failed: $out"; return; }
    expect_eq "what is left of the tree" "$(cd "$tree" && find . -mindepth 1 | head -n 20)" ""
    [[ -d $tree ]] || fail "the DESTDIR itself was removed"
}

case_uninstall_without_a_manifest_says_so() {
    local out
    rm -f "$build/install_manifest.txt" "$build/install_manifest_logger.txt"
    out=$(DESTDIR=$tree cmake -DBUILD="$build" -P "$PEMBRIX_SOURCE_DIR/cmake/Uninstall.cmake" 2>&1) &&
        fail "uninstall without a manifest succeeded"
    expect_contains "the reason" "$out" "no install manifest"
}

case_another_prefix_is_refused() {
    local out
    out=$(DESTDIR=$tree cmake --install "$build" --prefix /opt/elsewhere 2>&1) && fail "an install to another prefix succeeded"
    expect_contains "how to reconfigure" "$out" "-DCMAKE_INSTALL_PREFIX=/opt/elsewhere"
    expect_eq "nothing installed" "$(cd "$tree" && find . -mindepth 1 -type f | head -n 5)" ""
}

run_case "install then uninstall leaves the DESTDIR tree empty" case_install_then_uninstall_leaves_nothing
run_case "uninstall without a manifest says so" case_uninstall_without_a_manifest_says_so
run_case "an install to another prefix is refused" case_another_prefix_is_refused
finish
