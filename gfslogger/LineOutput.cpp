// SPDX-License-Identifier: GPL-2.0-or-later
#include "gfslogger/LineOutput.h"

#include "gfslogger/Diagnostics.h"
#include "gfslogger/LineCodec.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace pembrix::gfs {

bool LineOutput::add(std::string_view path) {
  auto [it, inserted] = waiting_.emplace(path);
  if (!inserted) return false;
  std::string text = encodeLoggerLine(path);
  text += '\n';
  queue_.push_back(Line{*it, std::move(text)});
  return true;
}

LineOutput::Status LineOutput::writeOnce(int fd) {
  std::string chunk;
  std::size_t lines = 0;
  if (!rest_.empty()) {
    chunk.swap(rest_);
  } else {
    for (const Line& line : queue_) {
      if (lines > 0 && chunk.size() + line.text.size() > PIPE_BUF) break;
      chunk += line.text;
      ++lines;
    }
  }
  if (chunk.empty()) return Status::progress;

  const ssize_t n = ::write(fd, chunk.data(), chunk.size());
  if (n < 0) {
    const int err = errno;
    if (lines == 0) rest_.swap(chunk);
    if (err == EINTR || err == EAGAIN) return Status::retry;
    if (err == EPIPE) return Status::closed;
    diagnoseErrno("cannot write paths", "write", err);
    return Status::failed;
  }
  if (static_cast<std::size_t>(n) < chunk.size()) rest_ = chunk.substr(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < lines; ++i) {
    waiting_.erase(queue_.front().path);
    queue_.pop_front();
  }
  return Status::progress;
}

}  // namespace pembrix::gfs
