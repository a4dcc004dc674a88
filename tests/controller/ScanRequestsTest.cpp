// SPDX-License-Identifier: GPL-2.0-or-later
// Which batch answers a file asked for: only one that took it after it was asked. A batch that
// held the same path before, and ends on another worker while the new one scans it, is no
// answer: the request waits for the line of the batch that is scanning it for the asker.
#include "controller/ScanRequests.h"

#include "platform/Mounts.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace pembrix::test {
namespace {

class Host final : public ScanRequestsHost {
 public:
  Log& log() override { return log_; }
  void queueReadyNow(const std::vector<std::string>& paths) override {
    MutexLock lock(mutex_);
    queued_.insert(paths.begin(), paths.end());
  }
  std::shared_ptr<const ExclusionPatterns> exclusions() override { return nullptr; }
  std::string quarantineFolder() override { return ""; }
  std::unique_ptr<TrashTest> makeTrashTest() override { return ::pembrix::makeTrashTest(); }
  bool queued(const std::string& path) {
    MutexLock lock(mutex_);
    return queued_.count(path) > 0;
  }

 private:
  FakeLog log_;
  Mutex mutex_;
  std::set<std::string> queued_ PEMBRIX_GUARDED_BY(mutex_);
};

class Observer final : public ScanRequestObserver {
 public:
  void scanResult(std::uint32_t, const std::string& path, const std::string& line) override {
    MutexLock lock(mutex_);
    results_.push_back(path + " -> " + line);
  }
  void scanProgress(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void scanEnded(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override { ended_.store(true); }
  std::vector<std::string> results() {
    MutexLock lock(mutex_);
    return results_;
  }
  bool ended() const { return ended_.load(); }

 private:
  Mutex mutex_;
  std::vector<std::string> results_ PEMBRIX_GUARDED_BY(mutex_);
  std::atomic<bool> ended_{false};
};

TEST(ScanRequestsTest, OnlyABatchThatTookThePathAfterItWasAskedForGivesItsResult) {
  TempDir temp;
  const std::string file = temp.write("asked.txt", "content\n");
  Host host;
  ScanRequests requests(host);
  auto observer = std::make_shared<Observer>();

  // The earlier worker took the file before anyone asked for it, and ends its batch later.
  std::promise<void> earlierTook, asked, earlierEnded;
  std::thread earlier([&, askedFuture = asked.get_future()]() mutable {
    requests.taken({file});
    earlierTook.set_value();
    askedFuture.wait();
    requests.answered({file});  // wrote no line for it: the file changed while it scanned it
    earlierEnded.set_value();
  });
  earlierTook.get_future().wait();
  requests.scanPaths({file}, observer);
  ASSERT_TRUE(waitFor([&] { return host.queued(file); }, 20));
  // The other worker takes it for the asker; then the earlier batch ends.
  std::promise<void> takenForTheAsker, lineWanted;
  std::thread scanning([&, wanted = lineWanted.get_future()]() mutable {
    requests.taken({file});
    takenForTheAsker.set_value();
    wanted.wait();
    requests.fileAnswered(file, FileVerdict::clean, "2027-01-03 10:00:00 " + file + ": OK");
    requests.answered({file});
  });
  takenForTheAsker.get_future().wait();
  asked.set_value();
  earlierEnded.get_future().wait();
  earlier.join();
  EXPECT_FALSE(observer->ended()) << "the earlier batch's end answered the request: "
                                  << ::testing::PrintToString(observer->results());
  EXPECT_TRUE(observer->results().empty());

  lineWanted.set_value();
  scanning.join();
  EXPECT_TRUE(waitFor([&] { return observer->ended(); }, 20));
  EXPECT_EQ(observer->results(), std::vector<std::string>{file + " -> 2027-01-03 10:00:00 " + file + ": OK"});
}

}  // namespace
}  // namespace pembrix::test
