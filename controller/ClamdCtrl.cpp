#include "controller/ClamdCtrl.h"

#include "platform/Log.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pembrix {
namespace {

constexpr size_t kMaxReply = 4096;

// Closes the socket when the exchange ends, whichever way.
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

std::string ClamdCtrl::wireCommand(const std::string& command) {
  // clamd's own word for ending the daemon; the n-prefix asks for newline-terminated replies.
  if (command == "QUIT") return "nSHUTDOWN\n";
  return "n" + command + "\n";
}

bool ClamdCtrl::communicateWithSocketWithCommand(const std::optional<std::string>& pathToSocket,
                                                 const std::string& command) {
  if (!pathToSocket) {
    log_.log("Please email this line to support@pembrix.org >In ClamdCtrl, pathToSocket is nil, command is " +
             command + "<");
    return false;
  }
  auto reply = exchange(*pathToSocket, wireCommand(command));
  if (!reply) return false;
  if (command == "PING") return reply->rfind("PONG", 0) == 0;
  return true;
}

bool ClamdCtrl::answersPing(const std::string& pathToSocket) {
  auto reply = exchange(pathToSocket, wireCommand("PING"));
  return reply && reply->rfind("PONG", 0) == 0;
}

std::optional<std::string> ClamdCtrl::exchange(const std::string& pathToSocket, const std::string& request) {
  sockaddr_un address{};
  if (pathToSocket.empty() || pathToSocket.size() >= sizeof address.sun_path) return std::nullopt;
  SocketFd fd;
  if (fd.get() < 0) {
    log_.log(std::string("ClamdCtrl: socket: ") + strerror(errno));
    return std::nullopt;
  }
  // On a local socket these bound connect (a full backlog), send and every receive.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout_.count() % 1000) * 1000);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, pathToSocket.data(), pathToSocket.size());
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;

  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }

  // A daemon that trickles bytes must not hold the caller past one overall deadline.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::string reply;
  char buffer[512];
  for (;;) {
    ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // timed out or reset
    if (n == 0) return reply;        // clamd closes the connection after each reply
    reply.append(buffer, static_cast<size_t>(n));
    // One reply line is all PING needs; clamd closes right after it anyway.
    if (reply.size() >= kMaxReply || reply.find('\n') != std::string::npos) return reply;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
  }
}

}  // namespace pembrix
