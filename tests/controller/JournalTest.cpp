// SPDX-License-Identifier: GPL-2.0-or-later
// The journal's copy of the scan log's results, received on a datagram socket of the test's own
// (the process log is pointed at it; the agent's is the system's journal socket): one entry per
// line that needs attention, with its fields, the name's bytes intact; nothing of the agent's own
// lines, and clean results only when asked for; no socket, no change.
#include "platform/Log.h"
#include "platform/linux/Journal.h"
#include "tests/support/JournalServer.h"
#include "tests/support/TempDir.h"
#include "text/ScanLogLine.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <optional>

namespace pembrix::test {
namespace {

// Runs `body` in a child whose process log writes into `folder` and sends to `socket`.
int inChild(const std::string& folder, const std::string& socket, const std::function<void(Log&)>& body) {
  pid_t child = fork();
  if (child == 0) {
    std::string error;
    if (!openLogs(folder + "/pembrix-scan.log", folder + "/console.log", &error)) _exit(2);
    sendJournalTo(socket);
    body(processLog());
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

const std::string kOddName = std::string("/home/ann/caf\xe9 \n2027-01-01 00:00:00 /x: OK.txt");

void writeOneOfEach(Log& log) {
  const std::string stamp = scanLogStamp();
  printScanText(log, stamp, kOddName + ": Pembrix.Test-1 FOUND",
                {LineKind::found, kOddName, "FOUND", "Pembrix.Test-1"});
  printScanLine(log, stamp, "/home/ann/clean.txt", "OK", LineKind::clean);
  printScanLine(log, stamp, "/home/ann/big.iso", "not scanned whole: over the engine's MaxFileSize",
                LineKind::notScannedWhole);
  printScanLine(log, stamp, "/home/ann/gone.txt", "not scanned, clamd did not answer", LineKind::notScanned);
  printScanLine(log, stamp, "/home/ann/x.exe", "moved to the Trash by the user", LineKind::action);
  printScanText(log, stamp, "clamd appears to have died - attempting restart...",
                {LineKind::error, {}, "clamd appears to have died - attempting restart...", {}});
  printScanText(log, stamp, "clamdscan said: something else");
  log.log("an agent's own line");
}

TEST(Journal, EachLineThatNeedsAttentionIsOneEntryWithItsFieldsAndTheNameIntact) {
  TempDir temp;
  const std::string socket = temp.path() + "/journal.socket";
  JournalServer server(socket);
  ASSERT_TRUE(server.bound()) << strerror(errno);
  ASSERT_EQ(inChild(temp.path(), socket, writeOneOfEach), 0);

  std::vector<JournalEntry> entries;
  for (const auto& datagram : server.receive()) {
    auto entry = parseEntry(datagram);
    ASSERT_TRUE(entry) << "not the native protocol: " << datagram;
    entries.push_back(*entry);
  }
  ASSERT_EQ(entries.size(), 5u) << "found, not scanned whole, not scanned, action, error; no clean, no agent's own";
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.at("SYSLOG_IDENTIFIER"), "pembrix-vaktor");
    EXPECT_EQ(entry.at("MESSAGE_ID").size(), 32u);
    EXPECT_EQ(entry.at("MESSAGE_ID").find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(entry.count("PEMBRIX_RESULT"), 1u);
  }
  const JournalEntry& found = entries[0];
  EXPECT_EQ(found.at("PEMBRIX_PATH"), kOddName) << "every byte of the name, in the binary form";
  EXPECT_EQ(found.at("PEMBRIX_RESULT"), "FOUND");
  EXPECT_EQ(found.at("PEMBRIX_SIGNATURE"), "Pembrix.Test-1");
  EXPECT_EQ(found.at("PRIORITY"), "4");
  EXPECT_EQ(found.at("MESSAGE"), "/home/ann/caf\\xe9 \\n2027-01-01 00:00:00 /x: OK.txt: Pembrix.Test-1 FOUND")
      << "the scan log's escaped line, without its stamp";
  EXPECT_EQ(entries[1].at("PEMBRIX_PATH"), "/home/ann/big.iso");
  EXPECT_EQ(entries[1].at("PEMBRIX_RESULT"), "not scanned whole: over the engine's MaxFileSize");
  EXPECT_EQ(entries[1].count("PEMBRIX_SIGNATURE"), 0u);
  EXPECT_EQ(entries[2].at("PEMBRIX_PATH"), "/home/ann/gone.txt");
  EXPECT_EQ(entries[3].at("PEMBRIX_RESULT"), "moved to the Trash by the user");
  EXPECT_EQ(entries[3].at("PRIORITY"), "5");
  EXPECT_EQ(entries[4].at("PRIORITY"), "3");
  EXPECT_EQ(entries[4].count("PEMBRIX_PATH"), 0u);
  // A fixed id per kind: five kinds, five ids.
  std::set<std::string> ids;
  for (const auto& entry : entries) ids.insert(entry.at("MESSAGE_ID"));
  EXPECT_EQ(ids.size(), 5u);
}

TEST(Journal, CleanResultsGoThereOnlyWhenThePreferenceAsks) {
  TempDir temp;
  const std::string socket = temp.path() + "/journal.socket";
  JournalServer server(socket);
  ASSERT_TRUE(server.bound());
  ASSERT_EQ(inChild(temp.path(), socket,
                    [](Log& log) {
                      printScanLine(log, scanLogStamp(), "/home/ann/before.txt", "OK", LineKind::clean);
                      LogSettings settings;
                      settings.journalCleanResults = true;
                      log.configure(settings);
                      printScanLine(log, scanLogStamp(), "/home/ann/after.txt", "OK", LineKind::clean);
                    }),
            0);
  auto datagrams = server.receive();
  ASSERT_EQ(datagrams.size(), 1u);
  auto entry = parseEntry(datagrams[0]);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->at("PEMBRIX_PATH"), "/home/ann/after.txt");
  EXPECT_EQ(entry->at("PEMBRIX_RESULT"), "OK");
  EXPECT_EQ(entry->at("PRIORITY"), "6");
}

// A path where nothing listens, and no path at all (the agent's "no journal").
TEST(Journal, WithoutASocketTheScanLogIsAsBeforeAndNothingIsSaid) {
  for (const std::string where : {"/no-journal/socket", ""}) {
    SCOPED_TRACE("socket: \"" + where + "\"");
    TempDir temp;
    const std::string socket = where.empty() ? where : temp.path() + where;
    EXPECT_EQ(JournalSocket(socket).send("MESSAGE=x\n"), ENOENT);
    ASSERT_EQ(inChild(temp.path(), socket, writeOneOfEach), 0);
    const std::string log = contentsOf(temp.path() + "/pembrix-scan.log");
    EXPECT_EQ(log.find("The system journal"), std::string::npos) << log;
    EXPECT_NE(log.find("Pembrix.Test-1 FOUND"), std::string::npos) << log;
    EXPECT_NE(log.find("an agent's own line"), std::string::npos) << log;
  }
}

// An entry larger than a datagram may be travels as a sealed file in memory, whole.
TEST(Journal, AnEntryTooLargeForADatagramArrivesWhole) {
  TempDir temp;
  const std::string socket = temp.path() + "/journal.socket";
  JournalServer server(socket);
  ASSERT_TRUE(server.bound());
  JournalSocket sender(socket);
  LineFacts facts{LineKind::error, "/home/ann/x", std::string(4 * 1024 * 1024, 'w'), {}};
  const std::string entry = journalEntry(*journalKindOf(LineKind::error, false), "big", facts);
  ASSERT_EQ(sender.send(entry), 0);
  auto received = server.receive();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], entry);
  auto fields = parseEntry(received[0]);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->at("PEMBRIX_RESULT"), facts.result);
}

}  // namespace
}  // namespace pembrix::test
