// SPDX-License-Identifier: GPL-2.0-or-later
// A journal of the test's own: a datagram socket that reads entries in the journal's native
// protocol, so that a test's entries never reach the machine's journal.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pembrix::test {

using JournalEntry = std::map<std::string, std::string>;

// The native protocol's two field forms, as the journal reads them.
inline std::optional<JournalEntry> parseEntry(const std::string& datagram) {
  JournalEntry entry;
  size_t at = 0;
  while (at < datagram.size()) {
    size_t end = datagram.find_first_of("=\n", at);
    if (end == std::string::npos) return std::nullopt;
    std::string name = datagram.substr(at, end - at);
    if (datagram[end] == '=') {
      size_t lineEnd = datagram.find('\n', end);
      if (lineEnd == std::string::npos) return std::nullopt;
      entry[name] = datagram.substr(end + 1, lineEnd - end - 1);
      at = lineEnd + 1;
      continue;
    }
    if (end + 9 > datagram.size()) return std::nullopt;
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= std::uint64_t(static_cast<unsigned char>(datagram[end + 1 + i])) << (8 * i);
    size_t value = end + 9;
    if (value + size + 1 > datagram.size() || datagram[value + size] != '\n') return std::nullopt;
    entry[name] = datagram.substr(value, size);
    at = value + size + 1;
  }
  return entry;
}

class JournalServer {
 public:
  explicit JournalServer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~JournalServer() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // Every entry until none comes for `quiet` seconds: a datagram, or a file in memory passed
  // with an empty one.
  std::vector<std::string> receive(double quiet = 1.0) {
    std::vector<std::string> entries;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet * 1000)) <= 0) return entries;
      std::string buffer(1 << 20, '\0');
      iovec data{buffer.data(), buffer.size()};
      char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
      if (n < 0) return entries;
      buffer.resize(static_cast<size_t>(n));
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      if (header && header->cmsg_type == SCM_RIGHTS) {
        int memory = -1;
        memcpy(&memory, CMSG_DATA(header), sizeof memory);
        buffer.clear();
        char chunk[65536];
        for (ssize_t got; (got = pread(memory, chunk, sizeof chunk, static_cast<off_t>(buffer.size()))) > 0;) {
          buffer.append(chunk, static_cast<size_t>(got));
        }
        close(memory);
      }
      entries.push_back(buffer);
    }
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace pembrix::test
