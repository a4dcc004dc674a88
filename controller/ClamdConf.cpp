// SPDX-License-Identifier: GPL-2.0-or-later
#include "controller/ClamdConf.h"

#include "platform/Files.h"

#include <cctype>
#include <limits>
#include <strings.h>

namespace pembrix {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// An empty range is false, which is how the parsers turn down "" and a lone "M".
bool allDigits(const std::string& text, size_t begin, size_t end) {
  if (begin >= end) return false;
  for (size_t i = begin; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// clamd keeps sizes in a signed 64-bit number and saturates there.
constexpr std::uint64_t kSizeCeiling = std::numeric_limits<std::int64_t>::max();

enum class Kind { size, number, boolean };
struct KnownKey {
  const char* key;
  Kind kind;
};
// The keys this class reads, checked the way clamd checks them.
constexpr KnownKey kKnownKeys[] = {
    {"TCPSocket", Kind::number},        {"MaxFileSize", Kind::size}, {"MaxScanSize", Kind::size},
    {"StreamMaxLength", Kind::size},    {"MaxFiles", Kind::number},  {"MaxRecursion", Kind::number},
    {"AlertExceedsMax", Kind::boolean},
};

}  // namespace

// Decimal digits only, with no sign, blank or unit. Unlike parseSize(), it reads "010" as 10 and
// gives nullopt for a number above the ceiling instead of saturating.
std::optional<std::uint64_t> ClamdConf::parseNumber(const std::string& value) {
  if (!allDigits(value, 0, value.size())) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    unsigned digit = static_cast<unsigned>(c - '0');
    // Asks whether number * 10 + digit would pass the ceiling without computing it, so the sum
    // itself cannot overflow.
    if (number > (kSizeCeiling - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

std::optional<std::uint64_t> ClamdConf::parseSize(const std::string& value) {
  size_t end = value.size();
  std::uint64_t unit = 1;
  if (end > 0) {
    switch (value[end - 1]) {
      case 'k':
      case 'K':
        unit = 1ull << 10;
        --end;
        break;
      case 'm':
      case 'M':
        unit = 1ull << 20;
        --end;
        break;
      case 'g':
      case 'G':
        unit = 1ull << 30;
        --end;
        break;
      default: break;
    }
  }
  if (!allDigits(value, 0, end)) return std::nullopt;
  // A leading 0 makes an octal number, as strtol with base 0 reads it.
  const unsigned base = (end > 1 && value[0] == '0') ? 8 : 10;
  std::uint64_t number = 0;
  for (size_t i = 0; i < end; ++i) {
    unsigned digit = static_cast<unsigned>(value[i] - '0');
    if (digit >= base) return std::nullopt;
    number = number > (kSizeCeiling - digit) / base ? kSizeCeiling : number * base + digit;
  }
  return number > kSizeCeiling / unit ? kSizeCeiling : number * unit;
}

// The words match in any case. nullopt means neither true nor false, so callers must test for a
// value before reading it.
std::optional<bool> ClamdConf::parseBool(const std::string& value) {
  if (value == "1" || strcasecmp(value.c_str(), "yes") == 0 || strcasecmp(value.c_str(), "true") == 0) return true;
  if (value == "0" || strcasecmp(value.c_str(), "no") == 0 || strcasecmp(value.c_str(), "false") == 0) return false;
  return std::nullopt;
}

ClamdConf ClamdConf::parse(const std::string& text) {
  ClamdConf conf;
  // Keeps the first error only; later ones do not replace it.
  auto fail = [&conf](size_t line, const std::string& why) {
    if (!conf.error_) conf.error_ = "line " + std::to_string(line) + ": " + why;
  };
  size_t lineNumber = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Steps past the line feed. For a last line without one this lands beyond the text and ends
    // the loop.
    start = end + 1;
    ++lineNumber;

    size_t keyBegin = 0;
    while (keyBegin < line.size() && isBlank(line[keyBegin])) ++keyBegin;
    // Skips lines with at most one character after the leading blanks; the size test comes first,
    // so the "#" test never reads past the line.
    if (line.size() - keyBegin <= 1 || line[keyBegin] == '#') continue;
    if (line.compare(keyBegin, 7, "Example") == 0) {
      fail(lineNumber, "the example file was not edited (\"Example\")");
      continue;
    }
    size_t keyEnd = keyBegin;
    while (keyEnd < line.size() && !isBlank(line[keyEnd])) ++keyEnd;
    std::string key = line.substr(keyBegin, keyEnd - keyBegin);
    size_t valueBegin = keyEnd;
    while (valueBegin < line.size() && isBlank(line[valueBegin])) ++valueBegin;
    // Only the blanks at the end are cut, so a value may hold blanks inside: "/a b" stays whole.
    size_t valueEnd = line.size();
    while (valueEnd > valueBegin && isBlank(line[valueEnd - 1])) --valueEnd;
    if (valueBegin == valueEnd) {
      fail(lineNumber, "missing argument for " + key);
      continue;
    }
    std::string value = line.substr(valueBegin, valueEnd - valueBegin);
    if (value[0] == '"') {
      // Searches from the right, so the value runs to the last quote and what follows it is
      // dropped. Position 0 means the opening quote is the only one.
      size_t closing = value.rfind('"');
      if (closing == 0) {
        fail(lineNumber, "missing closing quote for " + key);
        continue;
      }
      value = value.substr(1, closing - 1);
      if (value.empty()) {
        fail(lineNumber, "empty argument for " + key);
        continue;
      }
    }
    for (const auto& known : kKnownKeys) {
      if (key != known.key) continue;
      bool fits = known.kind == Kind::size     ? parseSize(value).has_value()
                  : known.kind == Kind::number ? parseNumber(value).has_value()
                                               : parseBool(value).has_value();
      // Notes the error without leaving the line: the entry is still stored below.
      if (!fits) fail(lineNumber, "incorrect argument format for " + key + ": " + value);
    }
    conf.entries_.push_back({std::move(key), std::move(value)});
  }
  return conf;
}

// nullopt means the file could not be read; a file that was read but has a faulty line gives a
// ClamdConf with its error set.
std::optional<ClamdConf> ClamdConf::read(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  return parse(*text);
}

// The first entry with the key wins, and case matters; values() gives them all, in the file's
// order.
std::optional<std::string> ClamdConf::value(const std::string& key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return entry.value;
  }
  return std::nullopt;
}

std::vector<std::string> ClamdConf::values(const std::string& key) const {
  std::vector<std::string> found;
  for (const auto& entry : entries_) {
    if (entry.key == key) found.push_back(entry.value);
  }
  return found;
}

// nullopt stands both for no TCPSocket line and for one that is not a number.
std::optional<long> ClamdConf::tcpSocket() const {
  auto text = value("TCPSocket");
  if (!text) return std::nullopt;
  auto port = parseNumber(*text);
  if (!port || *port > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) return std::nullopt;
  return static_cast<long>(*port);
}

// Starts from the defaults of Limits and replaces a field only when its key is present and its
// value parses. A 0 in the file parses, so it replaces the default as it stands.
ClamdConf::Limits ClamdConf::limits() const {
  Limits limits;
  auto size = [this](const char* key, std::uint64_t& field) {
    if (auto text = value(key)) {
      if (auto parsed = parseSize(*text)) field = *parsed;
    }
  };
  auto number = [this](const char* key, std::uint64_t& field) {
    if (auto text = value(key)) {
      if (auto parsed = parseNumber(*text)) field = *parsed;
    }
  };
  size("MaxFileSize", limits.maxFileSize);
  size("MaxScanSize", limits.maxScanSize);
  size("StreamMaxLength", limits.streamMaxLength);
  number("MaxFiles", limits.maxFiles);
  number("MaxRecursion", limits.maxRecursion);
  if (auto text = value("AlertExceedsMax")) {
    if (auto parsed = parseBool(*text)) limits.alertExceedsMax = *parsed;
  }
  return limits;
}

}  // namespace pembrix
