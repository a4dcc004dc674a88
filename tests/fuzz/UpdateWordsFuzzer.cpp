// SPDX-License-Identifier: GPL-2.0-or-later
// What the agent reads about its definitions from outside: freshclam's output (both streams)
// and clamd's VERSION answer. freshclam's reason, first error, outcome and steps must not depend
// on where the pipe cut its output; a VERSION answer gives words only when it is clamd's.
#include "controller/DefinitionsAge.h"
#include "controller/DefsUpdate.h"
#include "tests/support/TestPlatform.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace pembrix;

struct Read {
  UpdateFailure failure;
  std::string firstError;
  int kinds[4];
  std::vector<std::string> steps;
  bool operator==(const Read&) const = default;
};

Read readOutput(const std::vector<std::string_view>& chunks) {
  std::vector<std::string> steps;
  FreshclamOutput output([&](UpdateStep step, const std::string& name) {
    steps.push_back(std::to_string(static_cast<int>(step)) + name);
  });
  for (auto chunk : chunks) output.add(chunk);
  output.finish();
  return {output.failure(),
          output.firstError(),
          {output.outcomeKind(0), output.outcomeKind(1), output.outcomeKind(2), output.outcomeKind(11)},
          steps};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool version = provider.ConsumeBool();
  const std::int64_t now = provider.ConsumeIntegral<std::int32_t>();
  const std::string text = provider.ConsumeRemainingBytesAsString();
  if (version) {
    auto parsed = parseClamdVersion(text);
    test::FakeStrings strings;
    std::string words = definitionsAgeWords(parsed, now, strings);
    if (!words.empty() && text.rfind("ClamAV ", 0) != 0) std::abort();
    if (parsed && parsed->builtAt && definitionsAgeInDays(*parsed->builtAt, now) < 0) std::abort();
    return 0;
  }
  Read whole = readOutput({text});
  // The same bytes in pieces of one, three, seven and 64 bytes.
  for (std::size_t piece : {1u, 3u, 7u, 64u}) {
    std::vector<std::string_view> chunks;
    for (std::size_t at = 0; at < text.size(); at += piece) chunks.push_back(std::string_view(text).substr(at, piece));
    if (!(readOutput(chunks) == whole)) std::abort();
  }
  return 0;
}
