// SPDX-License-Identifier: GPL-2.0-or-later
// gfslogger's reading of fanotify records: the bytes of one read(2), as the kernel could hand
// them over, damaged or not. Every event it answers must point inside the buffer it was given.
#include "gfslogger/FanotifyEvents.h"

#include <sys/fanotify.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool inside(std::string_view view, const unsigned char* data, std::size_t size) {
  auto* begin = reinterpret_cast<const char*>(data);
  return view.data() >= begin && view.data() + view.size() <= begin + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A buffer of exactly the input's size, so that ASan sees any read past its end.
  std::vector<unsigned char> buffer(data, data + size);
  pembrix::gfs::EventBatch batch = pembrix::gfs::parseEvents(buffer.data(), buffer.size());

  std::size_t records = batch.events.size() + batch.overflows + batch.malformed;
  if (records > size / sizeof(fanotify_event_metadata) + 1) std::abort();
  for (const auto& event : batch.events) {
    if (!inside(event.handle, buffer.data(), buffer.size())) std::abort();
    if (!inside(event.name, buffer.data(), buffer.size())) std::abort();
    // The name ends at its NUL, which lies inside the record too.
    if (event.name.find('\0') != std::string_view::npos) std::abort();
    if (!inside(std::string_view(event.name.data(), event.name.size() + 1), buffer.data(), buffer.size())) std::abort();
    // handle_bytes, handle_type, then the handle itself.
    std::uint32_t handleBytes = 0;
    if (event.handle.size() < 8) std::abort();
    std::memcpy(&handleBytes, event.handle.data(), sizeof handleBytes);
    if (event.handle.size() != 8 + static_cast<std::size_t>(handleBytes)) std::abort();
  }
  return 0;
}
