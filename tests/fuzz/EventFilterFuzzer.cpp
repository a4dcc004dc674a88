// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's event filter over gfslogger's output as the pipe could cut it. The paths it hands
// to the queue do not depend on the chunking: they are those of the output's lines, decoded,
// that the watch list takes, in order. None lies outside the watched folders.
#include "gfslogger/LineCodec.h"
#include "platform/Mounts.h"
#include "watcher/EventFilter.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace pembrix;

// The real Trash rule on a fixed mount table, for the user 1000.
class TableTrash final : public TrashTest {
 public:
  void refresh() override {}
  bool isTrashedFileAtPath(std::string_view path) const override {
    return isPathInTrash(path, "/home/ann/.local/share/Trash", mounts_, "1000");
  }

 private:
  std::vector<std::string> mounts_{"/", "/home", "/media/ann/STICK", "/media/ann/A B"};
};

class Collect final : public PathSink {
 public:
  void take(const std::string& path) override { paths.push_back(path); }
  std::vector<std::string> paths;
};

const std::shared_ptr<const WatchList>& watchList() {
  static const std::shared_ptr<const WatchList> list = [] {
    auto made = std::make_shared<WatchList>();
    for (auto [folder, subdirs] :
         {std::pair{"/home/ann/Downloads", true}, {"/home/ann", false}, {"/media/ann/STICK", true}, {"/tmp/", false}}) {
      made->watchedFolderList.push_back(folder);
      made->checkSubDirs[folder] = subdirs;
    }
    made->quarantineDir = "/home/ann/Downloads/Quarantine";
    return std::shared_ptr<const WatchList>(made);
  }();
  return list;
}

std::vector<std::string> filterInChunks(std::string_view output, const std::vector<std::size_t>& cuts) {
  TableTrash trash;
  EventFilter filter(trash);
  Collect sink;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    filter.taskDataAvailable(output.substr(start, cut - start), watchList(), sink);
    start = cut;
  }
  filter.taskDataAvailable(output.substr(start), watchList(), sink);
  filter.endOfOutput(watchList(), sink);
  return sink.paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::uint32_t seed = provider.ConsumeIntegral<std::uint32_t>();
  std::string output = provider.ConsumeRemainingBytesAsString();

  // The reference: one line per chunk, each giving at most its own decoded path.
  TableTrash trash;
  EventFilter reference(trash);
  Collect expected;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t lf = output.find('\n', start);
    bool last = lf == std::string::npos;
    if (last) lf = output.size();
    std::string line = output.substr(start, lf - start);
    std::size_t before = expected.paths.size();
    if (last) {
      reference.taskDataAvailable(line, watchList(), expected);
      reference.endOfOutput(watchList(), expected);
    } else {
      reference.taskDataAvailable(line + "\n", watchList(), expected);
    }
    if (expected.paths.size() > before + 1) std::abort();
    if (expected.paths.size() == before + 1 && decodeLoggerLine(line) != expected.paths.back()) std::abort();
    start = lf + 1;
  }

  std::mt19937 random(seed);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; !output.empty();) {
    at += 1 + random() % (seed % 2 ? 4 : 64);
    if (at >= output.size()) break;
    cuts.push_back(at);
  }
  if (filterInChunks(output, {}) != expected.paths) std::abort();
  if (filterInChunks(output, cuts) != expected.paths) std::abort();

  const WatchList& list = *watchList();
  for (const auto& path : expected.paths) {
    if (pathLiesIn(path, list.quarantineDir) || path.ends_with("/..namedfork/rsrc")) std::abort();
    bool inWatched = false;
    for (const auto& folder : list.watchedFolderList) inWatched = inWatched || pathLiesIn(path, folder);
    if (!inWatched) std::abort();
  }
  return 0;
}
