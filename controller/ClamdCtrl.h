// SPDX-License-Identifier: GPL-2.0-or-later
// The clamd command channel: one command per connection on clamd's local socket, each step
// bounded by a short timeout so that a hung daemon never hangs the caller.
#pragma once

#include "platform/Network.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pembrix {

class Log;

class ClamdCtrl {
 public:
  // With `user` set, a daemon is talked to only when it runs as that user, root or clamav:
  // whoever listens on the socket's name sees the user's files.
  explicit ClamdCtrl(Log& log, std::chrono::milliseconds timeout = std::chrono::seconds(2),
                     std::optional<unsigned> user = std::nullopt)
      : log_(log), timeout_(timeout), user_(user) {}
  // Sends `command` to the daemon at `pathToSocket`: "PING" answers true only on clamd's PONG;
  // "QUIT" sends clamd's SHUTDOWN and answers true once clamd has closed the connection.
  // Without a socket path it logs the line that asks for a report and answers false. Any thread.
  bool communicateWithSocketWithCommand(const std::optional<std::string>& pathToSocket, const std::string& command);
  // PING without the report line: used while looking for a daemon. Any thread.
  bool answersPing(const std::string& pathToSocket);
  // PING to a clamd reached over TCP. Any thread.
  bool answersTcpPing(const IpAddress& address, std::uint16_t port);

  // clamd's answer to VERSION ("ClamAV 1.4.6/27490/Sun Dec 20 08:23:45 2026"), or nullopt when
  // it could not be reached. Any thread.
  std::optional<std::string> version(const std::string& pathToSocket);
  // Asks the daemon to load its database again; answers whether it said RELOADING. Any thread.
  bool reload(const std::string& pathToSocket);

  // What goes over the wire: "PING" is "nPING\n", "QUIT" is "nSHUTDOWN\n".
  static std::string wireCommand(const std::string& command);

 private:
  // The daemon's reply, read until it closes the connection; nullopt when it could not be
  // reached or did not answer in time.
  std::optional<std::string> exchange(const std::string& pathToSocket, const std::string& request);

  Log& log_;
  const std::chrono::milliseconds timeout_;
  const std::optional<unsigned> user_;
};

}  // namespace pembrix
