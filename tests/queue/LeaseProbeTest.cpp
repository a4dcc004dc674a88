// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's lease probe on real files: what it answers for each kind of writer and path, that
// it never waits on a FIFO, and that a lease broken in its window cannot end the process.
#include "platform/FileLeases.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace pembrix::test {
namespace {

struct Fd {
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

const char* nameOf(WriterCheck check) {
  switch (check) {
    case WriterCheck::noWriter: return "no writer";
    case WriterCheck::writerOpen: return "writer open";
    case WriterCheck::cannotTell: return "cannot tell";
  }
  return "?";
}

struct ProbeCase {
  const char* name;
  // Makes the thing at `path` and whatever holds it; answers what keeps it so until the probe.
  std::function<std::function<void()>(const std::string& path)> make;
  WriterCheck expected;
};

std::function<void()> nothing() {
  return [] {};
}

std::function<void()> holding(int fd) {
  auto held = std::make_shared<Fd>(fd);
  return [held] {};
}

void writeClosed(const std::string& path) {
  Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(file.fd, 0);
  ASSERT_EQ(write(file.fd, "some bytes\n", 11), 11);
}

TEST(LeaseProbe, AnswersForEveryKindOfWriterAndPath) {
  TempDir temp;
  const ProbeCase cases[] = {
      {"written and closed",
       [](const std::string& p) {
         writeClosed(p);
         return nothing();
       },
       WriterCheck::noWriter},
      {"a reader holds it open",
       [](const std::string& p) {
         writeClosed(p);
         return holding(open(p.c_str(), O_RDONLY | O_CLOEXEC));
       },
       WriterCheck::noWriter},
      {"a writer holds it open",
       [](const std::string& p) {
         writeClosed(p);
         return holding(open(p.c_str(), O_WRONLY | O_CLOEXEC));
       },
       WriterCheck::writerOpen},
      {"an appending writer holds it open",
       [](const std::string& p) {
         writeClosed(p);
         return holding(open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
       },
       WriterCheck::writerOpen},
      {"a shared writable mapping outlives its descriptor",
       [](const std::string& p) {
         writeClosed(p);
         int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
         void* map = mmap(nullptr, 11, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         close(fd);
         return std::function<void()>([map] { munmap(map, 11); });
       },
       WriterCheck::writerOpen},
      {"a FIFO",
       [](const std::string& p) {
         mkfifo(p.c_str(), 0600);
         return nothing();
       },
       WriterCheck::cannotTell},
      {"a link to a closed file",
       [](const std::string& p) {
         writeClosed(p + ".target");
         EXPECT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
         return nothing();
       },
       WriterCheck::cannotTell},
      {"a folder",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         return nothing();
       },
       WriterCheck::cannotTell},
      {"missing", [](const std::string&) { return nothing(); }, WriterCheck::cannotTell},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = temp.path() + "/case-" + std::to_string(i++);
    auto keep = c.make(path);
    auto started = std::chrono::steady_clock::now();
    WriterCheck answer = systemFileLeases().writers(path);
    EXPECT_EQ(answer, c.expected) << c.name << ": answered " << nameOf(answer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.name << " made the probe wait";
    keep();
  }
  EXPECT_LT(longestLeaseWindow(), std::chrono::milliseconds(100));
}

TEST(LeaseProbe, AnotherUsersFileIsNotProbedEvenByRoot) {
  PEMBRIX_NEEDS_ROOT("a file of another user's");
  TempDir temp;
  std::string path = temp.path() + "/theirs.txt";
  writeClosed(path);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(systemFileLeases().writers(path), WriterCheck::cannotTell);
}

TEST(LeaseProbe, AWriterOpeningInTheWindowNeverEndsTheProcess) {
  TempDir temp;
  std::string path = temp.path() + "/raced.txt";
  writeClosed(path);
  systemFileLeases();
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGIO, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN) << "the lease-break signal keeps its default action, which ends the agent";
  // Writers open and close the file while the probe runs again and again: any lease broken in
  // its window sends SIGIO, which must be dropped.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
  });
  int answered = 0;
  for (int i = 0; i < 20000; ++i) answered += systemFileLeases().writers(path) != WriterCheck::cannotTell;
  stop.store(true);
  writer.join();
  EXPECT_EQ(answered, 20000);
  EXPECT_EQ(kill(getpid(), SIGIO), 0);
}

TEST(FileVersion, ChangesWithEveryWriteAndReplacementButNotWithAReader) {
  TempDir temp;
  std::string path = temp.path() + "/stamped.txt";
  writeClosed(path);
  auto before = regularFileVersion(path);
  ASSERT_TRUE(before);
  { Fd reader(open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
  EXPECT_EQ(regularFileVersion(path), before);
  {
    Fd appender(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(write(appender.fd, "x", 1), 1);
  }
  EXPECT_NE(regularFileVersion(path), before);
  std::string fifo = temp.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(regularFileVersion(fifo));
}

}  // namespace
}  // namespace pembrix::test
