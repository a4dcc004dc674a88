// dealWithOutput over fakes of the platform: what reaches the scan log, the dialogs and the
// notifications for the client's output, however the pipe cuts it into chunks.
#include "scanner/ScanOutput.h"

#include "platform/Files.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace pembrix::test {
namespace {

using Notifications = std::vector<std::pair<int, std::string>>;

// One listed file: the window that lists it and its row.
struct Shown {
  std::string dialog, row;
  bool operator==(const Shown&) const = default;
};

struct Outcome {
  std::vector<std::string> log;
  std::vector<Shown> dialogs;
  Notifications notifications;
  int restarts = 0;
};

// Feeds `chunks` to one handler in `mode`, as one run of the client.
Outcome handle(const std::vector<std::string>& chunks, const std::string& mode = "",
               const std::string& trashFolder = "") {
  TestScanHost host;
  BatchSettings settings;
  settings.quarantineOrTrash = mode;
  settings.quarantineLocation = "/q";
  settings.trashFolder = trashFolder;
  Outcome outcome;
  ScanOutputHandler handler(host, settings, nullptr, [&] {
    ++outcome.restarts;
    return true;
  });
  for (const auto& chunk : chunks) handler.dealWithOutput(chunk);
  handler.endOfOutput();
  outcome.log = scanLogLines(host.fakes.log);
  std::set<std::string> windows;
  for (const auto& shown : host.fakes.dialogs.shown) {
    EXPECT_TRUE(windows.insert(shown.dialogName).second) << "one window lists every file: " << shown.dialogName;
    for (const auto& row : shown.rows) outcome.dialogs.push_back({shown.dialogName, row});
  }
  outcome.notifications = host.notifications();
  return outcome;
}

const std::string kSummary =
    "\n----------- SCAN SUMMARY -----------\nInfected files: 1\nTotal errors: 1\n"
    "Time: 0.004 sec (0 m 0 s)\nStart Date: 2026:12:20 19:35:01\nEnd Date:   2026:12:20 19:35:01\n";

// ---- chunking

const std::string kOutput = "/tmp/\xc3\xa9t\xc3\xa9/\xe2\x82\xac.txt: OK\n"
                            "/tmp/b.zip: PembrixTest.Sig.UNOFFICIAL FOUND\n"
                            "ERROR: Can't access file /tmp/missing\n"
                            "/tmp/bad\xff\xfe.txt: OK\n" +
                            kSummary + "/tmp/last.txt: OK";

std::vector<std::string> cutAt(const std::string& text, std::vector<size_t> cuts) {
  std::vector<std::string> chunks;
  size_t start = 0;
  for (size_t cut : cuts) {
    chunks.push_back(text.substr(start, cut - start));
    start = cut;
  }
  chunks.push_back(text.substr(start));
  return chunks;
}

TEST(OutputChunking, EveryChunkingGivesTheSameLinesAndReports) {
  size_t euro = kOutput.find("\xe2\x82\xac");
  size_t found = kOutput.find("FOUND");
  std::vector<std::pair<std::string, std::vector<std::string>>> chunkings = {
      {"whole", {kOutput}},
      {"inside a line", cutAt(kOutput, {7})},
      {"inside a two-byte character", cutAt(kOutput, {6})},
      {"inside a three-byte character, twice", cutAt(kOutput, {euro + 1, euro + 2})},
      {"inside the FOUND line and before its line feed", cutAt(kOutput, {found + 2, found + 5})},
      {"an empty chunk among them", {kOutput.substr(0, 20), "", kOutput.substr(20)}},
  };
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < kOutput.size(); ++i) everyByte.push_back(i);
  chunkings.push_back({"at every byte", cutAt(kOutput, everyByte)});
  std::mt19937 random(4);
  for (int round = 0; round < 5; ++round) {
    std::vector<size_t> cuts;
    for (size_t at = 1 + random() % 9; at < kOutput.size(); at += 1 + random() % 9) cuts.push_back(at);
    chunkings.push_back({"random cuts " + std::to_string(round), cutAt(kOutput, cuts)});
  }

