// SPDX-License-Identifier: GPL-2.0-or-later
// What the controller asks of a scan worker. PatientScanner is the one implementation.
#pragma once

#include <memory>
#include <string>

namespace pembrix {

struct ScanParameters;

class ScanWorker {
 public:
  virtual ~ScanWorker() = default;
  virtual void setMyName(const std::string& name) = 0;
  virtual std::string myName() const = 0;
  // Body of the worker's thread, against the host it was made with; never returns.
  virtual void mainLoop() = 0;
  // Main thread, at every start of watching: the parameter set for the next batches.
  virtual void setMenuAndParams(std::shared_ptr<const ScanParameters> parameters) = 0;
  // Main thread (abort): ends this worker's running clamdscan child, if any, with SIGKILL.
  virtual void killRunningScan() = 0;
  // Main thread, at quit: no further client is started, and the running one ends with SIGKILL.
  virtual void endForQuit() { killRunningScan(); }
};

}  // namespace pembrix
