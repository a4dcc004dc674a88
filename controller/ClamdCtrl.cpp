// The clamd command channel. Stand-in until it talks to the daemon: it reaches no daemon.
#include "controller/ClamdCtrl.h"

#include "platform/Log.h"

namespace pembrix {

bool ClamdCtrl::communicateWithSocketWithCommand(const std::optional<std::string>& pathToSocket,
                                                 const std::string& command) {
  if (!pathToSocket) {
    log_.log("Please email this line to support@pembrix.org >In ClamdCtrl, pathToSocket is nil, command is " +
             command + "<");
  }
  return false;
}

}  // namespace pembrix
