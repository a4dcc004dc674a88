#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Every program's answer to --help, --version and an unknown option: status 0, 0 and 2, the help
# on standard output, "NAME VERSION" for the version, one line on standard error for the unknown
# option. The agent answers before it takes its lock or touches its log folder or a bus, and
# keeps its hidden --relaunched; the repair helper refuses every argument.
# Usage: test-command-lines.sh VERSION AGENT PREFS DEFAULTS LOGGER REPAIR
set -uo pipefail
version=$1 agent=$2 prefs=$3 defaults=$4 logger=$5 repair=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/pembrix cli 'q' \$x.XXXXXX") || exit 1
trap 'rm -rf -- "$work"' EXIT
failures=0
fail() {
    echo "FAIL [$1]: $2" >&2
    failures=$((failures + 1))
}

# Each case in an empty home with no bus and no display: nothing may be created there.
run() {
    local home=$work/home
    rm -rf -- "$home"
    mkdir -p "$home"
    env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" \
        XDG_RUNTIME_DIR="$home/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" QT_QPA_PLATFORM=offscreen \
        "$@" >"$work/out" 2>"$work/err"
    status=$?
    out=$(<"$work/out") err=$(<"$work/err")
    created=$(find "$home" -mindepth 1 | head -n 3)
}

#    program    argument     status  stdout begins with           stderr (one line) begins with
table=(
    "$agent"    --help       0       "Usage: pembrix-vaktor "     ""
    "$agent"    -h           0       "Usage: pembrix-vaktor "     ""
    "$agent"    --version    0       "pembrix-vaktor $version"    ""
    "$agent"    --bogus      2       ""                           "pembrix-vaktor: Unknown option 'bogus'; try 'pembrix-vaktor --help'"
    "$agent"    stray        2       ""                           "pembrix-vaktor: takes no arguments"
    "$prefs"    --help       0       "Usage: pembrix-prefs "      ""
    "$prefs"    --version    0       "pembrix-prefs $version"     ""
    "$prefs"    --bogus      2       ""                           "pembrix-prefs: Unknown option 'bogus'; try 'pembrix-prefs --help'"
    "$defaults" --help       0       "Usage: pembrix-defaults "   ""
    "$defaults" --version    0       "pembrix-defaults $version"  ""
    "$defaults" --bogus      2       ""                           "pembrix-defaults: unknown option '--bogus'; try 'pembrix-defaults --help'"
    "$logger"   --help       0       "Usage: gfslogger "          ""
    "$logger"   --version    0       "gfslogger $version"         ""
    "$logger"   --bogus      2       ""                           "gfslogger: unknown option; try 'gfslogger --help'"
    "$repair"   --help       2       ""                           "pembrix-logger-repair: takes no arguments"
    "$repair"   --version    2       ""                           "pembrix-logger-repair: takes no arguments"
)
for ((i = 0; i < ${#table[@]}; i += 5)); do
    program=${table[i]} argument=${table[i + 1]} want_status=${table[i + 2]} want_out=${table[i + 3]} want_err=${table[i + 4]}
    name="$(basename "$program") $argument"
    run "$program" "$argument"
    [[ $status == "$want_status" ]] || fail "$name" "status $status, expected $want_status (stderr: $err)"
    if [[ -n $want_out ]]; then
        [[ $out == "$want_out"* ]] || fail "$name" "stdout [$out] does not begin with [$want_out]"
    else
        [[ -z $out ]] || fail "$name" "stdout not empty: [$out]"
    fi
    if [[ -n $want_err ]]; then
        [[ $err == "$want_err"* && $err != *$'\n'* ]] || fail "$name" "stderr [$err] is not one line beginning with [$want_err]"
    else
        [[ -z $err ]] || fail "$name" "stderr not empty: [$err]"
    fi
    [[ $argument != --version || $want_status != 0 || $(wc -l <"$work/out") == 1 ]] || fail "$name" "the version is not one line"
    [[ -z $created ]] || fail "$name" "created files in the home: $created"
done

# Each help names both options, lists the exit status, and hides the agent's --relaunched.
for program in "$agent" "$prefs" "$defaults" "$logger"; do
    run "$program" --help
    for word in --help --version "Exit status"; do
        [[ $out == *"$word"* ]] || fail "$(basename "$program") --help" "does not mention $word"
    done
    [[ $out != *relaunched* ]] || fail "$(basename "$program") --help" "shows the hidden --relaunched"
done
# The options QApplication takes for itself (a session manager's -session ID) are no unknown options.
for program in "$agent" "$prefs"; do
    run "$program" -session 1234abcd -platform offscreen --version
    [[ $status == 0 && $out == "$(basename "$program") $version" ]] || fail "$(basename "$program") -session ID" "status $status: $err"
done
# --relaunched is still accepted: with --help beside it the agent answers the help.
run "$agent" --relaunched --help
[[ $status == 0 && $out == "Usage: pembrix-vaktor "* ]] || fail "pembrix-vaktor --relaunched --help" "status $status: $err"

# The bash completion of pembrix-defaults: commands, domains in the folder, a domain's keys, types.
complete() { :; }
# shellcheck source=../../resources/completion/pembrix-defaults
source "$(dirname -- "${BASH_SOURCE[0]}")/../../resources/completion/pembrix-defaults"
mkdir -p "$work/config/pembrix"
printf '{"Alpha": 1, "Beta": [true]}\n' >"$work/config/pembrix/my.domain.json"
#            the words typed                                    completed   expected
completions=("pembrix-defaults wr"                              1           "write"
             "pembrix-defaults read my"                         2           "my.domain"
             "pembrix-defaults read org.pembrix.V"              2           "org.pembrix.Vaktor"
             "pembrix-defaults write my.domain Al"              3           "Alpha"
             "pembrix-defaults write my.domain Alpha -j"        4           "-json"
             "pembrix-defaults read my.domain Alpha -j"         4           "")
for ((i = 0; i < ${#completions[@]}; i += 3)); do
    read -r -a COMP_WORDS <<<"${completions[i]}"
    COMP_CWORD=${completions[i + 1]}
    XDG_CONFIG_HOME=$work/config _pembrix_defaults
    [[ ${COMPREPLY[*]-} == "${completions[i + 2]}" ]] ||
        fail "completion of '${completions[i]}'" "got [${COMPREPLY[*]-}], expected [${completions[i + 2]}]"
done

((failures == 0)) && echo "PASS: every program answers --help, --version and an unknown option"
((failures == 0))
