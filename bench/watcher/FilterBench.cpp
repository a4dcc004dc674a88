// SPDX-License-Identifier: GPL-2.0-or-later
// The event filter's throughput: 1,000,000 logger lines, fed in pipe-sized chunks, against 20
// watched folders (half with subfolders). Target: at least 10 million lines per second.
#include "watcher/EventFilter.h"

#include "platform/Mounts.h"
#include "queue/Dispatcher.h"
#include "platform/Clock.h"
#include "platform/Log.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace pembrix {
namespace {

constexpr int kPaths = 1'000'000;
constexpr size_t kChunk = 65536;  // what one read of the pipe hands over

// Only counts, so the figures of the benchmarks that use it show the filter's work and next to
// nothing of the sink's.
class Count final : public PathSink {
 public:
  void take(const std::string&) override { ++taken; }
  long taken = 0;
};

std::shared_ptr<const WatchList> twentyFolders() {
  auto list = std::make_shared<WatchList>();
  const char* names[] = {"Downloads", "Documents", "Desktop", "Music",   "Pictures", "Videos", "Public",
                         "Templates", "src",       "mail",    "inbox",   "shared",   "work",   "projects",
                         "tmp",       "notes",     "photos",  "archive", "incoming", "drop"};
  int i = 0;
  for (const char* name : names) {
    std::string folder = std::string("/home/ann/") + name;
    list->watchedFolderList.push_back(folder);
    list->checkSubDirs[folder] = (i++ % 2) == 0;
  }
  list->quarantineDir = "/home/ann/Quarantine";
  return list;
}

// What a desktop's logger says: mostly caches and system files, some in the watched folders.
std::vector<std::string> loggerOutputChunks() {
  std::mt19937 random(42);
  const char* outside[] = {"/home/ann/.cache/mozilla/firefox/cache2/entries/",
                           "/var/log/journal/",
                           "/home/ann/.local/share/Trash/files/",
                           "/usr/lib/x86_64-linux-gnu/",
                           "/home/ann/.config/pulse/",
                           "/tmp/"};
  auto list = twentyFolders();
  std::string output;
  for (int i = 0; i < kPaths; ++i) {
    std::string name = "file-" + std::to_string(random()) + ".bin";
    unsigned pick = random() % 10;
    if (pick < 3) {
      const std::string& folder = list->watchedFolderList[random() % list->watchedFolderList.size()];
      output += folder + (pick == 0 ? "/sub/dir/" : "/") + name;
    } else {
      output += outside[random() % 6] + name;
    }
    output += '\n';
  }
  std::vector<std::string> chunks;
  for (size_t at = 0; at < output.size(); at += kChunk) chunks.push_back(output.substr(at, kChunk));
  return chunks;
}

void BM_FilterLinesPerSecond(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count: the million lines are built once, and outside the timed loop.
  static const std::vector<std::string> chunks = loggerOutputChunks();
  auto list = twentyFolders();
  auto trash = makeTrashTest();
  long taken = 0;
  for (auto _ : state) {
    EventFilter filter(*trash);
    Count sink;
    for (const auto& chunk : chunks) filter.taskDataAvailable(chunk, list, sink);
    filter.endOfOutput(list, sink);
    // Overwritten, not summed: the counter shows what the last pass took, and each pass gets the
    // same input.
    taken = sink.taken;
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(state.iterations() * kPaths);
  state.counters["taken"] = static_cast<double>(taken);
}
BENCHMARK(BM_FilterLinesPerSecond)->Unit(benchmark::kMillisecond);

// The same with "/" watched with subfolders: every line reaches the Trash test.
void BM_FilterRootWatched(benchmark::State& state) {
  static const std::vector<std::string> chunks = loggerOutputChunks();
  auto list = std::make_shared<WatchList>();
  list->watchedFolderList = {"/"};
  list->checkSubDirs["/"] = true;
  auto trash = makeTrashTest();
  for (auto _ : state) {
    EventFilter filter(*trash);
    Count sink;
    for (const auto& chunk : chunks) filter.taskDataAvailable(chunk, list, sink);
    benchmark::DoNotOptimize(sink.taken);
  }
  state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_FilterRootWatched)->Unit(benchmark::kMillisecond);

// Into the real scan queue, whose lock each taken path passes.
class Queue final : public PathSink {
 public:
  Queue() : dispatcher(processLog(), realSleeper()) {}
  void take(const std::string& path) override { dispatcher.addStringToItemList(path); }
  Dispatcher dispatcher;
};

// Each pass gets a new queue, so paths of earlier passes do not pile up in it. Making and
// destroying the queue stays out of the timing; making the filter is in it.
void BM_FilterIntoTheQueue(benchmark::State& state) {
  static const std::vector<std::string> chunks = loggerOutputChunks();
  auto list = twentyFolders();
  auto trash = makeTrashTest();
  for (auto _ : state) {
    state.PauseTiming();
    auto queue = std::make_unique<Queue>();
    state.ResumeTiming();
    EventFilter filter(*trash);
    for (const auto& chunk : chunks) filter.taskDataAvailable(chunk, list, *queue);
    state.PauseTiming();
    // Destroyed by hand while the clock is stopped; left to the end of the scope, it would be
    // timed.
    queue.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_FilterIntoTheQueue)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pembrix

BENCHMARK_MAIN();
