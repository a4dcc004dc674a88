// The clamd command channel: one command per connection on clamd's local socket.
#pragma once

#include <optional>
#include <string>

namespace pembrix {

class Log;

class ClamdCtrl {
 public:
  explicit ClamdCtrl(Log& log) : log_(log) {}
  // Sends `command` ("PING", "QUIT") to the daemon at `pathToSocket`; answers true when the
  // daemon answered as the command expects. Any thread.
  bool communicateWithSocketWithCommand(const std::optional<std::string>& pathToSocket,
                                        const std::string& command);

 private:
  Log& log_;
};

}  // namespace pembrix
