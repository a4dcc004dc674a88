// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/SocketServer.h"

#include "tests/support/TempDir.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace pembrix::test {
namespace {

// What the client sends first, waiting up to a second for it.
std::string readRequest(int client) {
  pollfd ready{client, POLLIN, 0};
  if (poll(&ready, 1, 1000) <= 0) return {};
  char buffer[256];
  ssize_t n = read(client, buffer, sizeof buffer);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

std::string answerPing(int client) {
  std::string command = readRequest(client);
  if (command.find("PING") != std::string::npos) {
    // A "z" command is answered with a NUL-terminated reply, every other with a newline.
    const char* reply = command[0] == 'z' ? "PONG" : "PONG\n";
    [[maybe_unused]] ssize_t w = write(client, reply, strlen(reply) + (command[0] == 'z'));
  }
  return command;
}

SocketAnswer replyWith(std::string reply) {
  return [reply = std::move(reply)](int client) {
    std::string request = readRequest(client);
    [[maybe_unused]] ssize_t w = write(client, reply.data(), reply.size());
    return request;
  };
}

SocketServer::SocketServer(std::string path, SocketAnswer answer) : path_(std::move(path)), answer_(std::move(answer)) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  unlink(path_.c_str());
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("SocketServer: cannot listen on " + path_);
  }
  if (!answer_) return;
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.fetch_add(1);
      std::string request = answer_(client);
      close(client);
      MutexLock lock(mutex_);
      requests_.push_back(std::move(request));
    }
  });
}

SocketServer::~SocketServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  close(fd_);
  unlink(path_.c_str());
}

std::vector<std::string> SocketServer::requests() const {
  MutexLock lock(mutex_);
  return requests_;
}

std::string SocketServer::firstRequest(double seconds) const {
  std::string first;
  waitFor(
      [&] {
        MutexLock lock(mutex_);
        if (!requests_.empty()) first = requests_.front();
        return !requests_.empty();
      },
      seconds);
  return first;
}

}  // namespace pembrix::test
