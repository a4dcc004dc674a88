// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace pembrix::gfs {

// The paths waiting to be written to standard output. A path already waiting is not queued
// again, which folds a burst of events for one file into one line. Each write(2) carries whole
// lines and at most PIPE_BUF bytes, so on a pipe it is atomic: it never interleaves with a
// diagnostic on the same pipe and is never cut by a signal. Only a single line longer than
// PIPE_BUF can be taken in part; its rest is written before anything else.
class LineOutput {
 public:
  explicit LineOutput(std::size_t capacity) : capacity_(capacity) {}

  // Queues the line for the path; false when the path is already waiting.
  bool add(std::string_view path);
  bool isWaiting(std::string_view path) const { return waiting_.count(std::string(path)) != 0; }

  bool hasPending() const { return !queue_.empty() || !rest_.empty(); }
  bool full() const { return queue_.size() >= capacity_; }
  // True while a long line has been written in part.
  bool inMidLine() const { return !rest_.empty(); }

  enum class Status { progress, retry, closed, failed };
  // One write(2) to fd; Retry on EINTR or EAGAIN, Closed when the reader has gone (EPIPE).
  Status writeOnce(int fd);

 private:
  struct Line {
    std::string path;
    std::string text;  // encoded, with its line feed
  };
  std::size_t capacity_;
  std::deque<Line> queue_;
  std::unordered_set<std::string> waiting_;
  std::string rest_;
};

}  // namespace pembrix::gfs
