// SPDX-License-Identifier: GPL-2.0-or-later
// A catch-up walk over 100,000 files (100 folders of 1,000 small files) in a temporary folder:
// "unchanged" finds nothing changed since the watermark (the walk after every gap costs this at
// least: one fstatat per entry), "whole" queues every file (a folder of that size arriving whole).
// The page cache is warm after the first run; the figure is the walk's own cost.
#include "platform/Files.h"
#include "platform/Log.h"
#include "tests/support/QuietLog.h"
#include "platform/Mounts.h"
#include "scanner/ExclusionPatterns.h"
#include "watcher/CatchUp.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace pembrix {
namespace {

using test::QuietLog;

class NoTrash final : public TrashTest {
 public:
  void refresh() override {}
  bool isTrashedFileAtPath(std::string_view) const override { return false; }
};

class CountingHost final : public CatchUpHost {
 public:
  explicit CountingHost(std::shared_ptr<const WatchList> list) : list_(std::move(list)) {}
  Log& log() override { return log_; }
  std::shared_ptr<const WatchList> watchList() override { return list_; }
  std::shared_ptr<const ExclusionPatterns> exclusions() override { return list_->exclusions; }
  void queuePath(const std::string&) override { ++queued; }
  void tellChangesMissed() override {}
  void checkingFolders(bool, std::size_t) override {}
  std::unique_ptr<TrashTest> makeTrashTest() override { return std::make_unique<NoTrash>(); }
  std::size_t queued = 0;

 private:
  QuietLog log_;
  std::shared_ptr<const WatchList> list_;
};

constexpr int kFolders = 100, kFilesPerFolder = 1000;

// The tree, made once for the run and removed at its end.
struct Tree {
  Tree() {
    char pattern[] = "/tmp/pembrix-walk-bench-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    root = pattern;
    for (int f = 0; f < kFolders; ++f) {
      std::string folder = root + "/folder" + std::to_string(f);
      createDirectory(folder, 0755);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        int fd = ::open((folder + "/file" + std::to_string(i) + ".txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, "x\n", 2) != 2) throw std::runtime_error("cannot write the tree");
        ::close(fd);
      }
    }
  }
  ~Tree() { std::filesystem::remove_all(root); }
  std::string root;
};

Tree& tree() {
  static Tree made;
  return made;
}

void walk(benchmark::State& state, bool whole) {
  auto list = std::make_shared<WatchList>();
  list->watchedFolderList = {tree().root};
  list->checkSubDirs[tree().root] = true;
  QuietLog log;
  list->exclusions = std::make_shared<ExclusionPatterns>(ExclusionPatterns::compile({}, log, "bench"));
  CountingHost host(list);
  for (auto _ : state) {
    // A fresh catch-up each time, so a whole walk does not skip what the last one queued.
    CatchUp catchUp(host, CatchUpOptions{});
    std::size_t queued = catchUp.walkNow({tree().root}, whole ? 0 : std::numeric_limits<std::int64_t>::max(), whole);
    benchmark::DoNotOptimize(queued);
  }
  state.counters["files"] = kFolders * kFilesPerFolder;
  state.counters["per_file"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFolders * kFilesPerFolder,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WalkOf100kFilesUnchanged(benchmark::State& state) { walk(state, false); }
void BM_WalkOf100kFilesWhole(benchmark::State& state) { walk(state, true); }

BENCHMARK(BM_WalkOf100kFilesUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkOf100kFilesWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pembrix

BENCHMARK_MAIN();
