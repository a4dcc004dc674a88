// SPDX-License-Identifier: GPL-2.0-or-later
// The scan road against one direct clamdscan, with a private clamd and 10,000 small files.
//   burst:  every file handed to the queue as ready at once (one batch, since the queue hands
//           every ready path to one worker), timed until the last result is in the scan log;
//           against one direct clamdscan with the same arguments over the same list.
//   stream: the same files arriving over several seconds, both workers scanning, at two rates.
// Usage: scanner_bench [--files N] [--rounds N]
#include "platform/Files.h"
#include "platform/Process.h"
#include "scanner/ClientArguments.h"
#include "scanner/PatientScanner.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/resource.h>

using namespace pembrix;
using namespace pembrix::test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// CPU seconds of this process and of its reaped children (the clients), so far.
std::pair<double, double> cpuSeconds() {
  // Adds user and system time. Callers take two readings and subtract, since the totals run from
  // the start of the process.
  auto of = [](int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
  };
  return {of(RUSAGE_SELF), of(RUSAGE_CHILDREN)};
}

// Takes its own copy to sort, so the caller's values stay in round order for the per-round lines.
// Needs at least one value; with an even count it returns the upper of the middle two, as index 2
// of four.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The scan log, counted: the worker writes nothing but results in these runs.
class CountingLog final : public Log {
 public:
  // Messages go to stderr and are not counted, so the counter that ends each run moves only with
  // printed results.
  void log(const std::string& message) override { std::fprintf(stderr, "%s\n", message.c_str()); }
  void printOut(const std::string&) override { printed.fetch_add(1); }
  std::atomic<size_t> printed{0};
};

// The test host's platform with the counting log.
struct CountedHost {
  explicit CountedHost(PrivateClamd& clamd, const std::string& workingFolder) : host(&clamd) {
    host.workingFolder = workingFolder;
    host.platformOverride = &platform;
  }
  size_t results() const { return log.printed.load(); }
  TestScanHost host;
  CountingLog log;
  Platform& real = host.withRealProcesses;
  Platform platform{log,
                    real.sleeper,
                    real.processes,
                    real.ui,
                    real.panels,
                    real.bus,
                    real.app,
                    real.strings,
                    real.prefs,
                    real.notifications,
                    real.workspace,
                    real.mounts,
                    real.authorizer,
                    real.dialogs,
                    real.scripting,
                    real.processList,
                    real.firstStart};
};

// A settle time of zero for the burst; the stream's dispatcher cycle waits this long instead
// of one second, so that paths become ready while others are still being scanned.
// Its clock counts every pause as the wait that was asked for, so that the queue's stability
// judgement sees the waits it expects.
class ShortSleeper final : public Sleeper {
 public:
  explicit ShortSleeper(std::chrono::milliseconds pause) : pause_(pause) {}
  void sleepFor(std::chrono::milliseconds asked) override {
    std::this_thread::sleep_for(pause_);
    skipped_.fetch_add((asked - pause_).count());
  }
  Clock::time_point now() override { return Clock::now() + std::chrono::milliseconds(skipped_.load()); }

 private:
  std::chrono::milliseconds pause_;
  std::atomic<std::int64_t> skipped_{0};
};

// Two scanners, each running its loop on its own thread from construction on. The host must
// outlive this object, because the threads use it until the destructor has joined them.
struct Workers {
  explicit Workers(TestScanHost& host, const ScanParameters& parameters) : first(host), second(host) {
    first.setMyName("firstPatientScanner");
    second.setMyName("secondPatientScanner");
    for (PatientScanner* worker : {&first, &second}) {
      worker->setMenuAndParams(std::make_shared<const ScanParameters>(parameters));
      threads.emplace_back([worker] { worker->runLoop(); });
    }
  }
  ~Workers() {
    // Both are told to stop before either is joined, so they wind down together; a join without
    // the stop would wait on a loop that goes on.
    first.stop();
    second.stop();
    for (auto& thread : threads) thread.join();
  }
  PatientScanner first, second;
  std::vector<std::thread> threads;
};

}  // namespace

