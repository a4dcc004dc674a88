// SPDX-License-Identifier: GPL-2.0-or-later
#include "scanner/ClientArguments.h"

namespace pembrix {

std::vector<std::string> ClientArguments::leading(const Settings& settings) {
  std::vector<std::string> arguments;
  if (settings.multiscan) arguments.push_back("--multiscan");
  if (settings.configFile) arguments.push_back("--config-file=" + *settings.configFile);
  if (settings.stream) {
    arguments.push_back("--stream");
  } else if (settings.fdpass) {
    arguments.push_back("--fdpass");
  }
  arguments.push_back("--stdout");
  return arguments;
}

std::vector<std::string> ClientArguments::forList(const std::vector<std::string>& leading,
                                                  const std::string& listFile) {
  std::vector<std::string> arguments = leading;
  arguments.push_back("--file-list=" + listFile);
  return arguments;
}

std::vector<std::string> ClientArguments::forOneFile(const std::vector<std::string>& leading,
                                                     const std::string& absolutePath) {
  std::vector<std::string> arguments = leading;
  arguments.push_back(absolutePath);
  return arguments;
}

}  // namespace pembrix
