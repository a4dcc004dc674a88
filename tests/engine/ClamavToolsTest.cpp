// SPDX-License-Identifier: GPL-2.0-or-later
// What the agent gives the ClamAV programs, and which process is a clamd daemon.
#include "controller/ClamavTools.h"
#include "scanner/ClientArguments.h"

#include <gtest/gtest.h>

namespace pembrix::test {
namespace {

using Listing = ClamavTools::ClamdListing;
using Args = std::vector<std::string>;

// Fills just the four fields the cases vary. The name and the executable path are separate
// parameters because some cases need them to disagree, such as name "clamd" with an empty path.
// The PID is a long because one case passes 5000000000, which a 32-bit int cannot hold.
ProcessInfo process(long pid, std::string name, std::string executable, Args arguments) {
  ProcessInfo info;
  info.pid = pid;
  info.name = std::move(name);
  info.executable = std::move(executable);
  info.arguments = std::move(arguments);
  return info;
}

// One process and the verdict on it. The rows fix how the program path is chosen: a first argument
// that is a full path is kept as typed, so a link under /home stays a link though the kernel runs
// /usr/sbin/clamd, while a bare "clamd" gives way to the kernel's path, or stays "clamd" when that
// path is empty. A first argument alone proves nothing: python3 called as /usr/sbin/clamd is no
// daemon.
struct DaemonCase {
  const char* what;
  ProcessInfo process;
  // Empty means the process is no clamd daemon. That differs from a Listing whose last member is
  // std::nullopt, which is a daemon with no configuration found on its command line.
  std::optional<Listing> expected;
};

// Command lines of Debian's daemon, of our helpers and of what else mentions clamd.
const DaemonCase kDaemonCases[] = {
    {"the -c form",
     process(512, "clamd", "/opt/clamav/sbin/clamd", {"/opt/clamav/sbin/clamd", "-c", "/opt/clamav/etc/clamd.conf"}),
     Listing{512, "/opt/clamav/sbin/clamd", "/opt/clamav/etc/clamd.conf"}},
    {"the long option",
     process(513, "clamd", "/opt/clamav/sbin/clamd", {"/opt/clamav/sbin/clamd", "--config-file=/etc/clamd.conf"}),
     Listing{513, "/opt/clamav/sbin/clamd", "/etc/clamd.conf"}},
    {"no option", process(514, "clamd", "/usr/sbin/clamd", {"/usr/sbin/clamd"}),
     Listing{514, "/usr/sbin/clamd", std::nullopt}},
    {"the systemd service", process(601, "clamd", "/usr/sbin/clamd", {"/usr/sbin/clamd", "--foreground=true"}),
     Listing{601, "/usr/sbin/clamd", std::nullopt}},
    {"started from PATH: the file the kernel runs",
     process(602, "clamd", "/usr/sbin/clamd", {"clamd", "--config-file=/w/clamd.conf"}),
     Listing{602, "/usr/sbin/clamd", "/w/clamd.conf"}},
    {"the ClamAV folder's link as it was started",
     process(604, "clamd", "/usr/sbin/clamd",
             {"/home/ann/.local/share/pembrix/clamav/sbin/clamd", "-c",
              "/home/ann/.local/share/pembrix/clamav/etc/clamd.conf"}),
     Listing{604, "/home/ann/.local/share/pembrix/clamav/sbin/clamd",
             "/home/ann/.local/share/pembrix/clamav/etc/clamd.conf"}},
    {"the long option as two words",
     process(605, "clamd", "/usr/sbin/clamd", {"/usr/sbin/clamd", "--config-file", "/w/clamd.conf"}),
     Listing{605, "/usr/sbin/clamd", "/w/clamd.conf"}},
    {"an abbreviated long option",
     process(606, "clamd", "/usr/sbin/clamd", {"/usr/sbin/clamd", "--config=/w/c.conf", "-F"}),
     Listing{606, "/usr/sbin/clamd", "/w/c.conf"}},
    {"-c joined to its value", process(607, "clamd", "/usr/sbin/clamd", {"/usr/sbin/clamd", "-c/w/c.conf"}),
     Listing{607, "/usr/sbin/clamd", "/w/c.conf"}},
    {"a relative configuration as typed",
     process(608, "clamd", "/usr/sbin/clamd", {"/usr/sbin/clamd", "-c", "clamd.conf"}),
     Listing{608, "/usr/sbin/clamd", "clamd.conf"}},
    {"blanks in the paths",
     process(609, "clamd", "/home/ann/My ClamAV/sbin/clamd",
             {"/home/ann/My ClamAV/sbin/clamd", "-c", "/home/ann/My ClamAV/etc/clamd.conf"}),
     Listing{609, "/home/ann/My ClamAV/sbin/clamd", "/home/ann/My ClamAV/etc/clamd.conf"}},
    {"grep in the path is no matter",
     process(610, "clamd", "/home/grep/sbin/clamd", {"/home/grep/sbin/clamd", "-c", "/home/grep/clamd.conf"}),
     Listing{610, "/home/grep/sbin/clamd", "/home/grep/clamd.conf"}},
    {"-c with nothing behind it", process(611, "clamd", "/usr/sbin/clamd", {"/usr/sbin/clamd", "-c"}),
     Listing{611, "/usr/sbin/clamd", std::nullopt}},
    {"-c inside another option is no option",
     process(612, "clamd", "/usr/sbin/clamd", {"/usr/sbin/clamd", "--datadir=/x-c", "/y"}),
     Listing{612, "/usr/sbin/clamd", std::nullopt}},
    {"nothing after --", process(613, "clamd", "/usr/sbin/clamd", {"/usr/sbin/clamd", "--", "-c", "/w/c.conf"}),
     Listing{613, "/usr/sbin/clamd", std::nullopt}},
    {"a PID beyond int", process(5000000000L, "clamd", "/usr/sbin/clamd", {"/usr/sbin/clamd"}),
     Listing{5000000000L, "/usr/sbin/clamd", std::nullopt}},
    // Another user's process for an agent that is not root: the kernel gives its name only.
    {"another user's daemon", process(615, "clamd", "", {"/usr/sbin/clamd", "--foreground=true"}),
     Listing{615, "/usr/sbin/clamd", std::nullopt}},
    {"another user's daemon from PATH", process(616, "clamd", "", {"clamd"}), Listing{616, "clamd", std::nullopt}},
    {"the client",
     process(701, "clamdscan", "/usr/bin/clamdscan",
             {"/usr/bin/clamdscan", "--fdpass", "--stdout", "--file-list=/tmp/x"}),
     std::nullopt},
    {"an editor on the configuration", process(702, "vim", "/usr/bin/vim.basic", {"vim", "/etc/clamav/clamd.conf"}),
     std::nullopt},
    {"a grep", process(703, "grep", "/usr/bin/grep", {"grep", "clamd"}), std::nullopt},
    {"a script that calls itself clamd",
     process(704, "python3", "/usr/bin/python3.11", {"/usr/sbin/clamd", "-c", "/w/c.conf"}), std::nullopt},
    {"a shell running a file named clamd", process(705, "bash", "/usr/bin/bash", {"bash", "/home/ann/bin/clamd"}),
     std::nullopt},
    {"a zombie", process(706, "clamd", "", {}), std::nullopt},
};

TEST(ClamdDaemon, IsWhatTheKernelRunsWithTheConfigurationItWasGiven) {
  for (const auto& c : kDaemonCases) {
    // All rows share one expectation, so this text is what tells which row failed; the loop then
    // goes on to the others.
    SCOPED_TRACE(c.what);
    // Compares the whole optional, so a wrong PID, path or configuration fails just as a wrong
    // verdict does.
    EXPECT_EQ(ClamavTools::clamdDaemonOf(c.process), c.expected);
  }
}

TEST(ClamavToolArguments, FollowTheOrderEachProgramIsGiven) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ClamavTools::clamdArguments(std::nullopt), V{});
  EXPECT_EQ(ClamavTools::clamdArguments("/c/clamd.conf"), (V{"-c", "/c/clamd.conf"}));

