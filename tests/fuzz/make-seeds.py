#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Writes the structured seeds of corpus/: fanotify records as the kernel lays them out, and the
inputs of the targets that read a few fields before their text (FuzzedDataProvider takes
numbers and flags from the end of the input, strings from its start). Run once; the files are
kept in git. Seeds of plain text (scan output, documents) are real outputs, copied as they are."""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# struct fanotify_event_metadata: event_len, vers, reserved, metadata_len, mask, fd, pid
FAN_METADATA_VERSION = 3
FAN_Q_OVERFLOW = 0x4000
FAN_CLOSE_WRITE, FAN_MOVED_TO, FAN_CREATE, FAN_ONDIR = 0x8, 0x80, 0x100, 0x40000000
DFID_NAME = 2


def dfid_name(name, handle=b"\x01\x02\x03\x04\x05\x06\x07\x08", handle_type=1, fsid=b"\x11" * 8):
    body = fsid + struct.pack("<Ii", len(handle), handle_type) + handle + name + b"\0"
    body += b"\0" * (-(4 + len(body)) % 4)
    return struct.pack("<BBH", DFID_NAME, 0, 4 + len(body)) + body


def event(mask, infos=b"", fd=-1, pid=1234, vers=FAN_METADATA_VERSION, event_len=None):
    length = 24 + len(infos) if event_len is None else event_len
    return struct.pack("<IBBHQii", length, vers, 0, 24, mask, fd, pid) + infos


records = {
    "close-write": event(FAN_CLOSE_WRITE, dfid_name(b"report.pdf")),
    "batch": event(FAN_CREATE, dfid_name(b"new")) + event(FAN_MOVED_TO, dfid_name(b"caf\xc3\xa9 \xff.txt"))
             + event(FAN_CREATE | FAN_ONDIR, dfid_name(b"folder")) + event(FAN_CLOSE_WRITE, dfid_name(b"line\nfeed")),
    "overflow": event(FAN_Q_OVERFLOW) + event(FAN_CLOSE_WRITE, dfid_name(b"after")),
    "wrong-version": event(FAN_CLOSE_WRITE, dfid_name(b"x"), vers=2) + event(FAN_CLOSE_WRITE, dfid_name(b"y")),
    "short-event-len": event(FAN_CLOSE_WRITE, dfid_name(b"x"), event_len=20),
    "stray-fd": event(FAN_CLOSE_WRITE, dfid_name(b"x"), fd=7),
    "two-infos": event(FAN_CLOSE_WRITE, dfid_name(b"first") + dfid_name(b"second")),
    "dot-names": event(FAN_CREATE, dfid_name(b".")) + event(FAN_CREATE, dfid_name(b"..")),
    "long-handle": event(FAN_CLOSE_WRITE, dfid_name(b"n", handle=b"\xab" * 128)),
}
for name, data in records.items():
    put("logger_records", name, data)

# Line codec: paths separated by NUL.
for name, data in {
    "plain": b"/home/ann/Downloads/report.pdf",
    "line-feeds": b"/tmp/a\nb\0/tmp/back\\slash\nand\\n\0/tmp/\n",
    "not-utf8": b"/tmp/bad\xff\xfe.txt\0/tmp/caf\xc3\xa9\0/tmp/half\xe2\x82",
    "repeats": b"/a\0/b\0/a\0/a\nb\0/a\nb",
    "nl-lines": b"NL:/tmp/a\\nb\0NL:/x\\\\y\0NL:/bad\\q\0NL:rel\0gfslogger: diagnostic",
    "long": b"/" + b"d/" * 1200 + b"file",
}.items():
    put("logger_line_codec", name, data)

# Event filter: logger output, then four bytes of chunking seed.
def filter_seed(text, seed):
    return text + struct.pack("<I", seed)

for name, (text, seed) in {
    "downloads": (b"/home/ann/Downloads/a.zip\n/home/ann/Downloads/sub/b.pdf\n/home/ann/.bashrc\n"
                  b"/home/ann/sub/deep\n/etc/passwd\n/tmp/x\n/tmp/y/z\n", 1),
    "escaped": (b"NL:/home/ann/Downloads/a\\nb\nNL:/home/ann/x\\\\y\nNL:/home/ann/bad\\q\n"
                b"gfslogger: cannot resolve a folder\n\n/home/ann/Downloads/last", 2),
    "quarantine-trash": (b"/home/ann/Downloads/Quarantine/v.exe\n/home/ann/.local/share/Trash/files/t\n"
                         b"/media/ann/STICK/.Trash-1000/files/u\n/media/ann/STICK/ok\n"
                         b"/home/ann/Downloads/f/..namedfork/rsrc\n", 3),
    "not-utf8": (b"/home/ann/Downloads/\xff\xfe\n/home/ann/caf\xc3\xa9\n/tmp/\xe2\x82\xac", 4),
}.items():
    put("event_filter", name, filter_seed(text, seed))

# Exclusion patterns: entries (enabled, regular expression, pattern), then paths to try.
def random_length(text):
    return text.replace(b"\\", b"\\\\") + b"\\e"

def exclusion_seed(entries, paths):
    front = b"".join(random_length(p) for _, _, p in entries) + b"".join(random_length(p) for p in paths)
    back = [len(entries)]
    for enabled, regex, _ in entries:
        back += [int(enabled), int(regex)]
    return front + bytes(reversed(back))

for name, (entries, paths) in {
    "plain-and-regex": ([(True, False, b"a.b"), (True, True, b"\\.tmp$"), (False, False, b"skip"),
                         (True, False, b"*.iso")],
                        [b"x/a.b", b"x/aXb", b"y/file.tmp", b"y/file.tmp.txt", b"skip/me", b"z/*.iso", b"z/a.iso"]),
    "tilde": ([(True, False, b"~/Downloads/tmp"), (True, False, b"~root/.cache"), (True, True, b"~/x")],
              [b"root/Downloads/tmp/a", b"root/.cache/b", b"a/~/x"]),
    "specials": ([(True, False, b"a\\b[c^d$e|f?g+h(i)j"), (True, False, b"x]{2}"), (True, True, b"(unbalanced")],
                 [b"p/a\\b[c^d$e|f?g+h(i)j", b"p/x]]", b"p/x]{2}", b"p/(unbalanced"]),
    "anchors": ([(True, True, b"^tmp"), (True, True, b"\\.EXE$"), (True, True, b"[[:digit:]]{4}")],
                [b"x/tmpfile", b"tmp/a", b"x/atmp", b"a/b.EXE", b"a/b.exe", b"a/2026-report"]),
}.items():
    put("exclusion_patterns", name, exclusion_seed(entries, paths))

# A nested repetition that backtracking takes exponential time over: the worker must not hang.
put("exclusion_patterns", "hang-nested-repetition",
    exclusion_seed([(True, True, b"(a|aa)*c")], [b"x/" + b"a" * 120]))

# Scan output, then a flag (list the paths), four bytes of chunking seed and the mode (0 report,
# 1 quarantine, 2 trash). The real outputs are made like this from clamdscan's own.
def scan_seed(text, mode, seed=11):
    return text + bytes([1]) + struct.pack("<I", seed) + bytes([mode])

# The client stopped right after "moved to '": no destination, so no move.
put("scan_output", "cut-after-moved-to",
    scan_seed(b"/home/ann/Downloads/b.zip: PembrixTest.Sig.UNOFFICIAL FOUND\n"
              b"/home/ann/Downloads/b.zip: moved to '", 1))

# A volume file named "x", a line feed and a path: the line names a path never listed, absolute
# or relative, and must move nothing.
for name, text in {
    "unlisted-absolute": b"/media/ann/STICK/x\n/home/victim/.profile: PembrixTest.Sig.UNOFFICIAL FOUND\n",
    "unlisted-relative": b"/media/ann/STICK/x\n.bash_logout: PembrixTest.Sig.UNOFFICIAL FOUND\n",
    "unlisted-dot-dot": b"/media/ann/STICK/../../home/victim/.profile: PembrixTest.Sig.UNOFFICIAL FOUND\n"
                        b"/media/ann/STICK/x\n/home/victim/.profile: OK\n",
}.items():
    for mode in (1, 2):
        put("scan_output", f"{name}-{'quarantine' if mode == 1 else 'trash'}", scan_seed(text, mode))

# A process: what the kernel says it runs, its /proc/PID/status and its command line, then its
# PID (three bytes).
def status_text(name, uid):
    return (f"Name:\t{name}\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t812\nNgid:\t0\nPid:\t812\nPPid:\t1\n"
            f"TracerPid:\t0\nUid:\t{uid}\t{uid}\t{uid}\t{uid}\nGid:\t{uid}\t{uid}\t{uid}\t{uid}\n"
            f"FDSize:\t64\nGroups:\t{uid} \nVmPeak:\t 1459432 kB\nThreads:\t2\n").encode()

def process_seed(executable, name, uid, cmdline, pid=812):
    return random_length(executable) + random_length(status_text(name, uid)) + cmdline + pid.to_bytes(3, "little")

for name, args in {
    "debian-clamd": (b"/usr/sbin/clamd", "clamd", 116, b"/usr/sbin/clamd\0--foreground=true\0"),
    "folder-clamd": (b"/home/ann/.local/share/pembrix/clamav/sbin/clamd", "clamd", 1000,
                     b"/home/ann/.local/share/pembrix/clamav/sbin/clamd\0-c\0"
                     b"/home/ann/.local/share/pembrix/clamav/etc/clamd.conf\0"),
    "abbreviated-option": (b"/usr/sbin/clamd", "clamd", 0, b"clamd\0--config=etc/clamd.conf\0--\0-c\0/x\0"),
    "deleted-executable": (b"/usr/sbin/clamd (deleted)", "clamd", 116, b"/usr/sbin/clamd\0-cetc/c.conf\0"),
    "fake-clamd": (b"/usr/bin/python3.11", "python3", 1001, b"/usr/sbin/clamd\0-c\0/tmp/evil.conf\0"),
    "rewritten-cmdline": (b"", "clamd", 1000, b"clamd: the daemon rewrote its title without a NUL"),
    "kernel-thread": (b"", "kworker/0:1", 0, b""),
}.items():
    put("process_list", name, process_seed(*args))

# What the agent reads about its definitions: a flag (the first byte: 0 freshclam's output, 1
# clamd's VERSION answer), the text, and the clock (four bytes at the end). freshclam's outputs
# are the recorded ones of tests/update/recorded.
recorded = os.path.join(here, "..", "update", "recorded")
for name in sorted(os.listdir(recorded)):
    with open(os.path.join(recorded, name), "rb") as f:
        put("update_words", "freshclam-" + name[:-len(".txt")], b"\0" + f.read() + b"\0\0\0\0")
for name, text in {
    "version-official": b"ClamAV 1.4.6/27490/Sun Dec 20 08:23:45 2026\n",
    "version-one-digit-day": b"ClamAV 1.0.7/27138/Tue Jan  2 09:31:02 2024\0",
    "version-test": b"ClamAV 1.4.6\n",
    "version-unknown": b"UNKNOWN COMMAND\n",
}.items():
    put("update_words", name, b"\1" + text + b"\x6a\x10\x00\x00")
