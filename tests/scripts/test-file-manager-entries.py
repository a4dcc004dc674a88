#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The file managers' "Scan with PembrixVaktor" entries, each run the way its file manager runs
it with two selected paths (one with a blank, one with a line feed): every path reaches
pembrix-scan whole, as an argument of its own. And the Open With entry never becomes the default
folder opener: `xdg-mime query default inode/directory` answers the same with it installed.

Usage: test-file-manager-entries.py SOURCE_DIR
"""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = sys.argv[1]
DESKTOP = os.path.join(SOURCE, "resources", "desktop")
failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what, file=sys.stderr)


def group_value(path, group, key):
    """The value of `key` in `[group]` of a desktop-style file."""
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("[") and line.endswith("]"):
                current = line[1:-1]
            elif current == group and line.startswith(key + "="):
                return line[len(key) + 1:]
    raise KeyError(f"{key} in [{group}] of {path}")


def desktop_entry_argv(exec_line, paths):
    """The Exec line as the desktop's launchers expand it (GIO, KIO): quoted arguments
    unescaped, a %F argument replaced by one argument per path, no shell involved."""
    argv, word, quoted, in_word, i = [], "", False, False, 0
    while i < len(exec_line):
        c = exec_line[i]
        if quoted:
            if c == "\\" and i + 1 < len(exec_line) and exec_line[i + 1] in '"`$\\':
                word += exec_line[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                word += c
        elif c == '"':
            quoted, in_word = True, True
        elif c == " ":
            if in_word:
                argv.append(word)
            word, in_word = "", False
        else:
            word += c
            in_word = True
        i += 1
    if in_word:
        argv.append(word)
    expanded = []
    for arg in argv:
        if arg == "%F":
            expanded.extend(paths)
        elif "%" in arg.replace("%%", ""):
            raise ValueError("a field code inside an argument: " + arg)
        else:
            expanded.append(arg.replace("%%", "%"))
    return expanded


def g_shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def quoted_list_argv(exec_line, paths):
    """Nemo's and caja-actions' way: %F becomes the paths, each quoted with g_shell_quote, and the
    line is split as g_shell_parse_argv splits it (POSIX shell words, no expansion)."""
    return shlex.split(exec_line.replace("%F", " ".join(g_shell_quote(p) for p in paths)), posix=True)


class Recorder:
    """A pembrix-scan first on PATH that writes the arguments it was given."""

    def __init__(self, root):
        self.bin = os.path.join(root, "bin")
        self.record = os.path.join(root, "args")
        os.makedirs(self.bin)
        script = os.path.join(self.bin, "pembrix-scan")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%s\\0" "$a"; done > "$0.args.tmp" && '
                    'mv "$0.args.tmp" "' + self.record + '"\n')
        os.chmod(script, 0o755)
        self.env = dict(os.environ, PATH=self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"))

    def run(self, argv, cwd):
        if os.path.exists(self.record):
            os.remove(self.record)
        program = shutil.which(argv[0], path=self.env["PATH"])
        subprocess.run([program] + argv[1:], env=self.env, cwd=cwd, check=True, timeout=60)
        return self.args()

    def args(self, seconds=30):
        deadline = time.monotonic() + seconds
        while not os.path.exists(self.record):
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)
        with open(self.record, "rb") as f:
            data = f.read()
        return [a.decode("utf-8", "surrogateescape") for a in data.split(b"\0")[:-1]]


def test_each_entry_hands_every_path_whole(work):
    folder = os.path.join(work, "selected")
    os.makedirs(folder)
    paths = [os.path.join(folder, "with space.txt"), os.path.join(folder, "two\nlines.txt")]
    for path in paths:
        open(path, "w").close()
    recorder = Recorder(os.path.join(work, "recorder"))
    expected = ["--"] + paths
    open_with = os.path.join(DESKTOP, "zz.pembrix.Vaktor.Scan.desktop")
    cases = [
        ("Open With, as the desktop's launchers expand it",
         lambda: recorder.run(desktop_entry_argv(group_value(open_with, "Desktop Entry", "Exec"), paths), folder)),
        ("Dolphin's service menu, as KIO expands it",
         lambda: recorder.run(desktop_entry_argv(group_value(os.path.join(DESKTOP, "pembrix-scan-dolphin.desktop"),
                                                             "Desktop Action scanWithPembrixVaktor", "Exec"), paths),
                              folder)),
        ("Nemo's action",
         lambda: recorder.run(quoted_list_argv(group_value(os.path.join(DESKTOP, "pembrix-scan.nemo_action"),
                                                           "Nemo Action", "Exec"), paths), folder)),
        ("Caja's action",
         lambda: recorder.run(quoted_list_argv(group_value(os.path.join(DESKTOP, "pembrix-scan-caja.desktop"),
                                                           "X-Action-Profile on_selection", "Exec"), paths), folder)),
        ("Files' script, run with the selection as its arguments",
         lambda: recorder.run([os.path.join(DESKTOP, "Scan with PembrixVaktor")] + paths, folder)),
    ]
    if shutil.which("gio"):
        # GIO itself launching the Open With entry, as a GTK file manager does.
        def gio_launch():
            if os.path.exists(recorder.record):
                os.remove(recorder.record)
            subprocess.run(["gio", "launch", open_with] + paths, env=recorder.env, cwd=folder, check=True, timeout=60)
            return recorder.args()
        cases.append(("Open With, launched by GIO", gio_launch))
    for name, run in cases:
        try:
            got = run()
        except Exception as error:  # a case that cannot run at all is a failure of its own
            fail(f"{name}: {error}")
            continue
        if got != expected:
            fail(f"{name}: pembrix-scan got {got!r}, expected {expected!r}")


def query_default(tree, data_dirs):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(tree, "home"),
           "XDG_CONFIG_HOME": os.path.join(tree, "config"), "XDG_CONFIG_DIRS": os.path.join(tree, "etc"),
           "XDG_DATA_HOME": os.path.join(tree, "home", "data"), "XDG_DATA_DIRS": ":".join(data_dirs)}
    result = subprocess.run(["xdg-mime", "query", "default", "inode/directory"], env=env, capture_output=True,
                            text=True, timeout=60)
    return result.stdout.strip()


def test_open_with_never_becomes_the_default_folder_opener(work):
    # The desktop-file ids of the file managers Debian ships, each the only folder opener.
    managers = ["org.gnome.Nautilus", "nemo", "caja-folder-handler", "org.kde.dolphin", "thunar", "pcmanfm",
                "pcmanfm-qt", "xfe", "spacefm"]
    ours = os.path.join(DESKTOP, "zz.pembrix.Vaktor.Scan.desktop")
    # xdg-mime splits its folder lists at blanks: these trees have none in their paths.
    plain = tempfile.mkdtemp(prefix="pembrix-xdg-")
    for n, manager in enumerate(managers):
        tree = os.path.join(plain, f"xdg{n}")
        system = os.path.join(tree, "usr", "share")
        local = os.path.join(tree, "usr", "local", "share")
        for folder in (os.path.join(system, "applications"), os.path.join(local, "applications"),
                       os.path.join(tree, "home")):
            os.makedirs(folder)
        with open(os.path.join(system, "applications", manager + ".desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName={manager}\nExec={manager} %U\n"
                    "MimeType=inode/directory;\n")
        subprocess.run(["update-desktop-database", os.path.join(system, "applications")], check=True)
        before = query_default(tree, [local, system])
        if before != manager + ".desktop":
            fail(f"{manager}: the tree's default is {before!r} before the install")
            continue
        # make install: into /usr/local/share, which comes first and has no cache of its own.
        shutil.copy(ours, os.path.join(local, "applications"))
        after_local = query_default(tree, [local, system])
        # The package: beside the file manager, with the cache its trigger rebuilds.
        shutil.copy(ours, os.path.join(system, "applications"))
        subprocess.run(["update-desktop-database", os.path.join(system, "applications")], check=True)
        after_package = query_default(tree, [local, system])
        for how, after in (("installed in /usr/local", after_local), ("installed beside it", after_package)):
            if after != before:
                fail(f"{manager}, {how}: the default folder opener became {after!r}")
    shutil.rmtree(plain)


def main():
    for tool in ("xdg-mime", "update-desktop-database"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed (xdg-utils, desktop-file-utils)")
            return 77
    with tempfile.TemporaryDirectory(prefix="pembrix entries 'q' ") as work:
        for test in (test_each_entry_hands_every_path_whole, test_open_with_never_becomes_the_default_folder_opener):
            print("--- " + test.__name__)
            case = os.path.join(work, test.__name__)
            os.makedirs(case)
            test(case)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
