// SPDX-License-Identifier: GPL-2.0-or-later
// The process list from /proc: what each process runs, its command line exactly as given, its
// folder and its real user, with real processes started by the test.
#include "controller/ClamavTools.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/ProcessList.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pembrix::test {
namespace {

std::optional<ProcessInfo> listed(long pid) {
  for (auto& process : realProcessList().processes()) {
    if (process.pid == pid) return process;
  }
  return std::nullopt;
}

// Listed once it runs `name`: between fork and exec the child is still the test.
std::optional<ProcessInfo> listedAs(long pid, const std::string& name) {
  std::optional<ProcessInfo> found;
  waitFor([&] {
    found = listed(pid);
    return found && found->name == name;
  });
  return found;
}

std::string currentFolder() { return std::filesystem::current_path().string(); }

// A killed process has let go of its socket once it is a zombie: it has ended then already, and
// stays ended once it is reaped and gone.
TEST(ProcessList, AProcessHasEndedOnceItIsAZombieAndWhenItIsGone) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  EXPECT_FALSE(realProcessList().hasEnded(child));
  EXPECT_FALSE(realProcessList().hasEnded(getpid()));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_TRUE(waitFor([&] { return realProcessList().hasEnded(child); })) << "a zombie, not reaped yet";
  siginfo_t info{};
  EXPECT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, child) << "still there to be reaped";
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(realProcessList().hasEnded(child));
}

TEST(ProcessList, ShowsWhatAProcessRunsWithItsArgumentsAsGiven) {
  TempDir temp;
  // A daemon named clamd under a path with blanks and "grep" in it, given arguments with blanks.
  std::string folder = temp.path() + "/my grep folder/sbin";
  ASSERT_TRUE(createDirectories(folder, 0755));
  std::string clamd = folder + "/clamd";
  std::filesystem::copy_file("/usr/bin/tail", clamd);
  std::filesystem::permissions(clamd, std::filesystem::perms::owner_all);
  std::string followed = temp.write("a b.conf", "LocalSocket /x\n");
  TestProcess daemon({clamd, "-f", followed});

  auto process = listedAs(daemon.pid(), "clamd");
  ASSERT_TRUE(process) << daemon.output();
  EXPECT_EQ(process->executable, clamd);
  EXPECT_EQ(process->arguments, (std::vector<std::string>{clamd, "-f", followed}));
  EXPECT_EQ(process->workingFolder, currentFolder());
  EXPECT_EQ(process->realUid, getuid());
  EXPECT_EQ(realProcessList().ownRealUid(), getuid());
  auto found = ClamavTools::clamdDaemonOf(*process);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->executable, clamd);

  // Replaced on disk while it runs (a package upgrade): still the same file by name.
  ASSERT_TRUE(removeFile(clamd));
  process = listed(daemon.pid());
  ASSERT_TRUE(process);
  EXPECT_EQ(process->executable, clamd);
  EXPECT_TRUE(ClamavTools::clamdDaemonOf(*process));

  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.waitForExit(30));
  EXPECT_TRUE(waitFor([&] { return !listed(daemon.pid()); })) << "an ended process is still listed";
}

TEST(ProcessList, ShowsTheRealUserOfAnotherUsersProcess) {
  PEMBRIX_NEEDS_ROOT("a process of user 65534 (setpriv)");
  TestProcess other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "300"});
  auto process = listedAs(other.pid(), "sleep");
  ASSERT_TRUE(process) << other.output();
  EXPECT_EQ(process->realUid, 65534u);
  EXPECT_EQ(process->arguments, (std::vector<std::string>{"sleep", "300"}));
}

// The launcher says by its kind why a program cannot be started, so that no caller decides on
// its words.
TEST(ChildLaunch, AProgramThatCannotBeStartedSaysSoByItsKind) {
  TempDir temp;
  const std::string notExecutable = temp.write("not-executable", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(std::filesystem::exists(notExecutable));
  for (const std::string& path : {temp.path() + "/missing", notExecutable}) {
    SCOPED_TRACE(path);
    auto child = realProcessLauncher().create();
    LaunchError error = LaunchError::failed("not set");
    EXPECT_FALSE(child->launch(path, {}, ChildOutput::nullDevice, &error));
    EXPECT_EQ(error.kind, LaunchError::Kind::notAccessible);
    EXPECT_EQ(error.words, "launch path not accessible");
  }
  auto child = realProcessLauncher().create();
  LaunchError error;
  ASSERT_TRUE(child->launch("/bin/true", {}, ChildOutput::nullDevice, &error)) << error.words;
  EXPECT_EQ(child->waitUntilExit(), 0);
}

}  // namespace
}  // namespace pembrix::test
