// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a file still has a writer. The kernel grants a read lease only while no one holds the
// file open for writing (a shared writable mapping counts); the lease is taken and given back in
// two consecutive calls, so that it is never held across anything else: while it is held, a
// writer's open() waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pembrix {

enum class WriterCheck {
  noWriter,    // a regular file of this user's that no one has open for writing
  writerOpen,  // someone has it open for writing
  cannotTell,  // gone, not a regular file, another user's, or no lease on this file system
};

class FileLeases {
 public:
  virtual ~FileLeases() = default;
  // Any thread. Never waits on the file (a FIFO, a device) and never follows a final link.
  virtual WriterCheck writers(const std::string& path) = 0;
};

// The kernel's leases. Its first use makes the lease-break signal (SIGIO) ignored for the whole
// process unless a handler of its own is set, so that a writer opening the file in the window
// never ends the agent.
FileLeases& systemFileLeases();
// The longest time any lease of this process was held, for the benchmark.
std::chrono::nanoseconds longestLeaseWindow();

// What a scan worker compares before and after a run of the client: a file replaced, written or
// touched in between has another version.
struct FileVersion {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileVersion&) const = default;
};
// The version of the regular file at `path`, a final link not followed; none when there is no
// such file. Read without opening the file: an open is seen by its owner's watchers (and waits on
// nothing either way).
std::optional<FileVersion> regularFileVersion(const std::string& path);

}  // namespace pembrix
