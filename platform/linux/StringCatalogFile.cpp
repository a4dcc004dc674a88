// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/StringCatalogFile.h"

#include "platform/Files.h"

#include <sstream>

namespace pembrix {
namespace {

// The text between the first and the last double quote, with C escapes resolved.
std::string quoted(const std::string& line) {
  auto first = line.find('"');
  auto last = line.rfind('"');
  // A lone quote makes both searches return the same position, so it gives an empty string too.
  if (first == std::string::npos || last <= first) return {};
  std::string out;
  for (size_t i = first + 1; i < last; ++i) {
    if (line[i] == '\\' && i + 1 < last) {
      char c = line[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

StringCatalogFile::StringCatalogFile(const std::string& path) {
  auto content = readFile(path);
  if (!content) return;
  std::istringstream in(*content);
  std::string line, id, str;
  enum { none, inId, inStr } state = none;
  auto flush = [&] {
    // Drops an entry whose id is empty, such as the gettext header; a repeated id keeps its last
    // text.
    if (!id.empty()) texts_[id] = str;
    id.clear();
    str.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("msgid ", 0) == 0) {
      flush();
      id = quoted(line);
      state = inId;
    } else if (line.rfind("msgstr ", 0) == 0) {
      str = quoted(line);
      state = inStr;
    } else if (!line.empty() && line[0] == '"') {
      (state == inId ? id : str) += quoted(line);
    }
  }
  // Entries are stored when the next msgid arrives, and none follows the last one.
  flush();
}

std::string StringCatalogFile::text(const std::string& key, const std::string& fallback) const {
  auto it = texts_.find(key);
  // An entry left untranslated (msgstr "") counts as missing.
  return it == texts_.end() || it->second.empty() ? fallback : it->second;
}

}  // namespace pembrix