  const std::vector<std::string> expectedLog = {
      "/tmp/\xc3\xa9t\xc3\xa9/\xe2\x82\xac.txt: OK",
      "/tmp/b.zip: PembrixTest.Sig.UNOFFICIAL FOUND",
      "ERROR: Can't access file /tmp/missing",
      "/tmp/bad\\xff\\xfe.txt: OK",
      "/tmp/last.txt: OK",
  };
  for (const auto& [name, chunks] : chunkings) {
    SCOPED_TRACE(name);
    Outcome outcome = handle(chunks);
    EXPECT_EQ(outcome.log, expectedLog);
    EXPECT_EQ(outcome.dialogs, (std::vector<Shown>{{"WarningDialog", "/tmp/b.zip: PembrixTest.Sig.UNOFFICIAL FOUND"}}));
    EXPECT_EQ(outcome.notifications, (Notifications{{1, "/tmp/b.zip: PembrixTest.Sig.UNOFFICIAL FOUND"}}));
  }
}

// ---- lines by action mode

struct ModeCase {
  std::string name, mode, output;
  std::vector<std::string> log;
  std::vector<Shown> dialogs;
  Notifications notifications;
  int restarts = 0;
};

TEST(OutputByMode, LinesDialogsNotificationsAndRestarts) {
  const std::string found = "/a/b.zip: Eicar-Test FOUND";
  const std::vector<ModeCase> cases = {
      {"report only: one infection and the summary", "", found + "\n" + kSummary,
       {found}, {{"WarningDialog", found}}, {{1, found}}},
      {"trash mode: the path alone, no dialog", "T", found + "\n/a/b.zip: moved to '/t/b.zip'\n" + kSummary,
       {found, "/a/b.zip: moved to '/t/b.zip'"}, {}, {{3, "/a/b.zip"}}},
      {"quarantine mode: one window lists both, a notification per infection", "Q",
       found + "\n/a/b.zip: moved to '/q/b.zip'\n/a/c.exe: Other.Sig FOUND\n/a/c.exe: moved to '/q/c.exe'\n",
       {found, "/a/b.zip: moved to '/q/b.zip'", "/a/c.exe: Other.Sig FOUND", "/a/c.exe: moved to '/q/c.exe'"},
       {{"QuarantinedDialog", found}, {"QuarantinedDialog", "/a/c.exe: Other.Sig FOUND"}},
       {{2, found}, {2, "/a/c.exe: Other.Sig FOUND"}}},
      {"quarantine mode: a file the client could not move is reported as found", "Q",
       found + "\nERROR: Can't unlink '/a/b.zip' after linking into quarantine: Operation not permitted\n"
               "Infected files: 1\nNot moved: 1\n",
       {found, "ERROR: Can't unlink '/a/b.zip' after linking into quarantine: Operation not permitted"},
       {{"WarningDialog", found}}, {{1, found}}},
      {"trash mode: a path with colons comes out whole", "T",
       "/a/x:y: z.zip: Sig FOUND\n/a/x:y: z.zip: moved to '/t/x:y: z.zip'\n",
       {"/a/x:y: z.zip: Sig FOUND", "/a/x:y: z.zip: moved to '/t/x:y: z.zip'"}, {}, {{3, "/a/x:y: z.zip"}}},
      {"lines of five characters are logged, longer summary lines are not", "",
       "Time:\n-----\nInfec\nTime: 1\n------\nInfected files: 0\n",
       {"Time:", "-----", "Infec"}, {}, {}},
      {"a clean file's line only reaches the log", "", "/a/c.txt: OK\n", {"/a/c.txt: OK"}, {}, {}},
      {"a lost daemon: one restart, its line in place of the warning", "",
       "/a/1: OK\nWARNING: Can't connect to clamd.\n/a/2: OK\n",
       {"/a/1: OK", "clamd appears to have died - attempting restart...", "/a/2: OK"}, {}, {}, 1},
      {"the warning with a carriage return is only logged", "",
       "WARNING: Can't connect to clamd.\r\n", {"WARNING: Can't connect to clamd.\r"}, {}, {}, 0},
      {"a connection error per remaining file restarts once", "",
       "/a/1: OK\n/a/2: no reply from clamd\n"
       "ERROR: Could not connect to clamd on LocalSocket /s: Connection refused\n"
       "ERROR: Could not connect to clamd on LocalSocket /s: Connection refused\n"
       "ERROR: Could not connect to clamd on LocalSocket /s: Connection refused\n",
       {"/a/1: OK", "/a/2: no reply from clamd", "clamd appears to have died - attempting restart..."}, {}, {}, 1},
      {"a clean folder named LOST FOUND is no infection", "",
       "/x/LOST FOUND: OK\nERROR: Can't access file /x/LOST FOUND\nWARNING: /x/LOST FOUND\n/x/LOST FOUND/a.txt: OK\n",
       {"/x/LOST FOUND: OK", "ERROR: Can't access file /x/LOST FOUND", "WARNING: /x/LOST FOUND",
        "/x/LOST FOUND/a.txt: OK"}, {}, {}},
      {"a line that only holds FOUND is no infection", "", "/a/b FOUND\n: Sig FOUND\n",
       {"/a/b FOUND", ": Sig FOUND"}, {}, {}},
      {"an unknown mode reports nothing", "X", found + "\n", {found}, {}, {}},
      {"markup in a file name reaches the dialog as it is", "", "/a/<b>&.zip: Sig FOUND\n",
       {"/a/<b>&.zip: Sig FOUND"}, {{"WarningDialog", "/a/<b>&.zip: Sig FOUND"}}, {{1, "/a/<b>&.zip: Sig FOUND"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    Outcome outcome = handle({c.output}, c.mode, temp.path() + "/Trash/files");
    EXPECT_EQ(outcome.log, c.log);
    EXPECT_EQ(outcome.dialogs, c.dialogs);
    EXPECT_EQ(outcome.notifications, c.notifications);
    EXPECT_EQ(outcome.restarts, c.restarts);
  }
}

TEST(OutputByMode, ADialogThatCannotBeLoaded) {
  for (std::string mode : {"", "Q"}) {
    SCOPED_TRACE("mode '" + mode + "'");
    TestScanHost host;
    host.fakes.dialogs.unloadable = {"WarningDialog", "QuarantinedDialog"};
    BatchSettings settings;
    settings.quarantineOrTrash = mode;
    ScanOutputHandler handler(host, settings, nullptr, nullptr);
    handler.dealWithOutput("/a/b.zip: Sig FOUND\n/a/b.zip: moved to '/q/b.zip'\n");
    handler.endOfOutput();
    EXPECT_EQ(host.fakes.log.count("Error loading Nib for document!"), 1);
    // The notification still tells the user, whether or not the dialog could be shown.
    EXPECT_EQ(host.notifications().size(), 1u);
    EXPECT_EQ(scanLogLines(host.fakes.log).front(), "/a/b.zip: Sig FOUND");
  }
}

TEST(OutputByMode, TrashModeWritesTheTrashRecordOfTheMovedFile) {
  TempDir temp;
  std::string files = temp.path() + "/Trash/files";
  createDirectories(files, 0700);
  TestScanHost host;
  BatchSettings settings;
  settings.quarantineOrTrash = "T";
  settings.trashFolder = files;
  ScanOutputHandler handler(host, settings, nullptr, nullptr);
  handler.dealWithOutput("/home/u/a b%.zip: Sig FOUND\n/home/u/a b%.zip: moved to '" + files + "/a b%.zip.001'\n");
  handler.endOfOutput();
  auto record = readFile(temp.path() + "/Trash/info/a b%.zip.001.trashinfo");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->starts_with("[Trash Info]\nPath=/home/u/a%20b%25.zip\nDeletionDate=")) << *record;
  EXPECT_TRUE(std::regex_search(*record, std::regex(R"(\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n$)")))
      << *record;
}

TEST(OutputLines, GetLastColon) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", -1}, {"no colon", -1}, {":", 0}, {":abc", 0}, {"/a:b: c FOUND", 4}, {"a::", 2}};
  for (const auto& [text, index] : cases) EXPECT_EQ(getLastColon(text), index) << text;
}

TEST(OutputLines, SafeTextShowsBadBytesAndKeepsGoodOnes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", "\\xff"},
      {"a\xc3", "a\\xc3"},                  // a sequence cut short
      {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong slash
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(safeText(bytes), shown);
}

}  // namespace
}  // namespace pembrix::test
