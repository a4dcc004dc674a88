// SPDX-License-Identifier: GPL-2.0-or-later
// The clamd command channel against sockets that answer as clamd does, answer wrongly, or
// never answer.
#include "controller/ClamdCtrl.h"
#include "tests/support/SocketServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

#include <future>

namespace pembrix::test {
namespace {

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
    SocketServer server(temp.path() + "/unknown.sock", replyWith("UNKNOWN COMMAND\n"));
    EXPECT_FALSE(channel.communicateWithSocketWithCommand(temp.path() + "/unknown.sock", "PING"));
    EXPECT_EQ(server.firstRequest(), "nPING\n");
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
  SocketServer server(temp.path() + "/clamd.sock", replyWith(""));
  EXPECT_TRUE(channel.communicateWithSocketWithCommand(temp.path() + "/clamd.sock", "QUIT"));
  EXPECT_EQ(server.firstRequest(), "nSHUTDOWN\n");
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
  SocketServer silent(temp.path() + "/hung.sock");  // accepts no connection
  auto answer = std::async(std::launch::async, [&] {
    return std::make_pair(channel.communicateWithSocketWithCommand(temp.path() + "/hung.sock", "PING"),
                          channel.communicateWithSocketWithCommand(temp.path() + "/hung.sock", "QUIT"));
  });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the channel hung";
  EXPECT_EQ(answer.get(), std::make_pair(false, false));
}

}  // namespace
}  // namespace pembrix::test
