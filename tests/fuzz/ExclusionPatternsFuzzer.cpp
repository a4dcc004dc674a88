// SPDX-License-Identifier: GPL-2.0-or-later
// The user's exclusion patterns, from the "ExcludePatterns" value to the paths left to scan.
// A plain pattern excludes every path that holds its text literally (braces aside: the eleven
// escaped characters leave "{" and "}" to the expression); the filter keeps the order of what
// it does not exclude.
#include "platform/Log.h"
#include "tests/support/QuietLog.h"
#include "platform/Preferences.h"
#include "scanner/ExclusionPatterns.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace pembrix;

using pembrix::test::QuietLog;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  PrefValue entries = PrefValue::array();
  std::vector<std::string> literals;  // enabled plain patterns, without a leading tilde
  int count = provider.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    bool enabled = provider.ConsumeBool();
    bool regEx = provider.ConsumeBool();
    // Patterns are short, as users write them; paths can be long.
    std::string pattern = provider.ConsumeRandomLengthString(24);
    entries.push_back({{"excludeEnabled", enabled}, {"excludeRegEx", regEx}, {"excludePattern", pattern}});
    if (enabled && !regEx && !pattern.empty() && pattern[0] != '~') literals.push_back(pattern);
  }
  std::vector<std::string> paths;
  while (provider.remaining_bytes() > 0) paths.push_back("/" + provider.ConsumeRandomLengthString(512));

  QuietLog log;
  std::vector<std::string> expressions = excludePatternExpressions(entries);
  ExclusionPatterns patterns = ExclusionPatterns::compile(expressions, log, "fuzz");

  std::vector<std::string> kept;
  for (const auto& path : paths) {
    if (!patterns.excludes(path)) kept.push_back(path);
  }
  std::vector<std::string> scanList = paths;
  patterns.determineWhatToScan(scanList);
  if (scanList != kept) std::abort();

  for (const auto& literal : literals) {
    if (literal.find_first_of(std::string_view("{}\0", 3)) != std::string::npos) continue;
    for (const std::string& path : {"/" + literal, "/home/ann/" + literal + ".d/file", "/x" + literal + "y"}) {
      if (!patterns.excludes(path)) std::abort();
    }
  }
  return 0;
}