int main(int argc, char** argv) {
  size_t fileCount = 10000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) fileCount = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }

  TempDir temp;
  PrivateClamd clamd(temp.path());
  std::vector<std::string> files;
  for (size_t i = 0; i < fileCount; ++i) {
    files.push_back(writeTestFile(temp.path() + "/files/f" + std::to_string(i) + ".txt", i % 1000 == 7, 200));
  }
  ScanParameters parameters = clamd.parameters();
  parameters.arguments = ClientArguments::leading({false, clamd.config(), true});
  std::string list, firstHalf, secondHalf;
  for (size_t i = 0; i < files.size(); ++i) {
    list += files[i] + "\n";
    (i < files.size() / 2 ? firstHalf : secondHalf) += files[i] + "\n";
  }
  std::string listPath = temp.path() + "/direct-list.txt";
  std::string halfPaths[2] = {temp.path() + "/direct-first-half.txt", temp.path() + "/direct-second-half.txt"};
  std::string error;
  if (!writeFileAtomically(listPath, list, 0600, &error) ||
      !writeFileAtomically(halfPaths[0], firstHalf, 0600, &error) ||
      !writeFileAtomically(halfPaths[1], secondHalf, 0600, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Two direct clients on the same clamd, each over half of the files, at once.
  auto directPair = [&] {
    auto start = Clock::now();
    std::vector<std::thread> clients;
    std::atomic<size_t> lines{0};
    for (const std::string& half : halfPaths) {
      clients.emplace_back([&, half] {
        ProgramResult run = runProgram(realProcessLauncher(), parameters.executable,
                                       ClientArguments::forList(parameters.arguments, half));
        lines.fetch_add(static_cast<size_t>(std::count(run.output.begin(), run.output.end(), '\n')));
      });
    }
    for (auto& client : clients) client.join();
    double elapsed = seconds(start, Clock::now());
    if (lines.load() < fileCount) std::fprintf(stderr, "two direct clients printed only %zu lines\n", lines.load());
    return elapsed;
  };

  std::vector<double> directCpu, agentCpu, clientCpu;
  auto direct = [&] {
    auto cpu = cpuSeconds();
    auto start = Clock::now();
    ProgramResult run = runProgram(realProcessLauncher(), parameters.executable,
                                   ClientArguments::forList(parameters.arguments, listPath));
    double elapsed = seconds(start, Clock::now());
    size_t lines = static_cast<size_t>(std::count(run.output.begin(), run.output.end(), '\n'));
    if (lines < fileCount) std::fprintf(stderr, "direct clamdscan printed only %zu lines\n", lines);
    auto after = cpuSeconds();
    directCpu.push_back(after.first - cpu.first);
    clientCpu.push_back(after.second - cpu.second);
    return elapsed;
  };

  auto burst = [&] {
    CountedHost counted(clamd, temp.path() + "/work");
    TestScanHost& host = counted.host;
    Workers workers(host, parameters);
    auto cpu = cpuSeconds();
    auto start = Clock::now();
    host.makeReady(files);
    auto ready = Clock::now();
    while (counted.results() < fileCount) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto done = Clock::now();
    agentCpu.push_back(cpuSeconds().first - cpu.first);
    return std::pair(seconds(start, done), seconds(start, ready));
  };

  direct();  // warms the page cache and clamd
  std::vector<double> directTimes, pairTimes, agentTimes, queueTimes;
  for (int round = 0; round < rounds; ++round) {
    directTimes.push_back(direct());
    pairTimes.push_back(directPair());
    auto [agent, queue] = burst();
    agentTimes.push_back(agent);
    queueTimes.push_back(queue);
  }
  double pair = median(pairTimes);
  double d = median(directTimes), a = median(agentTimes);
  double dBest = *std::min_element(directTimes.begin(), directTimes.end());
  double aBest = *std::min_element(agentTimes.begin(), agentTimes.end());
  std::printf("burst of %zu files, %d rounds, direct and agent alternating\n", fileCount, rounds);
  for (int round = 0; round < rounds; ++round) {
    std::printf("  round %d: direct %.3f s, agent %.3f s, ratio %.3f\n", round + 1, directTimes[round],
                agentTimes[round], agentTimes[round] / directTimes[round]);
  }
  std::printf("  direct clamdscan      median %.3f s (%.0f files/s), best %.3f s\n", d, fileCount / d, dBest);
  std::printf("  queue -> scan log     median %.3f s (%.0f files/s), best %.3f s; queue cycle %.3f s\n", a,
              fileCount / a, aBest, median(queueTimes));
  std::printf(
      "  CPU of this process   direct run %.3f s (reading the pipe), agent run %.3f s (queue, list,"
      " scan log); the client itself %.3f s\n",
      median(directCpu), median(agentCpu), median(clientCpu));
  std::printf("  two direct clients    median %.3f s (%.0f files/s), each over half of the files\n", pair,
              fileCount / pair);
  std::printf(
      "  ratio                 against one client: median %.3f, best against best %.3f; against two "
      "clients: median %.3f (target <= 1.15)\n",
      a / d, aBest / dBest, a / pair);
  // The lines bench/run-all.sh gathers into its table: figure, value, anchor.
  std::printf(
      "TABLE\t%zu ready files, first ready to last result: agent / two direct clients\t%.2fx (%.2f s / "
      "%.2f s)\t<= 1.15x\n",
      fileCount, a / pair, a, pair);
  std::printf("TABLE\t%zu ready files: agent / one direct client\t%.2fx (%.2f s / %.2f s)\t-\n", fileCount, a / d, a,
              d);

  // The streams: 100 files every `interval` (2,000 and 5,000 files a second offered); the
  // dispatcher cycles on its own thread.
  for (int intervalMs : {50, 20}) {
    ShortSleeper settle(std::chrono::milliseconds(20));
    CountedHost counted(clamd, temp.path() + "/work");
    TestScanHost& host = counted.host;
    Dispatcher dispatcher(counted.log, settle);
    struct StreamHost final : ScanHost {
      StreamHost(TestScanHost& inner, Dispatcher& queue) : inner(inner), queue(queue) {}
      Dispatcher& theDispatcher() override { return queue; }
      Platform& platform() override { return inner.platform(); }
      void modifyScannerCountBy(std::int32_t delta) override {
        int now = running.fetch_add(delta) + delta;
        if (delta > 0) batches.fetch_add(1);
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      }
      bool clamdStillAlive() override { return inner.clamdStillAlive(); }
      bool recoverFromCrashedClamd() override { return inner.recoverFromCrashedClamd(); }
      HungEngine restartHungClamd() override { return inner.restartHungClamd(); }
      void noEnginePanic() override {}
      bool displayGrowlDialogWithTitleAndDescription(int, const std::string&) override { return true; }
      std::string theTempDirToWatch() override { return inner.workingFolder; }
      InfectionReports& infectionReports() override { return inner.infectionReports(); }
      ScanRetries& scanRetries() override { return inner.scanRetries(); }
      TestScanHost& inner;
      Dispatcher& queue;
      std::atomic<int> running{0}, most{0}, batches{0};
    } streamHost(host, dispatcher);
    PatientScanner first(streamHost), second(streamHost);
    first.setMyName("firstPatientScanner");
    second.setMyName("secondPatientScanner");
    std::vector<std::thread> threads;
    for (PatientScanner* worker : {&first, &second}) {
      worker->setMenuAndParams(std::make_shared<const ScanParameters>(parameters));
      threads.emplace_back([worker] { worker->runLoop(); });
    }
    std::atomic<bool> stop{false};
    std::thread cycles([&] {
      while (!stop) dispatcher.runOneCycle();
    });
    auto start = Clock::now();
    for (size_t at = 0; at < files.size(); at += 100) {
      for (size_t i = at; i < std::min(at + 100, files.size()); ++i) dispatcher.addStringToItemList(files[i]);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(intervalMs * (at / 100 + 1)));
    }
    auto arrived = Clock::now();
    while (counted.results() < fileCount) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto done = Clock::now();
    stop = true;
    cycles.join();
    first.stop();
    second.stop();
    for (auto& thread : threads) thread.join();
    std::printf("stream of %zu files over %.2f s\n", fileCount, seconds(start, arrived));
    std::printf("  last result %.3f s after the first arrival, %.3f s after the last\n", seconds(start, done),
                seconds(arrived, done));
    std::printf("  %.0f files/s overall; %d batches, at most %d at the same time\n", fileCount / seconds(start, done),
                streamHost.batches.load(), streamHost.most.load());
  }
  return 0;
}
