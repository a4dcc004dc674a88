#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Writes the companion's default preferences (ClamAV folder, update log, the
# Downloads folder as the one watched folder) unless its document already exists.
set -euo pipefail

usage() {
    cat <<EOF
Usage: $(basename -- "$0") [--clamav-folder DIR] [--update-log PATH]

Writes \${XDG_CONFIG_HOME:-\$HOME/.config}/pembrix/org.pembrix.Pembrix.json with
default preferences when that file does not exist yet; an existing file is left alone.

Options:
  --clamav-folder DIR  the ClamAV folder (default \${XDG_DATA_HOME:-\$HOME/.local/share}/pembrix/clamav)
  --update-log PATH    the update log (default \${XDG_STATE_HOME:-\$HOME/.local/state}/pembrix/freshclam.log)
  --help               show this help and exit
EOF
}

die() {
    printf '%s: %s\n' "$(basename -- "$0")" "$1" >&2
    exit "${2:-1}"
}

clamav_folder=
update_log=
while (($#)); do
    case "$1" in
        --help | -h) usage; exit 0 ;;
        --clamav-folder) (($# >= 2)) || die "--clamav-folder needs a folder" 2; clamav_folder=$2; shift 2 ;;
        --clamav-folder=*) clamav_folder=${1#*=}; shift ;;
        --update-log) (($# >= 2)) || die "--update-log needs a path" 2; update_log=$2; shift 2 ;;
        --update-log=*) update_log=${1#*=}; shift ;;
        *) die "unknown argument $1 (see --help)" 2 ;;
    esac
done

if [[ -z ${HOME:-} ]]; then
    HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
    [[ -n $HOME ]] || die "cannot find the home folder"
fi
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
[[ -n $clamav_folder ]] || clamav_folder="${XDG_DATA_HOME:-$HOME/.local/share}/pembrix/clamav"
[[ -n $update_log ]] || update_log="${XDG_STATE_HOME:-$HOME/.local/state}/pembrix/freshclam.log"

document_dir="$config_home/pembrix"
document="$document_dir/org.pembrix.Pembrix.json"
if [[ -e $document || -L $document ]]; then
    printf 'Kept the existing preferences %s\n' "$document"
    exit 0
fi

# The document is written by python3 so that every path is escaped as JSON;
# the values travel as arguments, never as code.
exec python3 - "$HOME" "$config_home" "$document_dir" "$document" "$clamav_folder" "$update_log" <<'PYTHON'
import errno
import json
import os
import re
import sys
import tempfile

home, config_home, document_dir, document, clamav_folder, update_log = sys.argv[1:]


def unescape_shell_double_quoted(text):
    # user-dirs.dirs writes "..." values with \" \\ \$ \` escapes.
    return re.sub(r'\\(["\\$`])', r"\1", text)


def download_dir_from_user_dirs():
    """XDG_DOWNLOAD_DIR of user-dirs.dirs, or None when it is unset or names the home folder."""
    try:
        with open(os.path.join(config_home, "user-dirs.dirs"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError):
        return None
    value = None
    for line in lines:
        m = re.match(r'\s*XDG_DOWNLOAD_DIR\s*=\s*"((?:[^"\\]|\\.)*)"\s*$', line)
        if m:
            value = unescape_shell_double_quoted(m.group(1))
    if value is None:
        return None
    if value == "$HOME" or value.startswith("$HOME/"):
        value = home + value[len("$HOME"):]
    elif not value.startswith("/"):
        # Only absolute paths and $HOME-relative ones are valid entries.
        return None
    # xdg-user-dirs marks a disabled entry by pointing it at the home folder.
    if os.path.normpath(value) == os.path.normpath(home):
        return None
    return os.path.normpath(value)


downloads = download_dir_from_user_dirs() or os.path.join(home, "Downloads")
os.makedirs(downloads, exist_ok=True)
os.makedirs(os.path.dirname(update_log), mode=0o700, exist_ok=True)

prefs = {
    "PathToClamav": clamav_folder,
    "PathToUpdateLog": update_log,
    "VaktorFolderArray": [{"pathName": downloads, "WatchSubdirs": True}],
}
text = json.dumps(prefs, indent=2, ensure_ascii=False) + "\n"
try:
    data = text.encode("utf-8")
except UnicodeEncodeError:
    sys.exit("write-default-prefs.sh: a path is not valid UTF-8, so it cannot be stored as JSON")

os.makedirs(config_home, exist_ok=True)
try:
    os.mkdir(document_dir, 0o700)
    os.chmod(document_dir, 0o700)
except FileExistsError:
    pass

fd, tmp = tempfile.mkstemp(prefix=".org.pembrix.Pembrix.json.", dir=document_dir)
try:
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, 0o600)
    # link() fails when the document appeared meanwhile, so one written by the
    # companion in the meantime is never replaced.
    try:
        os.link(tmp, document)
    except FileExistsError:
        print(f"Kept the existing preferences {document}")
        sys.exit(0)
    except OSError as e:
        # Some file systems have no hard links; fall back to a plain rename.
        if e.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EMLINK):
            raise
        if os.path.lexists(document):
            print(f"Kept the existing preferences {document}")
            sys.exit(0)
        os.rename(tmp, document)
        tmp = None
finally:
    if tmp is not None:
        os.unlink(tmp)
print(f"Wrote default preferences to {document}")
PYTHON
