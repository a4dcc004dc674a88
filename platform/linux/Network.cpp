// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pembrix {
namespace {

constexpr size_t kMaxReply = 4096;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// Waits for `events` on `fd` until the deadline; false when it passed or polling failed.
bool await(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int rc = poll(&entry, 1, millisecondsLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

}  // namespace

std::optional<IpAddress> parseIpAddress(const std::string& text) {
  IpAddress address;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    memcpy(address.bytes.data(), &v4, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    address.v6 = true;
    memcpy(address.bytes.data(), &v6, 16);
  } else {
    return std::nullopt;
  }
  char shown[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), shown, sizeof shown);
  address.text = shown;
  return address;
}

std::vector<IpAddress> resolveHost(const std::string& host, std::string* error) {
  std::vector<IpAddress> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (error) *error = rc == EAI_SYSTEM ? std::string(strerror(errno)) : std::string(gai_strerror(rc));
    return addresses;
  }
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    char shown[INET6_ADDRSTRLEN] = {};
    if (entry->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, shown, sizeof shown);
    } else if (entry->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, shown, sizeof shown);
    } else {
      continue;
    }
    auto address = parseIpAddress(shown);
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
      addresses.push_back(*address);
    }
  }
  freeaddrinfo(found);
  if (addresses.empty() && error) *error = "no Internet address";
  return addresses;
}

std::optional<std::string> exchangeOverTcp(const IpAddress& address, std::uint16_t port, const std::string& request,
                                           std::chrono::milliseconds timeout, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (address.v6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    memcpy(&v6->sin6_addr, address.bytes.data(), 16);
    size = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    memcpy(&v4->sin_addr, address.bytes.data(), 4);
    size = sizeof *v4;
  }
  Fd fd(socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    if (error) *error = std::string("socket: ") + strerror(errno);
    return std::nullopt;
  }
  // Non-blocking, so that an address that drops packets costs the timeout, not minutes.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
    if (errno != EINPROGRESS) {
      if (error) *error = strerror(errno);
      return std::nullopt;
    }
    if (!await(fd.get(), POLLOUT, deadline)) {
      if (error) *error = "no connection within the timeout";
      return std::nullopt;
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
      if (error) *error = strerror(failure ? failure : errno);
      return std::nullopt;
    }
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (errno == EAGAIN && !await(fd.get(), POLLOUT, deadline)) return std::nullopt;
      continue;
    }
    if (n <= 0) {
      if (error) *error = strerror(errno);
      return std::nullopt;
    }
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buffer[512];
  for (;;) {
    if (!await(fd.get(), POLLIN, deadline)) {
      if (error) *error = "no answer within the timeout";
      return std::nullopt;
    }
    ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      if (error) *error = strerror(errno);
      return std::nullopt;
    }
    if (n == 0) return reply;
    reply.append(buffer, static_cast<size_t>(n));
    if (reply.size() >= kMaxReply || reply.find('\n') != std::string::npos || reply.find('\0') != std::string::npos) {
      return reply;
    }
  }
}

}  // namespace pembrix
