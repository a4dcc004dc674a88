// SPDX-License-Identifier: GPL-2.0-or-later
// The scan client's output as lines. The pipe hands over chunks of any size, so a chunk can end
// inside a line or inside a multibyte character; the unfinished tail waits for the next chunk.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace pembrix {

class OutputLineSplitter {
 public:
  // Calls `onLine(std::string_view)` for every line that `chunk` completes, without its line
  // feed. A carriage return stays in the line.
  template <class OnLine>
  void feed(std::string_view chunk, OnLine&& onLine) {
    size_t start = 0;
    for (size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n', start)) {
      if (tail_.empty()) {
        onLine(chunk.substr(start, lf - start));
      } else {
        tail_.append(chunk.substr(start, lf - start));
        std::string line;
        line.swap(tail_);
        onLine(std::string_view(line));
      }
      start = lf + 1;
    }
    tail_.append(chunk.substr(start));
  }

  // End of the stream: text after the last line feed is a line of its own.
  template <class OnLine>
  void finish(OnLine&& onLine) {
    if (tail_.empty()) return;
    std::string line;
    line.swap(tail_);
    onLine(std::string_view(line));
  }

  bool holdsTail() const { return !tail_.empty(); }

 private:
  std::string tail_;
};

bool isValidUtf8(std::string_view bytes);

// The one escape of every log line that names a path or repeats outside words: valid UTF-8 stays
// as it is, except a backslash (shown as two), a line feed (a backslash and "n"), and every other
// C0 byte, DEL, C1 character and byte that is not part of a valid sequence, each byte of which
// shows as a backslash, "x" and two hex digits. So no name can end a line, start a forged one or drive a terminal,
// and the bytes can be read back exactly.
std::string safeText(std::string_view bytes);

// What oneLine() gives: text escaped already, which safeText() leaves as it is.
class OneLine {
 public:
  explicit OneLine(std::string text) : text_(std::move(text)) {}
  operator const std::string&() const { return text_; }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// The same escape, for a path on a line of the scan log.
OneLine oneLine(std::string_view path);
inline const std::string& safeText(const OneLine& escaped) { return escaped.str(); }
inline std::string operator+(const std::string& a, const OneLine& b) { return a + b.str(); }
inline std::string operator+(const char* a, const OneLine& b) { return a + b.str(); }
inline std::string operator+(const OneLine& a, const std::string& b) { return a.str() + b; }
inline std::string operator+(const OneLine& a, const char* b) { return a.str() + b; }

// Index of the last ":" in `text`, or -1 when it has none.
int getLastColon(std::string_view text);

}  // namespace pembrix
