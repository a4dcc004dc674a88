// SPDX-License-Identifier: GPL-2.0-or-later
// clamd.conf as the agent reads it: any bytes. The values it answers are values a clamd.conf
// line can carry, and written back as lines they read the same again.
#include "controller/ClamdConf.h"

#include <cstdlib>
#include <string>

namespace {

using pembrix::ClamdConf;

const char* const kKeys[] = {"LocalSocket", "TCPSocket",    "TCPAddr",         "MaxFileSize",     "MaxScanSize",
                             "MaxFiles",    "MaxRecursion", "StreamMaxLength", "AlertExceedsMax", "User"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ClamdConf conf = ClamdConf::parse(text);
  (void)conf.limits();
  (void)conf.tcpSocket();

  std::string written;
  for (const char* key : kKeys) {
    for (const auto& value : conf.values(key)) {
      if (value.empty() || value.find('\n') != std::string::npos) std::abort();
      written += std::string(key) + " \"" + value + "\"\n";
    }
  }
  ClamdConf again = ClamdConf::parse(written);
  for (const char* key : kKeys) {
    if (again.values(key) != conf.values(key)) std::abort();
  }
  if (again.limits() != conf.limits() || again.tcpSocket() != conf.tcpSocket()) std::abort();

  // The limits are the clamd readings of the first value of each key, or clamd's defaults.
  ClamdConf::Limits limits = conf.limits(), defaults;
  if (auto value = conf.value("MaxFileSize"); !value || !ClamdConf::parseSize(*value)) {
    if (limits.maxFileSize != defaults.maxFileSize) std::abort();
  } else if (limits.maxFileSize != *ClamdConf::parseSize(*value)) {
    std::abort();
  }
  return 0;
}
