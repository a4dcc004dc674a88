// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/PongServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace pembrix::test {

PongServer::PongServer(std::string socketPath) : path_(std::move(socketPath)) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  unlink(path_.c_str());
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0) {
    throw std::runtime_error("PongServer: cannot listen on " + path_);
  }
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.fetch_add(1);
      char buffer[256];
      pollfd c{client, POLLIN, 0};
      if (poll(&c, 1, 1000) > 0) {
        ssize_t n = read(client, buffer, sizeof buffer);
        std::string command(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        if (command.find("PING") != std::string::npos) {
          const char* reply = command[0] == 'z' ? "PONG" : "PONG\n";
          [[maybe_unused]] ssize_t w = write(client, reply, strlen(reply) + (command[0] == 'z'));
        }
      }
      close(client);
    }
  });
}

PongServer::~PongServer() {
  stop_ = true;
  // Joined before fd_ is closed, because the thread still polls it.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

}  // namespace pembrix::test
