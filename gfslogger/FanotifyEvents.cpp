// SPDX-License-Identifier: GPL-2.0-or-later
#include "gfslogger/FanotifyEvents.h"

#include <fcntl.h>
#include <sys/fanotify.h>

#include <cstring>

namespace pembrix::gfs {
namespace {

// Reads one DFID_NAME info record (after its header): fsid, file handle, then the name.
bool parseDfidName(const unsigned char* rec, std::size_t len, NamedEvent& event) {
  constexpr std::size_t header = sizeof(fanotify_event_info_header);
  constexpr std::size_t fsidSize = sizeof(__kernel_fsid_t);
  constexpr std::size_t handleHeader = 2 * sizeof(std::uint32_t);
  if (len < header + fsidSize + handleHeader) return false;
  std::memcpy(event.fsid.data(), rec + header, fsidSize);
  const unsigned char* handle = rec + header + fsidSize;
  std::uint32_t handleBytes = 0;
  std::memcpy(&handleBytes, handle, sizeof handleBytes);
  const std::size_t handleSize = handleHeader + handleBytes;
  if (handleSize > len - header - fsidSize) return false;
  event.handle = std::string_view(reinterpret_cast<const char*>(handle), handleSize);
  const char* name = reinterpret_cast<const char*>(handle + handleSize);
  const std::size_t nameRoom = len - header - fsidSize - handleSize;
  const void* nul = std::memchr(name, '\0', nameRoom);
  if (nul == nullptr) return false;
  event.name = std::string_view(name, static_cast<const char*>(nul) - name);
  return true;
}

}  // namespace

EventBatch parseEvents(const unsigned char* data, std::size_t size) {
  EventBatch batch;
  std::size_t offset = 0;
  while (size - offset >= sizeof(fanotify_event_metadata)) {
    fanotify_event_metadata meta;
    std::memcpy(&meta, data + offset, sizeof meta);
    if (meta.event_len < sizeof meta || meta.event_len > size - offset) {
      ++batch.malformed;
      break;
    }
    const unsigned char* event = data + offset;
    offset += meta.event_len;
    if (meta.fd >= 0) batch.strayFds.push_back(meta.fd);
    if (meta.vers != FANOTIFY_METADATA_VERSION || meta.metadata_len < sizeof meta ||
        meta.metadata_len > meta.event_len) {
      ++batch.malformed;
      continue;
    }
    if (meta.mask & FAN_Q_OVERFLOW) {
      ++batch.overflows;
      continue;
    }
    NamedEvent named;
    named.mask = meta.mask;
    named.pid = meta.pid;
    bool found = false;
    std::size_t pos = meta.metadata_len;
    while (meta.event_len - pos >= sizeof(fanotify_event_info_header)) {
      fanotify_event_info_header info;
      std::memcpy(&info, event + pos, sizeof info);
      if (info.len < sizeof info || info.len > meta.event_len - pos) break;
      if (info.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME && !found) {
        found = parseDfidName(event + pos, info.len, named);
      }
      pos += info.len;
    }
    if (found) {
      batch.events.push_back(named);
    } else {
      ++batch.malformed;
    }
  }
  return batch;
}

}  // namespace pembrix::gfs
