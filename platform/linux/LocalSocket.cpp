// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/LocalSocket.h"

#include "platform/Files.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pembrix {
namespace {

constexpr size_t kMaxReply = 4096;

class SocketFd {
 public:
  SocketFd() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~SocketFd() {
    if (fd_ >= 0) close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> exchangeOverLocalSocket(const std::string& path, const std::string& request,
                                                   std::chrono::milliseconds timeout, std::string* error,
                                                   std::optional<unsigned> trustedFor) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
  SocketFd fd;
  if (fd.get() < 0) {
    if (error) *error = std::string("socket: ") + strerror(errno);
    return std::nullopt;
  }
  // On a local socket these bound connect (a full backlog), send and every receive.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  if (trustedFor) {
    // Whoever holds the name now, whatever the path looked like when it was examined.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
      if (error) *error = "cannot learn who listens on " + path + ": " + strerror(errno);
      return std::nullopt;
    }
    if (!isTrustedEngineUser(static_cast<unsigned>(peer.uid), *trustedFor)) {
      if (error) {
        *error = "refusing the daemon on " + path + ": it runs as user ID " + std::to_string(peer.uid) +
                 ", neither this user, root nor clamav";
      }
      return std::nullopt;
    }
  }

  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }

  // A peer that trickles bytes must not hold the caller past one overall deadline.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string reply;
  char buffer[512];
  for (;;) {
    ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // timed out or reset
    if (n == 0) return reply;
    reply.append(buffer, static_cast<size_t>(n));
    if (reply.size() >= kMaxReply || reply.find('\n') != std::string::npos) return reply;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
  }
}

}  // namespace pembrix
