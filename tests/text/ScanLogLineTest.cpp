// SPDX-License-Identifier: GPL-2.0-or-later
// The one writer of a scan-log line: stamp, escaped subject, the agent's words; one line each.
#include "text/ScanLogLine.h"

#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

#include <regex>

namespace pembrix {
namespace {

TEST(ScanLogLine, EscapesThePathAndKeepsTheWords) {
  struct Case {
    std::string path, words, line;
  };
  const std::vector<Case> cases = {
      {"/home/ann/a.txt", "not scanned: path too long", "S /home/ann/a.txt: not scanned: path too long\n"},
      {"/home/ann/x\n2000-01-01 00:00:00 /forged: OK", "still growing",
       "S /home/ann/x\\n2000-01-01 00:00:00 /forged: OK: still growing\n"},
      {"/t/\x1b[2J\xff\\", "moved to '/q'", "S /t/\\x1b[2J\\xff\\\\: moved to '/q'\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(scanLogLine("S", c.path, c.words), c.line) << c.path;
  EXPECT_EQ(scanLogText("S", "clamdscan said: /a\nb: OK"), "S clamdscan said: /a\\nb: OK\n");
}

TEST(ScanLogLine, WritesOneStampedLineToTheScanLog) {
  test::FakeLog log;
  printScanLine(log, scanLogStamp(), "/home/ann/é.txt", "not scanned, clamd did not answer", LineKind::notScanned);
  printScanText(log, "2027-01-03 10:00:00", "clamd appears to have died - attempting restart...");
  ASSERT_EQ(log.printed().size(), 2u);
  EXPECT_TRUE(std::regex_match(log.printed()[0], std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                            "/home/ann/é.txt: not scanned, clamd did not answer\n")))
      << log.printed()[0];
  EXPECT_EQ(log.printed()[1], "2027-01-03 10:00:00 clamd appears to have died - attempting restart...\n");
  EXPECT_TRUE(log.lines().empty());
  // What each line is travels with it, the name as its bytes.
  ASSERT_EQ(log.facts().size(), 2u);
  EXPECT_EQ(log.facts()[0].kind, LineKind::notScanned);
  EXPECT_EQ(log.facts()[0].path, "/home/ann/é.txt");
  EXPECT_EQ(log.facts()[0].result, "not scanned, clamd did not answer");
  EXPECT_EQ(log.facts()[1].kind, LineKind::agent);
}

TEST(ScanLogLine, AnActionLineIsToldApartFromEveryResultByItsForm) {
  test::FakeLog log;
  printScanAction(log, "/home/ann/x\n2000-01-01 00:00:00 /forged: OK", "moved to the Trash by the user");
  ASSERT_EQ(log.printed().size(), 1u);
  const std::string action = log.printed()[0];
  EXPECT_TRUE(std::regex_match(action, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[action\\] "
                                                  "/home/ann/x\\\\n2000-01-01 00:00:00 /forged: OK: "
                                                  "moved to the Trash by the user\n")))
      << action;
  EXPECT_TRUE(isScanLogAction(action));
  // No result line, whatever its path or the client's words, has the form of an action.
  const std::vector<std::string> results = {
      scanLogLine(scanLogStamp(), "/a.txt", "OK"), scanLogLine(scanLogStamp(), "[action] /a.txt", "OK"),
      scanLogText(scanLogStamp(), "[action] /a.txt: moved to the Trash by the user"),
      scanLogLine(scanLogStamp(), "/a.txt", "not scanned: the scan was aborted by the user")};
  for (const std::string& result : results) {
    EXPECT_FALSE(isScanLogAction(result)) << result;
  }
}

}  // namespace
}  // namespace pembrix
