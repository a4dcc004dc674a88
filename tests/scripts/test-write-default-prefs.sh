#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# scripts/write-default-prefs.sh: the companion's default preferences document.
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"

WRITE_PREFS="$PEMBRIX_SOURCE_DIR/scripts/write-default-prefs.sh"

# Prints KEY=VALUE lines of the document, or fails when it is not the expected shape.
read_document() { # FILE
    python3 - "$1" <<'PYTHON'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    doc = json.load(f)
folders = doc["VaktorFolderArray"]
assert isinstance(folders, list) and len(folders) == 1, folders
assert set(doc) == {"PathToClamav", "PathToUpdateLog", "VaktorFolderArray"}, sorted(doc)
assert set(folders[0]) == {"pathName", "WatchSubdirs"}, folders[0]
print("PathToClamav=" + doc["PathToClamav"])
print("PathToUpdateLog=" + doc["PathToUpdateLog"])
print("pathName=" + folders[0]["pathName"])
print("WatchSubdirs=" + json.dumps(folders[0]["WatchSubdirs"]))
PYTHON
}

# One case per user-dirs.dirs content. The line is written as it stands, with
# @HOME@ and @WORK@ replaced; the expected Downloads folder is relative to HOME
# unless it begins with /.
DOWNLOAD_CASES=(
    "no user-dirs.dirs|<none>|Downloads"
    "entry set below home|XDG_DOWNLOAD_DIR=\"\$HOME/Dl\"|Dl"
    "entry with escapes|XDG_DOWNLOAD_DIR=\"\$HOME/My \\\"Dl\\\" \\\\ \\\$x\"|My \"Dl\" \\ \$x"
    "entry is \$HOME/ (unset)|XDG_DOWNLOAD_DIR=\"\$HOME/\"|Downloads"
    "entry is \$HOME (unset)|XDG_DOWNLOAD_DIR=\"\$HOME\"|Downloads"
    "entry is the home folder spelt out|XDG_DOWNLOAD_DIR=\"@HOME@/\"|Downloads"
    "absolute entry elsewhere|XDG_DOWNLOAD_DIR=\"@WORK@/elsewhere/dl\"|@WORK@/elsewhere/dl"
    "commented-out entry|# XDG_DOWNLOAD_DIR=\"\$HOME/Commented\"|Downloads"
    "relative entry (invalid)|XDG_DOWNLOAD_DIR=\"Relative\"|Downloads"
    "other entries only|XDG_DESKTOP_DIR=\"\$HOME/Desktop\"|Downloads"
)

