// SPDX-License-Identifier: GPL-2.0-or-later
// A fake clamd for attack tests: the tests' socket server on the socket it is given, answering as
// clamd would and writing one line per connection into its record (the bytes and the descriptors
// it was handed). A test that refuses the socket expects the record to stay empty.
//   pembrix-test-fake-clamd SOCKET RECORD
#include "tests/support/SocketServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Reads the connection to its end, answering as clamd would, and records one line for it in
// `record`: the bytes and the descriptors it was handed, and what those let it read.
std::string recordConnection(int client, const std::string& record) {
  std::string received;
  int descriptors = 0;
  std::string content;  // what a handed descriptor let it read
  for (;;) {
    char buffer[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    timeval limit{1, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssize_t n = recvmsg(client, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int handed;
        std::memcpy(&handed, CMSG_DATA(c) + i * sizeof(int), sizeof handed);
        ++descriptors;
        char peek[64];
        ssize_t got = pread(handed, peek, sizeof peek, 0);
        if (got > 0) content.append(peek, static_cast<size_t>(got));
        close(handed);
      }
    }
    const char* reply = received.find("PING") != std::string::npos ? "PONG\n" : "fd[1]: OK\n";
    if (write(client, reply, std::strlen(reply)) < 0) break;
  }
  int file = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (file >= 0) {
    std::string line = "connection bytes=" + std::to_string(received.size()) +
                       " descriptors=" + std::to_string(descriptors) + " read=" + std::to_string(content.size()) + "\n";
    if (write(file, line.data(), line.size()) < 0) {}
    close(file);
  }
  return received;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET RECORD\n", argv[0]);
    return 2;
  }
  const std::string record = argv[2];
  try {
    pembrix::test::SocketServer server(argv[1], [&record](int client) { return recordConnection(client, record); });
    chmod(argv[1], 0666);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
