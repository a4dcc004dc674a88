// SPDX-License-Identifier: GPL-2.0-or-later
// The one line splitter of every stream the agent reads, over any bytes cut into any chunks:
// the lines do not depend on the chunking, none is longer than the bound, a longer one comes
// once, cut at the bound, and no line is lost.
#include "text/LineSplitter.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using pembrix::LineSplitter;
using pembrix::SplitLine;

struct Got {
  std::string text;
  bool cut;
  bool operator==(const Got&) const = default;
};

// What the lines are, from the whole stream at once.
std::vector<Got> reference(const std::string& stream, std::size_t bound) {
  std::vector<Got> lines;
  for (std::size_t start = 0; start < stream.size();) {
    std::size_t lf = stream.find('\n', start);
    if (lf == std::string::npos) lf = stream.size();
    std::string line = stream.substr(start, lf - start);
    bool cut = line.size() > bound;
    if (cut) line.resize(bound);
    lines.push_back({line, cut});
    start = lf + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::size_t bound = provider.ConsumeIntegralInRange<std::size_t>(1, 300);
  std::vector<std::size_t> steps;
  for (int i = 0; i < 8; ++i) steps.push_back(provider.ConsumeIntegralInRange<std::size_t>(0, 400));
  const std::string stream = provider.ConsumeRemainingBytesAsString();

  LineSplitter splitter(bound);
  std::vector<Got> got;
  auto collect = [&](const SplitLine& line) {
    if (line.text.size() > bound || (line.cut && line.text.size() != bound)) std::abort();
    got.push_back({std::string(line.text), line.cut});
  };
  for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
    std::size_t step = steps[i % steps.size()];
    if (step == 0) {
      splitter.feed({}, collect);  // an empty chunk changes nothing
      step = 1;
    }
    splitter.feed(std::string_view(stream).substr(at, step), collect);
    at += step;
  }
  splitter.finish(collect);
  if (got != reference(stream, bound)) std::abort();
  return 0;
}
