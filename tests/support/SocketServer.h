// SPDX-License-Identifier: GPL-2.0-or-later
// A local stream socket that a test listens on in place of clamd's, and the ways it answers:
// as a healthy clamd answers PING, with a fixed reply, or never (a hung daemon). A fake clamd
// of another user (a process of its own) is the same server with an answer that records.
#pragma once

#include "platform/Threads.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pembrix::test {

// Answers one connection; returns what the client sent. The server closes the connection after.
using SocketAnswer = std::function<std::string(int client)>;

// clamd's answer to PING ("PONG", framed as the command was), and none to anything else.
std::string answerPing(int client);
// Reads what the client sent, writes `reply` (nothing when empty).
SocketAnswer replyWith(std::string reply);

// Listens on `path` (a file already there is replaced) and gives every connection to `answer`
// on a thread of its own, one at a time. Without an answer it accepts none: connections wait in
// the backlog. Throws when it cannot listen. Stopping removes the socket.
class SocketServer {
 public:
  explicit SocketServer(std::string path, SocketAnswer answer = {});
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  const std::string& path() const { return path_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // What each answered connection sent, in order.
  std::vector<std::string> requests() const;
  // The first request, once it has been answered (empty after `seconds` without one).
  std::string firstRequest(double seconds = 20) const;

 private:
  std::string path_;
  SocketAnswer answer_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable Mutex mutex_;
  std::vector<std::string> requests_ PEMBRIX_GUARDED_BY(mutex_);
  std::thread thread_;
};

// A socket that answers every connection as a healthy clamd answers PING, so that tests have a
// reachable daemon without running one.
class PongServer final : public SocketServer {
 public:
  explicit PongServer(std::string path) : SocketServer(std::move(path), answerPing) {}
};

}  // namespace pembrix::test
