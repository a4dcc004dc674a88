// SPDX-License-Identifier: GPL-2.0-or-later
// clamd's configuration file, read the way clamd reads it: the one reader for its socket, its
// TCP settings and its scan limits.
//
// A line is a key, one or more blanks or tabs, and a value; leading blanks are skipped, lines
// that then begin with "#" or hold one character or less are skipped, and trailing blanks and
// tabs (not a carriage return) are cut off the value. A value in double quotes loses them. Keys
// are matched exactly ("localsocket" is no LocalSocket). Of a key given twice, clamd uses the
// first; keys it takes more than once (TCPAddr) keep every occurrence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pembrix {

class ClamdConf {
 public:
  static ClamdConf parse(const std::string& text);
  // The file at `path`; none when it cannot be read.
  static std::optional<ClamdConf> read(const std::string& path);

  // Why clamd would refuse this file ("line 3: ..."), for the line structure and the values of
  // the keys this class reads; none when it would not. Keys this class does not know are not
  // checked.
  const std::optional<std::string>& error() const { return error_; }

  // The value clamd uses for `key`: its first occurrence.
  std::optional<std::string> value(const std::string& key) const;
  // Every occurrence, in order.
  std::vector<std::string> values(const std::string& key) const;

  std::optional<std::string> localSocket() const { return value("LocalSocket"); }
  // The TCP port; none when TCPSocket is unset or not a number.
  std::optional<long> tcpSocket() const;
  // The addresses clamd listens on with TCPSocket; empty means every address.
  std::vector<std::string> tcpAddrs() const { return values("TCPAddr"); }

  // The limits clamd scans with; a key that is unset (or malformed) has clamd's default.
  struct Limits {
    std::uint64_t maxFileSize = 100ull << 20;  // bytes; 0 means no limit
    std::uint64_t maxScanSize = 400ull << 20;  // bytes; 0 means no limit
    std::uint64_t streamMaxLength = 100ull << 20;
    std::uint64_t maxFiles = 10000;  // files in one archive; 0 means no limit
    std::uint64_t maxRecursion = 17;
    bool alertExceedsMax = false;  // a file over a limit is reported "Heuristics.Limits.Exceeded.…"
    bool operator==(const Limits&) const = default;
  };
  Limits limits() const;

  // clamd's size values: digits (a leading 0 reads as octal, as clamd reads it) and at most one
  // of the suffixes K, M, G (either case). None when clamd would refuse it.
  static std::optional<std::uint64_t> parseSize(const std::string& value);
  // clamd's plain numbers: digits, no suffix.
  static std::optional<std::uint64_t> parseNumber(const std::string& value);
  // yes/no, true/false (either case), 1/0.
  static std::optional<bool> parseBool(const std::string& value);

 private:
  struct Entry {
    std::string key, value;
  };
  std::vector<Entry> entries_;
  std::optional<std::string> error_;
};

}  // namespace pembrix
