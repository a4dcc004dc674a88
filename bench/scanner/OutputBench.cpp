// SPDX-License-Identifier: GPL-2.0-or-later
// dealWithOutput's lines per second: a client's output for 10,000 files (a few infected) in
// pipe-sized chunks, into a scan log that only counts.
#include "scanner/ScanOutput.h"

#include "tests/scanner/ScannerTestSupport.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <unordered_set>

namespace {

using namespace pembrix;
using namespace pembrix::test;

class CountingLog final : public Log {
 public:
  void log(const std::string&) override {}
  void printOut(const std::string&) override { printed.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<size_t> printed{0};
};

void BM_DealWithOutput(benchmark::State& state) {
  TestScanHost host;
  CountingLog log;
  Platform& f = host.fakes.platform;
  Platform platform{log,         f.sleeper,     f.processes,     f.ui,        f.panels, f.bus,        f.app,
                    f.strings,   f.prefs,       f.notifications, f.workspace, f.mounts, f.authorizer, f.dialogs,
                    f.scripting, f.processList, f.firstStart};
  host.platformOverride = &platform;
  std::string output;
  ListedPaths listed;
  for (int i = 0; i < 10000; ++i) {
    std::string path = "/home/user/Downloads/folder/file" + std::to_string(i) + ".txt";
    listed.emplace(path, std::nullopt);
    output += path + (i % 1000 == 7 ? ": PembrixTest.Sig.UNOFFICIAL FOUND\n" : ": OK\n");
  }
  BatchSettings settings;
  settings.action = InfectedAction::report;
  for (auto _ : state) {
    ScanOutputHandler handler(host, settings, &listed, nullptr);
    for (size_t at = 0; at < output.size(); at += 65536) {
      handler.dealWithOutput(std::string_view(output).substr(at, 65536));
    }
    handler.endOfOutput();
    benchmark::DoNotOptimize(handler.result().answered.size());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_DealWithOutput)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
