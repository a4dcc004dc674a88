// SPDX-License-Identifier: GPL-2.0-or-later
// The one place that builds clamdscan's argument vectors: the leading arguments of a start of
// watching, then a batch's list file or one file that no list can hold.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pembrix {

class ClientArguments {
 public:
  // The client's settings of a start of watching.
  struct Settings {
    bool multiscan = false;
    // The configuration of the daemon found or started.
    std::optional<std::string> configFile;
    // A local socket: the client opens each file with the user's rights.
    bool fdpass = false;
    // A clamd elsewhere: the client sends each file's contents.
    bool stream = false;
  };
  // In this order: "--multiscan", "--config-file=…", "--fdpass" or "--stream", "--stdout".
  static std::vector<std::string> leading(const Settings& settings);
  // A batch's full argument vector: the leading arguments, then "--file-list=" and the list.
  static std::vector<std::string> forList(const std::vector<std::string>& leading, const std::string& listFile);
  // One file that no list can hold (its name has a line feed): the leading arguments, then its
  // absolute path, which never reads as an option.
  static std::vector<std::string> forOneFile(const std::vector<std::string>& leading, const std::string& absolutePath);
};

}  // namespace pembrix
