// SPDX-License-Identifier: GPL-2.0-or-later
// What the lease test costs the queue: the kernel's probe over 10,000 closed files against the
// size measurement the queue makes of each anyway, and the longest time a lease was held, with a
// writer opening the files meanwhile (each such open waits for the probe's lease to go).
// Usage: lease_bench [--files N] [--rounds N]
#include "platform/FileLeases.h"
#include "platform/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace pembrix;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  size_t fileCount = 10000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) fileCount = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  std::string error;
  auto folder = makePrivateDirectory(userTemporaryDirectory().value_or("/tmp") + "/pembrix-lease-bench-", &error);
  if (!folder) {
    std::fprintf(stderr, "cannot make a folder: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> files;
  for (size_t i = 0; i < fileCount; ++i) {
    files.push_back(*folder + "/file-" + std::to_string(i));
    int fd = open(files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, "closed file\n", 12) != 12) {
      std::perror("write");
      return 1;
    }
    close(fd);
  }
  auto perFile = [&](auto&& each) {
    auto start = Clock::now();
    for (const auto& file : files) each(file);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(fileCount);
  };
  FileLeases& leases = systemFileLeases();
  std::vector<double> leaseTimes, sizeTimes;
  size_t noWriter = 0;
  // A writer opens the files one after another while the probes run.
  std::atomic<bool> stop{false};
  std::atomic<size_t> writerOpens{0};
  std::thread writer([&] {
    for (size_t i = 0; !stop.load(); i = (i + 7) % fileCount) {
      int fd = open(files[i].c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) close(fd);
      writerOpens.fetch_add(1);
    }
  });
  for (int round = 0; round < rounds; ++round) {
    sizeTimes.push_back(perFile([](const std::string& file) { (void)fileInfo(file); }));
    leaseTimes.push_back(
        perFile([&](const std::string& file) { noWriter += leases.writers(file) == WriterCheck::noWriter; }));
  }
  stop.store(true);
  writer.join();
  for (const auto& file : files) unlink(file.c_str());
  rmdir(folder->c_str());
  std::sort(leaseTimes.begin(), leaseTimes.end());
  std::sort(sizeTimes.begin(), sizeTimes.end());
  double lease = leaseTimes[leaseTimes.size() / 2], size = sizeTimes[sizeTimes.size() / 2];
  double longest = std::chrono::duration<double, std::micro>(longestLeaseWindow()).count();
  std::printf(
      "lease probe over %zu closed files, %d rounds: median %.2f us per file (size measurement %.2f us); "
      "%zu of %zu probes found no writer while a writer opened files %zu times\n",
      fileCount, rounds, lease, size, noWriter, fileCount * rounds, writerOpens.load());
  std::printf("TABLE\tthe lease test per file, %zu closed files (beside: the size measurement)\t%.2f us (%.2f us)\t-\n",
              fileCount, lease, size);
  std::printf("TABLE\tlongest lease window over %zu probes, a writer opening the files meanwhile\t%.1f us\t-\n",
              fileCount * rounds, longest);
  return 0;
}
