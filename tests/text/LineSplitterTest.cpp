// SPDX-License-Identifier: GPL-2.0-or-later
// The one line splitter: the same lines however the stream is cut into chunks, bytes kept as
// they are, and a line over the bound handed on cut, never dropped.
#include "text/LineSplitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pembrix {
namespace {

struct Got {
  std::string text;
  bool cut;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Got& got) {
  return out << (got.cut ? "cut:" : "") << '"' << got.text.substr(0, 40) << (got.text.size() > 40 ? "…" : "") << "\" ("
             << got.text.size() << " bytes)";
}

// The stream in chunks of `step` bytes (0: one chunk), then its end.
std::vector<Got> split(const std::string& stream, size_t step, size_t bound) {
  LineSplitter splitter(bound);
  std::vector<Got> got;
  auto collect = [&](const SplitLine& line) { got.push_back({std::string(line.text), line.cut}); };
  if (step == 0) step = stream.size() + 1;
  for (size_t at = 0; at < stream.size(); at += step) splitter.feed(std::string_view(stream).substr(at, step), collect);
  splitter.finish(collect);
  return got;
}

TEST(LineSplitter, GivesTheSameLinesHoweverTheStreamIsChunked) {
  using namespace std::string_literals;
  const std::string big(100, 'x');
  struct Case {
    const char* what;
    std::string stream;
    size_t bound;
    std::vector<Got> lines;
  };
  const std::vector<Case> cases = {
      {"two lines", "one\ntwo\n", 64, {{"one", false}, {"two", false}}},
      {"an unfinished last line is a line at the end", "one\ntwo", 64, {{"one", false}, {"two", false}}},
      {"empty lines stay", "\n\na\n", 64, {{"", false}, {"", false}, {"a", false}}},
      {"CR LF: the carriage return stays in the line", "a\r\nb\r\n", 64, {{"a\r", false}, {"b\r", false}}},
      {"a lone carriage return ends no line", "a\rb\n", 64, {{"a\rb", false}}},
      {"bytes that are not UTF-8 pass as they are",
       "\xff\xfe/\xc0\xaf\n\xe2\x82\n\x00z\n"s,
       64,
       {{"\xff\xfe/\xc0\xaf", false}, {"\xe2\x82", false}, {std::string("\0z", 2), false}}},
      {"a line of exactly the bound is whole", big + "\nnext\n", 100, {{big, false}, {"next", false}}},
      {"a line one byte over the bound is cut, the next one whole",
       big + "y\nnext\n",
       100,
       {{big, true}, {"next", false}}},
      {"a line far over the bound is cut once, at the bound",
       std::string(1000, 'z') + "\nafter\n",
       100,
       {{std::string(100, 'z'), true}, {"after", false}}},
      {"a cut line without its end is not handed on twice",
       std::string(250, 'q'),
       100,
       {{std::string(100, 'q'), true}}},
      {"a long line between short ones",
       "a\n" + std::string(300, 'w') + "\nb",
       100,
       {{"a", false}, {std::string(100, 'w'), true}, {"b", false}}},
  };
  for (const Case& c : cases) {
    for (size_t step : {0, 1, 2, 3, 7, 64, 99, 100, 101}) {
      EXPECT_EQ(split(c.stream, step, c.bound), c.lines) << c.what << ", in chunks of " << step;
    }
  }
}

TEST(LineSplitter, HoldsNoMoreThanTheBoundAndIsReadyForANewStream) {
  LineSplitter splitter(8);
  std::vector<Got> got;
  auto collect = [&](const SplitLine& line) { got.push_back({std::string(line.text), line.cut}); };
  splitter.feed("0123456", collect);
  EXPECT_TRUE(splitter.holdsTail());
  // The line passes the bound in this chunk: it is handed on now, before its end has come.
  splitter.feed("789abc", collect);
  EXPECT_EQ(got, (std::vector<Got>{{"01234567", true}}));
  EXPECT_FALSE(splitter.holdsTail());
  splitter.feed("def", collect);
  // A stream that ends inside a cut line: the next stream starts afresh.
  splitter.finish(collect);
  splitter.feed("new\n", collect);
  EXPECT_EQ(got, (std::vector<Got>{{"01234567", true}, {"new", false}}));
}

TEST(LineSplitter, TheDefaultBoundIs64KiBAndItsMarkSaysSo) {
  EXPECT_EQ(LineSplitter().bound(), 64u * 1024);
  EXPECT_EQ(withCutMark("abc", LineSplitter::kDefaultBound), "abc [line cut at 65536 bytes]");
}

}  // namespace
}  // namespace pembrix