  EXPECT_EQ(ClientArguments::leading({}), V{"--stdout"});
  EXPECT_EQ(ClientArguments::leading({true, "/c/clamd.conf", true}),
            (V{"--multiscan", "--config-file=/c/clamd.conf", "--fdpass", "--stdout"}));
  EXPECT_EQ(ClientArguments::leading({false, std::nullopt, true}), (V{"--fdpass", "--stdout"}));
  EXPECT_EQ(ClientArguments::forList({"--stdout"}, "/w/list.txt"), (V{"--stdout", "--file-list=/w/list.txt"}));
  EXPECT_EQ(ClientArguments::forOneFile({"--fdpass", "--stdout"}, "/d/a\nb"), (V{"--fdpass", "--stdout", "/d/a\nb"}));

  EXPECT_EQ(ClamavTools::freshclamArguments(std::nullopt), V{});
  EXPECT_EQ(ClamavTools::freshclamArguments("/l/freshclam.log"), V{"--log=/l/freshclam.log"});

  // Plain concatenation: a trailing "/" stays doubled.
  EXPECT_EQ(ClamavTools::clamdscanIn("/usr/local/clamav/"), "/usr/local/clamav//bin/clamdscan");
  EXPECT_EQ(ClamavTools::clamdIn("/c"), "/c/sbin/clamd");
  EXPECT_EQ(ClamavTools::clamdConfIn("/c"), "/c/etc/clamd.conf");
  EXPECT_EQ(ClamavTools::freshclamIn("/c"), "/c/bin/freshclam");
}

}  // namespace
}  // namespace pembrix::test
