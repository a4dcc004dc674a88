// SPDX-License-Identifier: GPL-2.0-or-later
#include "controller/ClamavTools.h"

namespace pembrix {
namespace {

std::string baseName(const std::string& word) {
  auto slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

}  // namespace

std::string ClamavTools::clamdIn(const std::string& folder) { return folder + "/sbin/clamd"; }
std::string ClamavTools::clamdConfIn(const std::string& folder) { return folder + "/etc/clamd.conf"; }
std::string ClamavTools::clamdscanIn(const std::string& folder) { return folder + "/bin/clamdscan"; }
std::string ClamavTools::freshclamIn(const std::string& folder) { return folder + "/bin/freshclam"; }

// Only a missing value leaves the option out; an empty string would still be passed on after "-c".
std::vector<std::string> ClamavTools::clamdArguments(const std::optional<std::string>& configFile) {
  if (!configFile) return {};
  return {"-c", *configFile};
}

std::vector<std::string> ClamavTools::freshclamArguments(const std::optional<std::string>& updateLog) {
  if (!updateLog) return {};
  return {"--log=" + *updateLog};
}

std::optional<ClamavTools::ClamdListing> ClamavTools::clamdDaemonOf(const ProcessInfo& process) {
  if (process.arguments.empty()) return std::nullopt;
  // What runs, not what the command line claims: the kernel's file, else its name for the file.
  const std::string runs = process.executable.empty() ? process.name : baseName(process.executable);
  if (runs != "clamd") return std::nullopt;

  ClamdListing listing;
  listing.pid = process.pid;
  const std::string& first = process.arguments.front();
  listing.executable = !first.empty() && first[0] == '/' ? first
                       : process.executable.empty()      ? first
                                                         : process.executable;
  static const std::string kLongOption = "--config-file";
  const auto& arguments = process.arguments;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--") break;
    if (word == "-c") {
      if (i + 1 < arguments.size()) listing.configFile = arguments[++i];
      continue;
    }
    if (word.size() > 2 && word.compare(0, 2, "-c") == 0) {
      listing.configFile = word.substr(2);
      continue;
    }
    std::string name = word.substr(0, word.find('='));
    // Unique abbreviations of the long option ("--config=") are accepted as clamd accepts them.
    if (name.size() >= 8 && kLongOption.compare(0, name.size(), name) == 0) {
      if (name.size() < word.size()) {
        listing.configFile = word.substr(name.size() + 1);
      } else if (i + 1 < arguments.size()) {
        listing.configFile = arguments[++i];
      }
    }
  }
  if (listing.configFile && listing.configFile->empty()) listing.configFile.reset();
  return listing;
}

}  // namespace pembrix
