// SPDX-License-Identifier: GPL-2.0-or-later
// What one dispatcher cycle costs as the queue grows. Real files in a temporary folder; the
// one-second wait does nothing, so only the queue's own work and its file-system queries count.
// The cost per waiting path ("per_path") must stay flat from 100 to 100,000 paths.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "tests/support/QuietLog.h"
#include "queue/Dispatcher.h"

namespace pembrix {
namespace {

using test::QuietLog;

// Sleeps for nothing, but its time passes by the durations slept, as the queue expects.
class HookSleeper final : public Sleeper {
 public:
  void sleepFor(std::chrono::milliseconds duration) override {
    if (onSleep) onSleep();
    elapsed_ += duration;
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now() + elapsed_; }
  std::function<void()> onSleep;

 private:
  std::chrono::milliseconds elapsed_{0};
};

// One folder of small files for the whole run, made once for the largest size asked for.
class BenchFiles {
 public:
  static BenchFiles& instance() {
    static BenchFiles files;
    return files;
  }
  const std::vector<std::string>& paths(size_t count) {
    while (paths_.size() < count) {
      std::string path = dir_ + "/file-" + std::to_string(paths_.size());
      std::ofstream(path, std::ios::binary) << "content";
      paths_.push_back(path);
    }
    return paths_;
  }
  ~BenchFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  BenchFiles() {
    std::string base = std::filesystem::temp_directory_path().string() + "/pembrix-bench-XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = name.data();
  }
  std::string dir_;
  std::vector<std::string> paths_;
};

void reportPerPath(benchmark::State& state, size_t count) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.counters["per_path"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// N new paths of files that do not change: entered, measured twice, moved to the ready set.
void BM_CycleWithNewPaths(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const auto& all = BenchFiles::instance().paths(count);
  std::vector<std::string> paths(all.begin(), all.begin() + static_cast<long>(count));
  QuietLog log;
  HookSleeper sleeper;
  Dispatcher dispatcher(log, sleeper);
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& path : paths) dispatcher.addStringToItemList(path);
    state.ResumeTiming();

    dispatcher.runOneCycle();

    state.PauseTiming();
    if (dispatcher.scannableCount() != static_cast<int>(count)) state.SkipWithError("not ready");
    std::vector<std::string> batch;
    while (dispatcher.scannableCount() > 0) dispatcher.copyFromDispatchToScanner(batch);
    state.ResumeTiming();
  }
  reportPerPath(state, count);
}

// N paths that are still being written: every measurement finds a new size, so they stay in the
// settling collection through the whole cycle (the files are grown with the clock stopped).
void BM_CycleWithPathsStillSettling(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const auto& all = BenchFiles::instance().paths(count);
  std::vector<std::string> paths(all.begin(), all.begin() + static_cast<long>(count));
  QuietLog log;
  HookSleeper sleeper;
  Dispatcher dispatcher(log, sleeper);
  off_t size = 100;
  auto growAll = [&] {
    ++size;
    for (const auto& path : paths) {
      if (truncate(path.c_str(), size) != 0) state.SkipWithError("truncate failed");
    }
  };
  sleeper.onSleep = [&] {
    state.PauseTiming();
    growAll();
    state.ResumeTiming();
  };
  for (const auto& path : paths) dispatcher.addStringToItemList(path);
  for (auto _ : state) {
    state.PauseTiming();
    growAll();
    state.ResumeTiming();

    dispatcher.runOneCycle();
  }
  if (dispatcher.lengthOfBothItemLists() != static_cast<int>(count)) {
    state.SkipWithError("paths left the settling collection");
  }
  for (const auto& path : paths) truncate(path.c_str(), 7);
  reportPerPath(state, count);
}

// The queue's own work without the file system: a measurer that answers from memory, with a
// new size at every pass when `growing` (the paths then stay settling).
class MemoryMeasurer final : public PathMeasurer {
 public:
  explicit MemoryMeasurer(bool growing) : growing_(growing) {}
  FileInfo measure(const OpenFolder*, const char*, const std::string&) override {
    return FileInfo{true, false, growing_ ? static_cast<std::int64_t>(++calls_) : 7};
  }
  bool isVolumeRoot(const std::string&) override { return false; }

 private:
  bool growing_;
  std::atomic<std::uint64_t> calls_{0};  // measured from several threads in a big pass
};

void BM_CycleQueueWorkOnly(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const bool growing = state.range(1) != 0;
  const auto& all = BenchFiles::instance().paths(count);
  std::vector<std::string> paths(all.begin(), all.begin() + static_cast<long>(count));
  QuietLog log;
  HookSleeper sleeper;
  MemoryMeasurer measurer(growing);
  Dispatcher dispatcher(log, sleeper, measurer);
  if (growing) {
    for (const auto& path : paths) dispatcher.addStringToItemList(path);
  }
  for (auto _ : state) {
    if (!growing) {
      state.PauseTiming();
      for (const auto& path : paths) dispatcher.addStringToItemList(path);
      state.ResumeTiming();
    }
    dispatcher.runOneCycle();
    if (!growing) {
      state.PauseTiming();
      std::vector<std::string> batch;
      while (dispatcher.scannableCount() > 0) dispatcher.copyFromDispatchToScanner(batch);
      if (batch.size() != count) state.SkipWithError("not ready");
      state.ResumeTiming();
    }
  }
  if (growing && dispatcher.lengthOfBothItemLists() != static_cast<int>(count)) {
    state.SkipWithError("paths left the settling collection");
  }
  reportPerPath(state, count);
}

// The producer's side: one path appended and the dispatcher signalled.
void BM_AddStringToItemList(benchmark::State& state) {
  QuietLog log;
  HookSleeper sleeper;
  Dispatcher dispatcher(log, sleeper);
  const std::string path = "/home/someone/Downloads/some-file.zip";
  size_t added = 0;
  for (auto _ : state) {
    dispatcher.addStringToItemList(path);
    if (++added == 100000) {
      state.PauseTiming();
      dispatcher.copyItemsToMyItemListFromItemList();
      dispatcher.abortScans();
      added = 0;
      state.ResumeTiming();
    }
  }
}

BENCHMARK(BM_CycleWithNewPaths)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleWithPathsStillSettling)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleQueueWorkOnly)
    ->ArgNames({"paths", "settling"})
    ->ArgsProduct({{100, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddStringToItemList);

}  // namespace
}  // namespace pembrix

BENCHMARK_MAIN();
