#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Prepares a per-user ClamAV folder (bin/clamdscan, bin/freshclam, sbin/clamd,
# etc/clamd.conf, etc/freshclam.conf, db/) from Debian's installed ClamAV packages,
# so that the agent can start its own clamd on a private socket.
set -euo pipefail

readonly SYSTEM_CLAMD=/usr/sbin/clamd
readonly SYSTEM_CLAMDSCAN=/usr/bin/clamdscan
readonly SYSTEM_FRESHCLAM=/usr/bin/freshclam
# sun_path holds 108 bytes including the terminating NUL.
readonly MAX_SOCKET_PATH=107

script_dir=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
test_db_file="$script_dir/../resources/clamav/pembrix-test.ndb"

usage() {
    cat <<EOF
Usage: $(basename -- "$0") [OPTION]... [FOLDER]

Prepares the ClamAV folder FOLDER (default: \${XDG_DATA_HOME:-\$HOME/.local/share}/pembrix/clamav)
from the installed ClamAV packages. Running it again keeps the signature
database and rewrites the links and configuration files.

Options:
  --socket PATH         clamd's local socket (default FOLDER/run/clamd.sock)
  --update-log PATH     freshclam's UpdateLogFile
                        (default \${XDG_STATE_HOME:-\$HOME/.local/state}/pembrix/freshclam.log)
  --mirror URL          update from the private mirror URL instead of the official mirrors
  --custom-db-url URL   update only the custom database at URL (http://, https:// or file://);
                        the official databases are excluded
  --definitions-from DIR
                        copy official definitions (*.cvd, *.cld) from DIR into an empty
                        database folder (default /var/lib/clamav)
  --test-db             seed an empty database folder with the test signatures only,
                        even when official definitions are installed
  --help                show this help and exit
EOF
}

die() {
    printf '%s: %s\n' "$(basename -- "$0")" "$1" >&2
    exit "${2:-1}"
}

# Config values run to the end of their line, so a line break in one would
# smuggle further directives into the file.
check_value() {
    case "$2" in
        *$'\n'* | *$'\r'*) die "$1 must not contain a line break" 2 ;;
        '') die "$1 must not be empty" 2 ;;
    esac
}

