#include "scanner/PatientScanner.h"

#include "controller/PembrixVaktor.h"
#include "platform/Log.h"
#include "queue/Dispatcher.h"

namespace pembrix {

void PatientScanner::setMenuAndParams(std::shared_ptr<const ScanParameters> parameters) {
  MutexLock lock(paramsLock_);
  params_ = std::move(parameters);
}

void PatientScanner::mainLoop(PembrixVaktor& controller) {
  Dispatcher& dispatcher = controller.theDispatcher();
  for (;;) {
    {
      ConditionLock& lock = dispatcher.scannerLock();
      MutexLock held(lock.mutex);
      lock.condition.wait(held, [&] { return dispatcher.scannableCount() != 0; });
    }
    std::vector<std::string> scanList;
    dispatcher.copyFromDispatchToScanner(scanList);
    for (const auto& path : scanList) controller.platform().log.log(myName_ + ": not scanned (no scanner yet): " + path);
  }
}

}  // namespace pembrix
