// Keeping a clamd available. Stand-in until the engine management is built: no daemon is found.
#include "controller/PembrixVaktor.h"

namespace pembrix {

bool PembrixVaktor::checkForClamd() { return false; }

bool PembrixVaktor::launchClamdWithConfigFile(const std::string&, const std::optional<std::string>&) {
  return false;
}

void PembrixVaktor::discernClamdSocketLocation() {}

bool PembrixVaktor::clamdStillAlive() {
  std::optional<std::string> socket;
  {
    MutexLock lock(engineLock_);
    socket = clamdSocket_;
  }
  return clamdController_.communicateWithSocketWithCommand(socket, "PING");
}

void PembrixVaktor::recoverFromCrashedClamd() {}

}  // namespace pembrix