absolute_path() {
    case "$1" in
        /*) printf '%s' "$1" ;;
        *) printf '%s/%s' "$PWD" "$1" ;;
    esac
}

# Quotes a string for a POSIX sh script.
sh_quote() {
    local escaped=${1//\'/\'\\\'\'}
    printf "'%s'" "$escaped"
}

# Writes stdin to FILE through a temporary file in the same folder, so a reader
# never sees a half-written file.
write_atomically() {
    local file=$1 mode=$2 tmp
    tmp=$(mktemp -- "$file.XXXXXX")
    if ! cat >"$tmp" || ! chmod "$mode" -- "$tmp" || ! mv -f -- "$tmp" "$file"; then
        rm -f -- "$tmp"
        die "cannot write $file"
    fi
}

replace_symlink() {
    local target=$1 link=$2
    if [[ -d $link && ! -L $link ]]; then
        die "$link is a directory; remove it first"
    fi
    ln -sfn -- "$target" "$link.new.$$"
    mv -fT -- "$link.new.$$" "$link"
}

has_databases() {
    local f
    for f in "$1"/*.cvd "$1"/*.cld "$1"/*.cud "$1"/*.ndb "$1"/*.hdb "$1"/*.hsb "$1"/*.ldb \
        "$1"/*.mdb "$1"/*.msb "$1"/*.ndu "$1"/*.ldu "$1"/*.yar "$1"/*.yara "$1"/*.cbc; do
        [[ -e $f ]] && return 0
    done
    return 1
}

folder=
socket=
update_log=
mirror=
custom_db_url=
definitions_from=/var/lib/clamav
force_test_db=false

while (($#)); do
    case "$1" in
        --help | -h) usage; exit 0 ;;
        --socket) (($# >= 2)) || die "--socket needs a path" 2; socket=$2; shift 2 ;;
        --socket=*) socket=${1#*=}; shift ;;
        --update-log) (($# >= 2)) || die "--update-log needs a path" 2; update_log=$2; shift 2 ;;
        --update-log=*) update_log=${1#*=}; shift ;;
        --mirror) (($# >= 2)) || die "--mirror needs a URL" 2; mirror=$2; shift 2 ;;
        --mirror=*) mirror=${1#*=}; shift ;;
        --custom-db-url) (($# >= 2)) || die "--custom-db-url needs a URL" 2; custom_db_url=$2; shift 2 ;;
        --custom-db-url=*) custom_db_url=${1#*=}; shift ;;
        --definitions-from) (($# >= 2)) || die "--definitions-from needs a folder" 2; definitions_from=$2; shift 2 ;;
        --definitions-from=*) definitions_from=${1#*=}; shift ;;
        --test-db) force_test_db=true; shift ;;
        --) shift; break ;;
        -*) die "unknown option $1 (see --help)" 2 ;;
        *)
            [[ -z $folder ]] || die "only one FOLDER may be given" 2
            folder=$1; shift ;;
    esac
done
if (($#)); then
    [[ -z $folder && $# -eq 1 ]] || die "only one FOLDER may be given" 2
    folder=$1
fi

if [[ -z ${HOME:-} ]]; then
    HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
    [[ -n $HOME ]] || die "cannot find the home folder"
fi
[[ -n $folder ]] || folder="${XDG_DATA_HOME:-$HOME/.local/share}/pembrix/clamav"
[[ -n $update_log ]] || update_log="${XDG_STATE_HOME:-$HOME/.local/state}/pembrix/freshclam.log"

check_value FOLDER "$folder"
folder=$(absolute_path "$folder")
folder=${folder%/}
[[ -n $folder ]] || die "FOLDER must not be /" 2
[[ -n $socket ]] || socket="$folder/run/clamd.sock"
check_value --socket "$socket"
socket=$(absolute_path "$socket")
check_value --update-log "$update_log"
update_log=$(absolute_path "$update_log")
[[ -z $mirror ]] || check_value --mirror "$mirror"
[[ -z $custom_db_url ]] || check_value --custom-db-url "$custom_db_url"
# clamd and freshclam trim blanks at the end of a value.
for value in "$socket" "$update_log"; do
    [[ $value != *[[:blank:]] ]] || die "paths must not end in a blank: $value" 2
done
((${#socket} <= MAX_SOCKET_PATH)) ||
    die "socket path is longer than $MAX_SOCKET_PATH bytes: $socket (choose a shorter one with --socket)" 2

for program in "$SYSTEM_CLAMD" "$SYSTEM_CLAMDSCAN" "$SYSTEM_FRESHCLAM"; do
    [[ -x $program ]] || die "$program is missing: install the packages clamav, clamav-daemon, clamdscan and clamav-freshclam"
done

user_name=$(id -un)

umask 022
mkdir -p -- "$folder"/{bin,sbin,etc,db}
# Only the invoking user talks to this clamd and sees its logs and scratch files.
mkdir -p -m 0700 -- "$folder"/{run,log,tmp}
mkdir -p -m 0700 -- "$(dirname -- "$socket")" "$(dirname -- "$update_log")"

replace_symlink "$SYSTEM_CLAMD" "$folder/sbin/clamd"
# The agent passes --config-file= itself, so the client needs no wrapper.
replace_symlink "$SYSTEM_CLAMDSCAN" "$folder/bin/clamdscan"

# exec keeps the process name freshclam; the agent's own options follow ours.
write_atomically "$folder/bin/freshclam" 0755 <<EOF
#!/bin/sh
exec $SYSTEM_FRESHCLAM --config-file=$(sh_quote "$folder/etc/freshclam.conf") "\$@"
EOF

# No User line: clamd runs as whoever starts it.
write_atomically "$folder/etc/clamd.conf" 0644 <<EOF
# Written by prepare-clamav-folder.sh; running it again replaces this file.
LocalSocket $socket
LocalSocketMode 600
FixStaleSocket yes
DatabaseDirectory $folder/db
PidFile $folder/run/clamd.pid
TemporaryDirectory $folder/tmp
LogFile $folder/log/clamd.log
LogTime yes
Foreground no
# Files and scans as large as ClamAV can handle (it clamps larger values to this). MaxFiles,
# MaxRecursion and MaxScanTime keep their defaults: raising them lets archive bombs fill the
# temporary folder. Whatever is skipped all the same is reported, never passed as clean.
MaxFileSize 2147483645
MaxScanSize 2147483645
AlertExceedsMax yes
EOF

{
    cat <<EOF
# Written by prepare-clamav-folder.sh; running it again replaces this file.
DatabaseDirectory $folder/db
UpdateLogFile $update_log
LogTime yes
DatabaseOwner $user_name
NotifyClamd $folder/etc/clamd.conf
EOF
    if [[ -n $mirror ]]; then
        printf 'PrivateMirror %s\n' "$mirror"
    else
        printf 'DatabaseMirror database.clamav.net\n'
    fi
    if [[ -n $custom_db_url ]]; then
        # Without these exclusions freshclam also asks the mirror for the signed
        # official databases and fails when it does not have them.
        printf '%s\n' 'ScriptedUpdates no' 'ExcludeDatabase daily' 'ExcludeDatabase main' \
            'ExcludeDatabase bytecode' 'Bytecode no'
        printf 'DatabaseCustomURL %s\n' "$custom_db_url"
    fi
} | write_atomically "$folder/etc/freshclam.conf" 0644

if has_databases "$folder/db"; then
    exit 0
fi

if ! $force_test_db; then
    shopt -s nullglob
    official=("$definitions_from"/*.cvd "$definitions_from"/*.cld)
    shopt -u nullglob
    if ((${#official[@]})); then
        # Copies, not links: freshclam replaces these files in place, and the
        # system's own freshclam must not see ours change under it.
        for f in "${official[@]}"; do
            cp --preserve=timestamps -- "$f" "$folder/db/.$(basename -- "$f").tmp"
            mv -f -- "$folder/db/.$(basename -- "$f").tmp" "$folder/db/$(basename -- "$f")"
        done
        exit 0
    fi
fi

[[ -r $test_db_file ]] || die "cannot read the test signature file $test_db_file"
cp -- "$test_db_file" "$folder/db/.pembrix-test.ndb.tmp"
mv -f -- "$folder/db/.pembrix-test.ndb.tmp" "$folder/db/pembrix-test.ndb"
printf 'The ClamAV folder %s holds test signatures only; real definitions come with the update command %s\n' \
    "$folder" "$folder/bin/freshclam"
