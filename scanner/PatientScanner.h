// A scan worker. Stand-in until scanning is built: it takes ready paths and says that they were
// not scanned.
#pragma once

#include "scanner/ScanWorker.h"

#include "controller/ScanParameters.h"
#include "platform/Threads.h"

namespace pembrix {

class PatientScanner final : public ScanWorker {
 public:
  void setMyName(const std::string& name) override { myName_ = name; }
  std::string myName() const override { return myName_; }
  void mainLoop(PembrixVaktor& controller) override;
  void setMenuAndParams(std::shared_ptr<const ScanParameters> parameters) override;
  void killRunningScan() override {}

 private:
  std::string myName_;  // set before the worker's thread starts
  Mutex paramsLock_;
  std::shared_ptr<const ScanParameters> params_ PEMBRIX_GUARDED_BY(paramsLock_);
};

}  // namespace pembrix
