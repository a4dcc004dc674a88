// SPDX-License-Identifier: GPL-2.0-or-later
// The string catalog of resources/strings/LANG.po (gettext style: msgid, then msgstr).
#pragma once

#include "platform/Strings.h"

#include <map>

namespace pembrix {

class StringCatalogFile final : public StringCatalog {
 public:
  // Reads the catalog at `path`; a missing file gives an empty catalog.
  explicit StringCatalogFile(const std::string& path);
  std::string text(const std::string& key, const std::string& fallback) const override;

 private:
  std::map<std::string, std::string> texts_;  // fixed after construction
};

}  // namespace pembrix