case_downloads_folder_table() {
    local n=0 entry name line expected home quoted_home values out
    for entry in "${DOWNLOAD_CASES[@]}"; do
        IFS='|' read -r name line expected <<<"$entry"
        n=$((n + 1))
        # Quotes and backslashes in the home folder must survive JSON escaping.
        new_home "downloads $n/q\"b\\"
        home=$HOME
        current_case="downloads: $name"
        # user-dirs.dirs holds shell double-quoted strings.
        quoted_home=$(printf '%s' "$home" | sed 's/[\\"$`]/\\&/g')
        line=${line//@HOME@/"$quoted_home"} line=${line//@WORK@/"$WORK"}
        expected=${expected//@WORK@/"$WORK"}
        if [[ $line != "<none>" ]]; then
            mkdir -p -- "$home/.config"
            printf '%s\n' 'XDG_MUSIC_DIR="$HOME/Music"' "$line" >"$home/.config/user-dirs.dirs"
        fi
        [[ $expected == /* ]] || expected="$home/$expected"

        out=$(bash "$WRITE_PREFS" 2>&1) || { fail "script failed: $out"; continue; }
        local doc="$home/.config/pembrix/org.pembrix.Pembrix.json"
        values=$(read_document "$doc" 2>&1) || { fail "bad document: $values"; continue; }
        expect_eq "pathName" "$(sed -n 's/^pathName=//p' <<<"$values")" "$expected"
        expect_eq "WatchSubdirs" "$(sed -n 's/^WatchSubdirs=//p' <<<"$values")" true
        expect_eq "PathToClamav" "$(sed -n 's/^PathToClamav=//p' <<<"$values")" "$home/.local/share/pembrix/clamav"
        expect_eq "PathToUpdateLog" "$(sed -n 's/^PathToUpdateLog=//p' <<<"$values")" \
            "$home/.local/state/pembrix/freshclam.log"
        [[ -d $expected ]] || fail "Downloads folder $expected not created"
        expect_eq "document mode" "$(stat -c %a -- "$doc")" 600
        expect_eq "folder mode" "$(stat -c %a -- "$home/.config/pembrix")" 700
        [[ ! -e $home/.config/pembrix/org.pembrix.Vaktor.json ]] || fail "the agent's own domain was written"
        expect_eq "files in the domain folder" "$(ls -A -- "$home/.config/pembrix")" org.pembrix.Pembrix.json
    done
}

case_xdg_variables() {
    new_home xdg
    export XDG_CONFIG_HOME="$WORK/xdg/con fig" XDG_DATA_HOME="$WORK/xdg/da ta" XDG_STATE_HOME="$WORK/xdg/st ate"
    mkdir -p -- "$XDG_CONFIG_HOME"
    # Only the file under XDG_CONFIG_HOME counts.
    printf 'XDG_DOWNLOAD_DIR="$HOME/FromXdg"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"
    mkdir -p -- "$HOME/.config" && printf 'XDG_DOWNLOAD_DIR="$HOME/FromHome"\n' >"$HOME/.config/user-dirs.dirs"

    local out values
    out=$(bash "$WRITE_PREFS" 2>&1) || fail "script failed: $out"
    values=$(read_document "$XDG_CONFIG_HOME/pembrix/org.pembrix.Pembrix.json" 2>&1) || { fail "bad document: $values"; return; }
    expect_eq "pathName" "$(sed -n 's/^pathName=//p' <<<"$values")" "$HOME/FromXdg"
    expect_eq "PathToClamav" "$(sed -n 's/^PathToClamav=//p' <<<"$values")" "$XDG_DATA_HOME/pembrix/clamav"
    expect_eq "PathToUpdateLog" "$(sed -n 's/^PathToUpdateLog=//p' <<<"$values")" \
        "$XDG_STATE_HOME/pembrix/freshclam.log"
    [[ ! -e $HOME/.config/pembrix ]] || fail "wrote under ~/.config despite XDG_CONFIG_HOME"
}

case_options() {
    new_home options
    local out values
    out=$(bash "$WRITE_PREFS" --clamav-folder "$WORK/options/my clam" --update-log "$WORK/options/l/u.log" 2>&1) ||
        fail "script failed: $out"
    values=$(read_document "$HOME/.config/pembrix/org.pembrix.Pembrix.json" 2>&1) || { fail "bad document: $values"; return; }
    expect_eq "PathToClamav" "$(sed -n 's/^PathToClamav=//p' <<<"$values")" "$WORK/options/my clam"
    expect_eq "PathToUpdateLog" "$(sed -n 's/^PathToUpdateLog=//p' <<<"$values")" "$WORK/options/l/u.log"
    bash "$WRITE_PREFS" --bogus >/dev/null 2>&1
    expect_eq "unknown option exit status" "$?" 2
}

case_existing_document_untouched() {
    new_home existing
    local dir="$HOME/.config/pembrix" doc before mtime
    mkdir -p -- "$dir"
    doc="$dir/org.pembrix.Pembrix.json"
    # Not even valid JSON: the script must not read, repair or rewrite it.
    printf '{"PathToClamav": "/opt/mine",\n  broken \xff\n' >"$doc"
    chmod 0644 -- "$doc"
    touch -d '2020-01-01 00:00:00' -- "$doc"
    before=$(md5sum <"$doc") mtime=$(stat -c '%Y %a %i' -- "$doc")
    bash "$WRITE_PREFS" >/dev/null 2>&1 || fail "script failed on an existing document"
    expect_eq "content" "$(md5sum <"$doc")" "$before"
    expect_eq "mtime, mode, inode" "$(stat -c '%Y %a %i' -- "$doc")" "$mtime"
    [[ ! -e $HOME/Downloads ]] || fail "Downloads created although nothing was written"
    expect_eq "files in the domain folder" "$(ls -A -- "$dir")" org.pembrix.Pembrix.json

    # A dangling link counts as an existing document too.
    new_home existing-link
    mkdir -p -- "$HOME/.config/pembrix"
    ln -s "$WORK/nowhere.json" "$HOME/.config/pembrix/org.pembrix.Pembrix.json"
    bash "$WRITE_PREFS" >/dev/null 2>&1 || fail "script failed on a dangling link"
    [[ ! -e $WORK/nowhere.json ]] || fail "wrote through a dangling link"
}

run_case "Downloads folder from user-dirs.dirs" case_downloads_folder_table
run_case "XDG variables" case_xdg_variables
run_case "options" case_options
run_case "existing document left untouched" case_existing_document_untouched
finish
