// SPDX-License-Identifier: GPL-2.0-or-later
// The scan client's output, handled whole and in random chunks: the scan log, the dialogs, the
// notifications and what the run tells the worker must not depend on where the pipe cut it.
#include "scanner/ScanOutput.h"

#include "tests/scanner/ScannerTestSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace pembrix;
using namespace pembrix::test;

struct Outcome {
  std::vector<std::string> log, printed, dialogs;
  std::vector<std::pair<int, std::string>> notifications;
  std::set<std::string> answered;
  bool lostDaemon = false, connectionTrouble = false;
  std::string moveSetupFailure;
  int restarts = 0;
  bool operator==(const Outcome&) const = default;
};

// The paths a run could have been handed: what stands before ": " or after "file " on a line.
ListedPaths listedIn(std::string_view output) {
  ListedPaths listed;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t lf = output.find('\n', start);
    if (lf == std::string_view::npos) lf = output.size();
    std::string_view line = output.substr(start, lf - start);
    if (auto at = line.find(": "); at != std::string_view::npos) listed.emplace(line.substr(0, at), std::nullopt);
    if (auto at = line.rfind("file "); at != std::string_view::npos) listed.emplace(line.substr(at + 5), std::nullopt);
    start = lf + 1;
  }
  return listed;
}

// The listed paths in the order the output names them, as a streaming client takes them.
std::vector<std::string> orderIn(std::string_view output, const ListedPaths& listed) {
  std::vector<std::string> order;
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t lf = output.find('\n', start);
    if (lf == std::string_view::npos) lf = output.size();
    std::string_view line = output.substr(start, lf - start);
    if (auto at = line.find(": "); at != std::string_view::npos) {
      std::string path(line.substr(0, at));
      if (listed.count(path) && seen.insert(path).second) order.push_back(path);
    }
    start = lf + 1;
  }
  return order;
}

// `stream`: as for a clamd elsewhere, files streamed in list order with a StreamMaxLength of one
// byte, so that any existing file named OK is over it.
Outcome handle(std::string_view output, const std::vector<std::size_t>& cuts, const std::string& mode,
               const ListedPaths* listed, bool stream = false) {
  TestScanHost host;
  BatchSettings settings;
  settings.action = actionOf(mode);
  // The lines name real paths of this machine, and the handler moves what they report infected:
  // under /proc no destination folder can be made, so every move fails before anything is moved.
  settings.quarantineFolder = "/proc/self/pembrix-fuzz/Quarantine";
  auto parameters = std::make_shared<ScanParameters>(*withTrash("/proc/self/pembrix-fuzz/Trash/files"));
  parameters->streamMaxLength = stream ? 1 : 0;
  settings.parameters = parameters;
  Outcome outcome;
  {
    ScanOutputHandler handler(host, settings, listed, [&] { return ++outcome.restarts == 1; });
    if (stream && listed) handler.setListOrder(orderIn(output, *listed));
    if (auto at = output.find(": "); at != std::string_view::npos && at % 3 == 0)
      handler.setAlias(std::string(output.substr(0, at)), "/raw\nname");
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
      handler.dealWithOutput(output.substr(start, cut - start));
      start = cut;
    }
    handler.dealWithOutput(output.substr(start));
    handler.endOfOutput();
    const ClientRunResult& result = handler.result();
    outcome.answered.insert(result.answered.begin(), result.answered.end());
    outcome.lostDaemon = result.lostDaemon;
    outcome.connectionTrouble = result.connectionTrouble;
    outcome.moveSetupFailure = result.moveSetupFailure;
  }
  // Each text printed is one stamped line; the stamp is left out, since the second may turn.
  for (const auto& text : host.fakes.log.printed()) {
    if (text.size() < 21 || text[19] != ' ' || text.find('\n') != text.size() - 1) std::abort();
    outcome.printed.push_back(text.substr(20));
  }
  outcome.log = host.fakes.log.lines();
  for (const auto& shown : host.fakes.dialogs.shown) outcome.dialogs.push_back(shown.dialogName + "|" + shown.message);
  outcome.notifications = host.notifications();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  static const char* const kModes[] = {"", "Q", "T"};
  std::string mode = kModes[provider.ConsumeIntegralInRange<int>(0, 2)];
  std::uint32_t seed = provider.ConsumeIntegral<std::uint32_t>();
  bool withList = provider.ConsumeBool();
  std::string output = provider.ConsumeRemainingBytesAsString();

  ListedPaths listed = listedIn(output);
  const auto* list = withList ? &listed : nullptr;
  Outcome whole = handle(output, {}, mode, list);

  std::mt19937 random(seed);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; !output.empty();) {
    at += 1 + random() % (seed % 2 ? 3 : 80);
    if (at >= output.size()) break;
    cuts.push_back(at);
  }
  if (handle(output, cuts, mode, list) != whole) std::abort();
  if (handle(output, cuts, mode, list, true) != handle(output, {}, mode, list, true)) std::abort();

  // A run handed nothing of what its output names (a name with a line feed and a path in it
  // makes such lines): no line acts, whatever it says.
  const ListedPaths unrelated;
  Outcome stray = handle(output, cuts, mode, &unrelated);
  if (!stray.dialogs.empty() || !stray.notifications.empty() || !stray.answered.empty()) std::abort();
  return 0;
}
