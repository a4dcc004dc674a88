// SPDX-License-Identifier: GPL-2.0-or-later
// A local socket that answers every connection as a healthy clamd answers PING, so that
// controller tests have a reachable daemon without running one.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace pembrix::test {

class PongServer {
 public:
  explicit PongServer(std::string socketPath);
  ~PongServer();
  const std::string& path() const { return path_; }
  int connections() const { return connections_.load(); }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace pembrix::test
