// SPDX-License-Identifier: GPL-2.0-or-later
// One worker's view of the start of watching's parameter set: the set itself, shared and never
// copied, and what the worker adds to it. A batch takes one view at its start and keeps it.
#pragma once

#include "scanner/ExclusionPatterns.h"
#include "scanner/ScanParameters.h"

#include <memory>
#include <optional>
#include <string>

namespace pembrix {

struct BatchSettings {
  // The set of this start of watching; never null.
  std::shared_ptr<const ScanParameters> parameters = std::make_shared<const ScanParameters>();
  // The set's action, or `report` for a batch whose move folder cannot be used.
  InfectedAction action = InfectedAction::report;
  // The set's quarantine folder, kept from the last quarantining set otherwise.
  std::string quarantineFolder;
  // The agent's working folder, home of the list files.
  std::string workingFolder;

  // The user chose not to have this path scanned.
  bool excludes(const std::string& path) const {
    return parameters->exclusions && parameters->exclusions->excludes(path);
  }

  // Where this view moves infected files, when it moves them.
  std::optional<std::string> moveFolder() const {
    if (action == InfectedAction::quarantine) return quarantineFolder;
    if (action == InfectedAction::trash) return parameters->trashFolder;
    return std::nullopt;
  }

  // The same view in report-only mode: infected files stay in place.
  std::shared_ptr<const BatchSettings> reportOnly() const {
    auto copy = std::make_shared<BatchSettings>(*this);
    copy->action = InfectedAction::report;
    return copy;
  }
};

}  // namespace pembrix
