// SPDX-License-Identifier: GPL-2.0-or-later
// The one way the agent cuts a stream into lines: the scan client's output, the logger's paths,
// freshclam's words. A pipe hands over chunks of any size, so a chunk can end inside a line or
// inside a multibyte character; the unfinished tail waits for the next chunk. Bytes stay bytes:
// no encoding is assumed, and a carriage return before the line feed stays in the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pembrix {

// A line as the splitter hands it on. `text` is valid only during the call.
struct SplitLine {
  std::string_view text;  // without its line feed
  // The line was longer than the bound: `text` is its first `bound` bytes, the rest of it (up to
  // its line feed) is left out. A cut line is still handed on, so that it can be logged as cut.
  bool cut = false;
};

class LineSplitter {
 public:
  // Far beyond any line the agent's peers write (a path is at most 4096 bytes).
  static constexpr std::size_t kDefaultBound = 64 * 1024;

  explicit LineSplitter(std::size_t bound = kDefaultBound) : bound_(bound > 0 ? bound : 1) {}

  std::size_t bound() const { return bound_; }

  // Calls `onLine(const SplitLine&)` for every line that `chunk` completes, and once for a line
  // the moment it passes the bound. Never holds more than the bound.
  template <class OnLine>
  void feed(std::string_view chunk, OnLine&& onLine) {
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      const bool ends = lf != std::string_view::npos;
      if (skipping_) {
        if (!ends) return;
        skipping_ = false;
        chunk.remove_prefix(lf + 1);
        continue;
      }
      const std::string_view piece = chunk.substr(0, ends ? lf : chunk.size());
      const std::size_t room = bound_ - tail_.size();
      if (piece.size() > room) {
        hand(piece.substr(0, room), true, onLine);
        if (!ends) {
          skipping_ = true;
          return;
        }
      } else if (!ends) {
        tail_.append(piece);
        return;
      } else {
        hand(piece, false, onLine);
      }
      chunk.remove_prefix(lf + 1);
    }
  }

  // End of the stream: text after the last line feed is a line of its own. The splitter is then
  // ready for a new stream.
  template <class OnLine>
  void finish(OnLine&& onLine) {
    skipping_ = false;
    if (tail_.empty()) return;
    std::string line;
    line.swap(tail_);
    onLine(SplitLine{line, false});
  }

  // Whether an unfinished line waits for its end.
  bool holdsTail() const { return !tail_.empty(); }

 private:
  template <class OnLine>
  void hand(std::string_view piece, bool cut, OnLine& onLine) {
    if (tail_.empty()) {
      onLine(SplitLine{piece, cut});
      return;
    }
    std::string line;
    line.swap(tail_);
    line.append(piece);
    onLine(SplitLine{line, cut});
    // Keeps the buffer's capacity for the next long line.
    if (tail_.empty()) {
      line.clear();
      tail_.swap(line);
    }
  }

  std::size_t bound_;
  std::string tail_;       // the unfinished last line, at most the bound
  bool skipping_ = false;  // the rest of a cut line is left out up to its line feed
};

// How a cut line shows in a log: its text, then the mark of the cut (escaped with the rest of the
// line by whoever logs it).
std::string withCutMark(std::string_view text, std::size_t bound);

}  // namespace pembrix
