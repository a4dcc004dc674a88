// SPDX-License-Identifier: GPL-2.0-or-later
// A process as /proc shows it: its command line is whatever the process wrote there, and the
// agent decides from it which daemon it may hand the user's files to. The arguments read back
// are the command line exactly, and a clamd is recognised only by what the kernel says it runs.
#include "controller/ClamavTools.h"
#include "platform/ProcessList.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  long pid = provider.ConsumeIntegralInRange<long>(1, 4194304);
  std::string executable = provider.ConsumeRandomLengthString(64);
  std::string status = provider.ConsumeRandomLengthString(1024);
  std::string cmdline = provider.ConsumeRemainingBytesAsString();

  auto info = pembrix::processInfoFromProc(pid, cmdline, status);
  if (cmdline.empty()) {
    if (info) std::abort();
    return 0;
  }
  if (!info || info->pid != pid || info->arguments.empty()) std::abort();
  std::string joined;
  for (std::size_t i = 0; i < info->arguments.size(); ++i) {
    if (i > 0) joined += '\0';
    joined += info->arguments[i];
  }
  std::string expected = cmdline.back() == '\0' ? cmdline.substr(0, cmdline.size() - 1) : cmdline;
  if (joined != expected) std::abort();
  if (info->name.find('\n') != std::string::npos) std::abort();

  info->executable = executable;
  auto listing = pembrix::ClamavTools::clamdDaemonOf(*info);
  if (listing) {
    const std::string runs = executable.empty() ? info->name : executable.substr(executable.rfind('/') + 1);
    if (runs != "clamd" || listing->pid != pid) std::abort();
    if (listing->configFile && listing->configFile->empty()) std::abort();
  }
  return 0;
}
