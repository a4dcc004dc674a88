// Preferences and the scan parameter list.
// Stand-in until the preference reading is built: it finds no engine, so the agent reports the
// missing engine and keeps running.
#include "controller/PembrixVaktor.h"

#include "platform/Log.h"
#include "platform/Preferences.h"

namespace pembrix {

bool PembrixVaktor::readPrefs() {
  vaktorPrefs_.addSuiteNamed(kCompanionDomain);
  vaktorPrefs_.synchronize();
  platform_.log.log("ClamAV installation couldn't be found.  Quitting now.\n");
  return false;
}

void PembrixVaktor::setScanParameters() {
  scanAndUpdateParametersWithThrobber_ = std::make_shared<ScanParameters>();
}

std::optional<std::string> PembrixVaktor::freshclamLogLocation() const {
  MutexLock lock(engineLock_);
  return freshclamLogLocation_;
}

std::optional<std::string> PembrixVaktor::freshclamPATH() const {
  MutexLock lock(engineLock_);
  return freshclamPATH_;
}

}  // namespace pembrix
