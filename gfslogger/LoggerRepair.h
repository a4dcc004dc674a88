// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The work of pembrix-logger-repair: gives the installed logger its rights, and nothing else
// anything. Kept apart from the program's entry so tests can run it on a folder of their own.

#include <string>

namespace pembrix::gfs {

enum class RepairResult { repaired, refused, failed };

struct RepairOutcome {
  RepairResult result;
  std::string message;  // one line, for standard error (refused, failed) or output (repaired)
};

// Gives `logger` (an absolute path) the capabilities cap_dac_read_search,cap_sys_admin+ep, or,
// where its file system holds no capabilities, the set-user-ID bit, once every check has passed:
// no link at the path or at any folder above it; the file and every folder root's and writable
// by nobody else (a sticky shared folder such as /tmp counts as writable); the file regular, with
// one name only; its SHA-256 equal to the one recorded in `digestFile` (a root-owned file beside
// it, "HEX" or "HEX  NAME" as sha256sum writes it). Works through the descriptor it checked;
// never copies, never follows a link. Must run as root.
RepairOutcome repairLogger(const std::string& logger, const std::string& digestFile);

// The SHA-256 of what `fd` holds from its current offset to the end, as 64 lower-case hex
// digits; empty when it cannot be read.
std::string sha256Hex(int fd);

}  // namespace pembrix::gfs
