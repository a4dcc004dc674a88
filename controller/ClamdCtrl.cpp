// SPDX-License-Identifier: GPL-2.0-or-later
#include "controller/ClamdCtrl.h"

#include "platform/LocalSocket.h"
#include "platform/Log.h"

namespace pembrix {

std::string ClamdCtrl::wireCommand(const std::string& command) {
  // clamd's own word for ending the daemon; the n-prefix asks for newline-terminated replies.
  if (command == "QUIT") return "nSHUTDOWN\n";
  return "n" + command + "\n";
}

bool ClamdCtrl::communicateWithSocketWithCommand(const std::optional<std::string>& pathToSocket,
                                                 const std::string& command) {
  if (!pathToSocket) {
    log_.log("Please email this line to support@pembrix.org >In ClamdCtrl, pathToSocket is nil, command is " + command +
             "<");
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

std::optional<std::string> ClamdCtrl::version(const std::string& pathToSocket) {
  return exchange(pathToSocket, wireCommand("VERSION"));
}

bool ClamdCtrl::answersTcpPing(const IpAddress& address, std::uint16_t port) {
  std::string error;
  auto reply = exchangeOverTcp(address, port, wireCommand("PING"), timeout_, &error);
  return reply && reply->rfind("PONG", 0) == 0;
}

bool ClamdCtrl::reload(const std::string& pathToSocket) {
  auto reply = exchange(pathToSocket, wireCommand("RELOAD"));
  return reply && reply->rfind("RELOADING", 0) == 0;
}

std::optional<std::string> ClamdCtrl::exchange(const std::string& pathToSocket, const std::string& request) {
  std::string error;
  auto reply = exchangeOverLocalSocket(pathToSocket, request, timeout_, &error, user_);
  if (!error.empty()) log_.log("ClamdCtrl: " + error);
  return reply;
}

}  // namespace pembrix
