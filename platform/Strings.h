// SPDX-License-Identifier: GPL-2.0-or-later
// The string catalog: localized texts looked up by key.
#pragma once

#include <string>

namespace pembrix {

class StringCatalog {
 public:
  virtual ~StringCatalog() = default;
  // The text for `key`; a key missing from the catalog answers `fallback`.
  virtual std::string text(const std::string& key, const std::string& fallback) const = 0;
};

}  // namespace pembrix
