// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pembrix::gfs {

using Fsid = std::array<unsigned char, 8>;

// One event of a group that reports the parent folder's file handle and the entry's name.
// The views point into the buffer that was parsed.
struct NamedEvent {
  std::uint64_t mask = 0;
  std::int32_t pid = 0;
  Fsid fsid{};
  std::string_view handle;  // a struct file_handle: handle_bytes, handle_type, f_handle
  std::string_view name;
};

struct EventBatch {
  std::vector<NamedEvent> events;
  std::size_t overflows = 0;  // FAN_Q_OVERFLOW records: the kernel dropped events
  std::size_t malformed = 0;  // records that could not be read (wrong version, bad lengths)
  std::vector<int> strayFds;  // descriptors the kernel passed anyway; the caller closes them
};

// Splits the bytes of one read(2) of a fanotify descriptor into events.
EventBatch parseEvents(const unsigned char* data, std::size_t size);

}  // namespace pembrix::gfs
