#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The package lists by use (scripts/packages-*.txt): every package names the files that use it,
# each list is installed by the make step that needs it, and no step installs a package twice;
# install-deps.sh says which lists it installs, and without root and without sudo it says what to
# run as root and fails.
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
src=$PEMBRIX_SOURCE_DIR

case_every_package_names_the_files_that_use_it() {
    local file line package users user
    for file in "$src"/scripts/packages-*.txt; do
        while IFS= read -r line; do
            [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
            package=${line%%[[:space:]]*}
            if [[ $line != *"#"* ]]; then
                fail "$(basename -- "$file"): $package names no file that uses it"
                continue
            fi
            users=${line#*#}
            users=${users%%—*}
            [[ -n ${users//[[:space:],]/} ]] || fail "$(basename -- "$file"): $package names no file that uses it"
            for user in ${users//,/ }; do
                [[ -e $src/$user ]] || fail "$(basename -- "$file"): $package is used by $user, which does not exist"
            done
        done <"$file"
    done
}

# The lists that the recipe of make TARGET's deps step installs.
lists_of_step() { # DEPS_TARGET
    sed -n "/^$1:/,/^\$/p" "$src/Makefile" | sed -n 's/.*install-deps\.sh //p' | head -n1
}

packages_of() { # LIST...
    local name
    for name in "$@"; do sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$src/scripts/packages-$name.txt"; done
}

case_each_step_installs_the_lists_it_needs_and_no_package_twice() {
    local step target lists wanted
    for step in "run deps runtime build" "test deps-test runtime build test" \
        "screenshots deps-screenshots runtime build screenshots" "bench deps-test runtime build test"; do
        read -r target deps wanted <<<"$step"
        grep -qE "^$target:.*\\b$deps\\b" "$src/Makefile" || fail "make $target does not depend on $deps"
        lists=$(lists_of_step "$deps")
        expect_eq "the lists of make $deps" "$lists" "$wanted"
        # shellcheck disable=SC2086
        local twice
        twice=$(packages_of $lists | sort | uniq -d)
        expect_eq "packages that make $deps lists twice" "$twice" ""
    done
    # Every list is installed by some step.
    local file name
    for file in "$src"/scripts/packages-*.txt; do
        name=$(basename -- "$file" .txt)
        name=${name#packages-}
        grep -qE "install-deps\.sh .*\\b$name\\b" "$src/Makefile" || fail "no make step installs $(basename -- "$file")"
    done
}

# install-deps.sh from a copy of scripts/ whose runtime list holds a package that is not installed.
copy_scripts() { # DIR
    mkdir -p "$1/scripts" && cp "$src"/scripts/install-deps.sh "$1/scripts/" &&
        printf 'pembrix-no-such-package  # Makefile — a package no machine has\n' >"$1/scripts/packages-runtime.txt" &&
        printf 'bash  # Makefile — the shell\n' >"$1/scripts/packages-build.txt"
}

case_without_root_and_without_sudo_it_says_what_to_run_as_root() {
    local dir=$WORK/no-sudo tools=$WORK/no-sudo/bin tool out status
    copy_scripts "$dir" || { fail "cannot copy the scripts"; return; }
    chmod -R a+rX "$WORK"
    # A PATH with what the script needs and no sudo.
    mkdir -p "$tools"
    for tool in bash env sed sort grep id dpkg-query basename dirname cat mapfile; do
        [[ -n $(type -P "$tool") ]] && ln -s "$(type -P "$tool")" "$tools/$tool"
    done
    local -a as=()
    if [[ $(id -u) == 0 ]]; then as=(setpriv --reuid=65534 --regid=65534 --clear-groups --); fi
    out=$("${as[@]}" env -i PATH="$tools" bash "$dir/scripts/install-deps.sh" runtime build 2>&1)
    status=$?
    expect_eq "the exit status" "$((status != 0))" 1
    expect_contains "what it installs" "$out" "Debian packages of scripts/packages-runtime.txt scripts/packages-build.txt"
    expect_contains "what it says" "$out" "sudo is not installed. As root, run:"
    expect_contains "the command for root" "$out" "apt-get install -y --no-install-recommends pembrix-no-such-package"
    expect_not_contains "bash is installed" "$out" "recommends pembrix-no-such-package bash"
}

run_case "every package names the files that use it" case_every_package_names_the_files_that_use_it
run_case "each step installs the lists it needs and no package twice" \
    case_each_step_installs_the_lists_it_needs_and_no_package_twice
run_case "without root and without sudo it says what to run as root" \
    case_without_root_and_without_sudo_it_says_what_to_run_as_root
finish
