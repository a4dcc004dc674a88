// SPDX-License-Identifier: GPL-2.0-or-later
// The clamd command channel against sockets that answer as clamd does, answer wrongly, or
// never answer.
#include "controller/ClamdCtrl.h"
#include "tests/support/PongServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

namespace pembrix::test {
namespace {

// Listens and then does nothing: connections wait in the backlog, as with a hung clamd.
class SilentServer {
 public:
  explicit SilentServer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
    }
  }
  ~SilentServer() { close(fd_); }

 private:
  int fd_ = -1;
};

// Answers every connection with a fixed reply.
class ReplyServer {
 public:
  ReplyServer(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
    }
    thread_ = std::thread([this] {
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buffer[64];
      ssize_t n = read(client, buffer, sizeof buffer);
      received_ = std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
      [[maybe_unused]] ssize_t w = write(client, reply_.data(), reply_.size());
      close(client);
    });
  }
  ~ReplyServer() {
    if (thread_.joinable()) {
      shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    close(fd_);
  }
  // What the one client sent; waits until it has been answered.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  std::string reply_;
  std::string received_;  // written by the thread, read after it ended
  std::thread thread_;
};

TEST(ClamdCtrl, SendsClamdsOwnCommands) {
  EXPECT_EQ(ClamdCtrl::wireCommand("PING"), "nPING\n");
  EXPECT_EQ(ClamdCtrl::wireCommand("QUIT"), "nSHUTDOWN\n");
  EXPECT_EQ(ClamdCtrl::wireCommand("VERSION"), "nVERSION\n");
}

TEST(ClamdCtrl, AnswersPingOnlyWhenTheDaemonSaysPong) {
  TempDir temp;
  FakeLog log;
  ClamdCtrl channel(log, std::chrono::milliseconds(500));
  {
    PongServer pong(temp.path() + "/pong.sock");
    EXPECT_TRUE(channel.communicateWithSocketWithCommand(pong.path(), "PING"));
    EXPECT_TRUE(channel.answersPing(pong.path()));
  }
  {
    ReplyServer server(temp.path() + "/unknown.sock", "UNKNOWN COMMAND\n");
    EXPECT_FALSE(channel.communicateWithSocketWithCommand(temp.path() + "/unknown.sock", "PING"));
    EXPECT_EQ(server.request(), "nPING\n");
  }
  EXPECT_FALSE(channel.answersPing(temp.path() + "/pong.sock")) << "a removed socket answered";
  temp.write("plain-file", "not a socket");
  EXPECT_FALSE(channel.answersPing(temp.path() + "/plain-file"));
  EXPECT_FALSE(channel.answersPing("/" + std::string(200, 'x')));
  EXPECT_TRUE(log.lines().empty());
}

TEST(ClamdCtrl, QuitSendsShutdownAndSucceedsWhenClamdClosesTheConnection) {
  TempDir temp;
  FakeLog log;
  ClamdCtrl channel(log, std::chrono::milliseconds(500));
  ReplyServer server(temp.path() + "/clamd.sock", "");
  EXPECT_TRUE(channel.communicateWithSocketWithCommand(temp.path() + "/clamd.sock", "QUIT"));
  EXPECT_EQ(server.request(), "nSHUTDOWN\n");
}

TEST(ClamdCtrl, WithoutASocketPathLogsTheReportLineAndAnswersNo) {
  FakeLog log;
  ClamdCtrl channel(log);
  EXPECT_FALSE(channel.communicateWithSocketWithCommand(std::nullopt, "QUIT"));
  EXPECT_FALSE(channel.communicateWithSocketWithCommand(std::nullopt, "PING"));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "Please email this line to support@pembrix.org >In ClamdCtrl, pathToSocket is nil, command is QUIT<",
                "Please email this line to support@pembrix.org >In ClamdCtrl, pathToSocket is nil, command is PING<"}));
}

TEST(ClamdCtrl, AHungDaemonDoesNotHangTheCaller) {
  TempDir temp;
  FakeLog log;
  ClamdCtrl channel(log, std::chrono::milliseconds(200));
  SilentServer silent(temp.path() + "/hung.sock");
  auto answer = std::async(std::launch::async, [&] {
    return std::make_pair(channel.communicateWithSocketWithCommand(temp.path() + "/hung.sock", "PING"),
                          channel.communicateWithSocketWithCommand(temp.path() + "/hung.sock", "QUIT"));
  });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the channel hung";
  EXPECT_EQ(answer.get(), std::make_pair(false, false));
}

}  // namespace
}  // namespace pembrix::test
