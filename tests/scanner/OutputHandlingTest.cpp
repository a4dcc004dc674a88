// SPDX-License-Identifier: GPL-2.0-or-later
// dealWithOutput over fakes of the platform: what reaches the scan log, the dialogs and the
// notifications for the client's output, however the pipe cuts it into chunks.
#include "scanner/ScanOutput.h"

#include "platform/Files.h"
#include "scanner/InfectionReports.h"
#include "scanner/TrashInfo.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TempDir.h"
#include "text/SafeText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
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
  std::vector<LineFacts> facts;  // what each printed line says
  std::vector<Shown> dialogs;
  Notifications notifications;
  int restarts = 0;
};

// A run that was handed these folders (or files), each with what stands there now.
ListedPaths listing(const std::vector<std::string>& paths) {
  ListedPaths listed;
  for (const auto& path : paths) listed.emplace(path, pathIdentity(path));
  return listed;
}

// Feeds `chunks` to one handler in `mode`, as one run of the client that was handed `listed`.
Outcome handle(const std::vector<std::string>& chunks, const ListedPaths& listed, const std::string& mode = "",
               const std::string& trashFolder = "", const std::string& quarantine = "/q") {
  TestScanHost host;
  BatchSettings settings;
  settings.action = actionOf(mode);
  settings.quarantineFolder = quarantine;
  settings.parameters = withTrash(trashFolder);
  Outcome outcome;
  ScanOutputHandler handler(host, settings, &listed, [&] {
    ++outcome.restarts;
    return true;
  });
  for (const auto& chunk : chunks) handler.dealWithOutput(chunk);
  handler.endOfOutput();
  outcome.log = scanLogLines(host.fakes.log);
  outcome.facts = host.fakes.log.facts();
  std::set<std::string> windows;
  for (const auto& shown : host.fakes.dialogs.shown) {
    EXPECT_TRUE(windows.insert(shown.dialogName).second) << "one window lists every file: " << shown.dialogName;
    for (const auto& row : shown.rows) outcome.dialogs.push_back({shown.dialogName, row});
  }
  outcome.notifications = host.notifications();
  return outcome;
}

// Begins with an empty line, as the client's output does. Neither that line nor the summary itself
// may reach the scan log in the tests below.
const std::string kSummary =
    "\n----------- SCAN SUMMARY -----------\nInfected files: 1\nTotal errors: 1\n"
    "Time: 0.004 sec (0 m 0 s)\nStart Date: 2026:12:20 19:35:01\nEnd Date:   2026:12:20 19:35:01\n";

// ---- chunking

const std::string kOutput =
    "/tmp/\xc3\xa9t\xc3\xa9/\xe2\x82\xac.txt: OK\n"
    "/tmp/b.zip: PembrixTest.Sig.UNOFFICIAL FOUND\n"
    "ERROR: Can't access file /tmp/missing\n"
    "/tmp/bad\xff\xfe.txt: OK\n" +
    kSummary + "/tmp/last.txt: OK";

std::vector<std::string> cutAt(const std::string& text, const std::vector<size_t>& cuts) {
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
    Outcome outcome = handle(chunks, listing({"/tmp"}));
    EXPECT_EQ(outcome.log, expectedLog);
    EXPECT_EQ(outcome.dialogs, (std::vector<Shown>{{"WarningDialog", "/tmp/b.zip: PembrixTest.Sig.UNOFFICIAL FOUND"}}));
    EXPECT_EQ(outcome.notifications, (Notifications{{1, "b.zip in /tmp\nThreat: PembrixTest.Sig.UNOFFICIAL"}}));
  }
}

// ---- lines by action mode

struct ModeCase {
  // `output` is what the client prints; the fields after it are what must come of it. Texts may
  // hold the placeholder "$D", which the test expands.
  std::string name, mode, output;
  std::vector<std::string> log;
  std::vector<Shown> dialogs;
  Notifications notifications;
  int restarts = 0;
};

TEST(OutputByMode, LinesDialogsNotificationsAndRestarts) {
  // "$D" is a folder of the case's own holding the files b.zip, c.exe and "x:y: z.zip"; the
  // quarantine folder is $D/q and the Trash $D/Trash.
  const std::string found = "$D/b.zip: Eicar-Test FOUND";
  const std::vector<ModeCase> cases = {
      {"report only: one infection and the summary",
       "",
       found + "\n" + kSummary,
       {found},
       {{"WarningDialog", found}},
       {{1, "b.zip in $D\nThreat: Eicar-Test"}}},
      {"trash mode: the agent moves the file, the path alone, no window",
       "T",
       found + "\n" + kSummary,
       {found, "$D/b.zip: moved to '$D/Trash/files/b.zip'"},
       {},
       {{3, "b.zip in $D\nThreat: Eicar-Test"}}},
      {"quarantine mode: one window lists both, a notification per infection",
       "Q",
       found + "\n$D/c.exe: Other.Sig FOUND\n",
       {found, "$D/b.zip: moved to '$D/q/b.zip'", "$D/c.exe: Other.Sig FOUND", "$D/c.exe: moved to '$D/q/c.exe'"},
       {{"QuarantinedDialog", found + "  \u2192  $D/q/b.zip"},
        {"QuarantinedDialog", "$D/c.exe: Other.Sig FOUND  \u2192  $D/q/c.exe"}},
       {{2, "b.zip in $D\nThreat: Eicar-Test\nNow: $D/q/b.zip"},
        {2, "c.exe in $D\nThreat: Other.Sig\nNow: $D/q/c.exe"}}},
      {"quarantine mode: a file that cannot be moved is reported as found",
       "Q",
       "$D/gone.zip: Sig FOUND\n",
       {"$D/gone.zip: Sig FOUND", "$D/gone.zip: not moved: it changed after it was scanned"},
       {{"WarningDialog", "$D/gone.zip: Sig FOUND"}},
       {{1, "gone.zip in $D\nThreat: Sig"}}},
      {"quarantine mode: a line that names a folder moves nothing",
       "Q",
       "$D/sub: Sig FOUND\n",
       {"$D/sub: Sig FOUND", "$D/sub: not moved: $D/sub is not a regular file"},
       {{"WarningDialog", "$D/sub: Sig FOUND"}},
       {{1, "sub in $D\nThreat: Sig"}}},
      {"trash mode: a path with colons comes out whole",
       "T",
       "$D/x:y: z.zip: Sig FOUND\n",
       {"$D/x:y: z.zip: Sig FOUND", "$D/x:y: z.zip: moved to '$D/Trash/files/x:y: z.zip'"},
       {},
       {{3, "x:y: z.zip in $D\nThreat: Sig"}}},
      // The engine skipped part of the file: no infection, so nothing is moved or shown as one.
      {"over MaxFileSize in report-only mode",
       "",
       "$D/big.bin: Heuristics.Limits.Exceeded.MaxFileSize FOUND\n",
       {"$D/big.bin: not scanned whole: over the engine's MaxFileSize"},
       {},
       {{7, "big.bin in $D\nOver the engine's MaxFileSize"}}},
      {"over MaxFiles in quarantine mode stays in place",
       "Q",
       "$D/b.zip: Heuristics.Limits.Exceeded.MaxFiles FOUND\n",
       {"$D/b.zip: not scanned whole: over the engine's MaxFiles"},
       {},
       {{7, "b.zip in $D\nOver the engine's MaxFiles"}}},
      {"over MaxScanSize in trash mode stays in place",
       "T",
       "$D/b.zip: Heuristics.Limits.Exceeded.MaxScanSize FOUND\n",
       {"$D/b.zip: not scanned whole: over the engine's MaxScanSize"},
       {},
       {{7, "b.zip in $D\nOver the engine's MaxScanSize"}}},
      {"other heuristics are detections",
       "",
       "$D/b.zip: Heuristics.Encrypted.Zip FOUND\n",
       {"$D/b.zip: Heuristics.Encrypted.Zip FOUND"},
       {{"WarningDialog", "$D/b.zip: Heuristics.Encrypted.Zip FOUND"}},
       {{1, "b.zip in $D\nThreat: Heuristics.Encrypted.Zip"}}},
      {"lines of five characters are logged, longer summary lines are not",
       "",
       "Time:\n-----\nInfec\nTime: 1\n------\nInfected files: 0\n",
       {"Time:", "-----", "Infec"},
       {},
       {}},
      {"a clean file's line only reaches the log", "", "/a/c.txt: OK\n", {"/a/c.txt: OK"}, {}, {}},
      {"a lost daemon: one restart, its line in place of the warning",
       "",
       "/a/1: OK\nWARNING: Can't connect to clamd.\n/a/2: OK\n",
       {"/a/1: OK", "clamd appears to have died - attempting restart...", "/a/2: OK"},
       {},
       {},
       1},
      {"the warning with a carriage return is only logged",
       "",
       "WARNING: Can't connect to clamd.\r\n",
       {"WARNING: Can't connect to clamd.\\x0d"},
       {},
       {},
       0},
      {"a connection error per remaining file restarts once",
       "",
       "/a/1: OK\n/a/2: no reply from clamd\n"
       "ERROR: Could not connect to clamd on LocalSocket /s: Connection refused\n"
       "ERROR: Could not connect to clamd on LocalSocket /s: Connection refused\n"
       "ERROR: Could not connect to clamd on LocalSocket /s: Connection refused\n",
       {"/a/1: OK", "/a/2: no reply from clamd", "clamd appears to have died - attempting restart..."},
       {},
       {},
       1},
      {"a clean folder named LOST FOUND is no infection",
       "",
       "/x/LOST FOUND: OK\nERROR: Can't access file /x/LOST FOUND\nWARNING: /x/LOST FOUND\n/x/LOST FOUND/a.txt: OK\n",
       {"/x/LOST FOUND: OK", "ERROR: Can't access file /x/LOST FOUND", "WARNING: /x/LOST FOUND",
        "/x/LOST FOUND/a.txt: OK"},
       {},
       {}},
      {"a line that only holds FOUND is no infection",
       "",
       "/a/b FOUND\n: Sig FOUND\n",
       {"/a/b FOUND", ": Sig FOUND"},
       {},
       {}},
      {"markup in a file name reaches the dialog as it is",
       "",
       "/a/<b>&.zip: Sig FOUND\n",
       {"/a/<b>&.zip: Sig FOUND"},
       {{"WarningDialog", "/a/<b>&.zip: Sig FOUND"}},
       {{1, "<b>&.zip in /a\nThreat: Sig"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const std::string& dir = temp.path();
    for (const char* name : {"b.zip", "c.exe", "x:y: z.zip"}) writeTestFile(dir + "/" + name, true);
    ASSERT_TRUE(createDirectory(dir + "/sub", 0700));
    auto expand = [&](std::string text) {
      for (size_t at = text.find("$D"); at != std::string::npos; at = text.find("$D", at + dir.size())) {
        text.replace(at, 2, dir);
      }
      return text;
    };
    auto expandAll = [&](std::vector<std::string> texts) {
      for (auto& text : texts) text = expand(text);
      return texts;
    };
    Outcome outcome = handle({expand(c.output)}, listing({dir, "/a", "/x"}), c.mode, dir + "/Trash/files", dir + "/q");
    EXPECT_EQ(outcome.log, expandAll(c.log));
    std::vector<Shown> dialogs = c.dialogs;
    for (auto& shown : dialogs) shown.row = expand(shown.row);
    EXPECT_EQ(outcome.dialogs, dialogs);
    Notifications notifications = c.notifications;
    for (auto& notification : notifications) notification.second = expand(notification.second);
    EXPECT_EQ(outcome.notifications, notifications);
    EXPECT_EQ(outcome.restarts, c.restarts);
    // What was moved is gone from its place; what was not scanned whole stays.
    bool moves = (c.mode == "Q" || c.mode == "T") && c.log.size() > 1;
    if (c.output.find("$D/b.zip: ") != std::string::npos) EXPECT_EQ(fileExists(dir + "/b.zip"), !moves);
    EXPECT_TRUE(fileExists(dir + "/sub"));
  }
}

// The client prints names raw: a file of a listed folder (a volume) named "x", a line feed and
// a path gives a line that names that path. Only what the run was handed is acted on.
TEST(OutputByListing, AResultForAPathThatWasNotListedMovesNothing) {
  struct Case {
    std::string name, output;
  };
  // $D/vol is the listed folder; $V the victim's folder, also the agent's working folder.
  const std::vector<Case> cases = {
      {"a volume file named with a line feed and an absolute path", "$D/vol/x\n$V/.profile: Sig FOUND\n"},
      {"the same with a relative path", "$D/vol/x\n.profile: Sig FOUND\n"},
      {"a path that climbs out of the listed folder", "$D/vol/../victim/.profile: Sig FOUND\n"},
      {"a folder that only begins like the listed one", "$D/volume/.profile: Sig FOUND\n"},
      {"a clean result for an unlisted path", "$D/vol/x\n$V/.profile: OK\n"},
  };
  for (const std::string mode : {"Q", "T", ""}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", mode '" + mode + "'");
      TempDir temp;
      const std::string& dir = temp.path();
      const std::string victim = dir + "/victim";
      ASSERT_TRUE(createDirectories(dir + "/vol", 0700));
      ASSERT_TRUE(createDirectories(dir + "/volume", 0700));
      ASSERT_TRUE(createDirectories(victim, 0700));
      writeTestFile(victim + "/.profile", true);
      writeTestFile(dir + "/volume/.profile", true);
      std::string output = c.output;
      for (auto [from, to] : {std::pair<std::string, std::string>{"$D", dir}, {"$V", victim}}) {
        for (size_t at = output.find(from); at != std::string::npos; at = output.find(from, at + to.size())) {
          output.replace(at, from.size(), to);
        }
      }
      // A relative path would be taken from the working folder.
      std::string before = std::filesystem::current_path();
      std::filesystem::current_path(victim);
      TestScanHost host;
      BatchSettings settings;
      settings.action = actionOf(mode);
      settings.quarantineFolder = dir + "/q";
      settings.parameters = withTrash(dir + "/Trash/files");
      ListedPaths listed = listing({dir + "/vol"});
      ScanOutputHandler handler(host, settings, &listed, nullptr);
      handler.dealWithOutput(output);
      handler.endOfOutput();
      std::filesystem::current_path(before);

      EXPECT_TRUE(fileExists(victim + "/.profile"));
      EXPECT_TRUE(fileExists(dir + "/volume/.profile"));
      EXPECT_FALSE(fileExists(dir + "/q"));
      EXPECT_FALSE(fileExists(dir + "/Trash"));
      EXPECT_TRUE(host.notifications().empty());
      EXPECT_TRUE(host.fakes.dialogs.shown.empty());
      EXPECT_TRUE(handler.result().answered.empty());
      std::string last = output.substr(0, output.size() - 1);
      last = last.substr(last.rfind('\n') + 1);
      EXPECT_EQ(scanLogLines(host.fakes.log).back(), "clamdscan said: " + last);
    }
  }
}

TEST(OutputByMode, ADialogThatCannotBeLoaded) {
  for (std::string mode : {"", "Q"}) {
    SCOPED_TRACE("mode '" + mode + "'");
    TempDir temp;
    std::string file = writeTestFile(temp.path() + "/b.zip", true);
    TestScanHost host;
    host.fakes.dialogs.unloadable = {"WarningDialog", "QuarantinedDialog"};
    BatchSettings settings;
    settings.action = actionOf(mode);
    settings.quarantineFolder = temp.path() + "/q";
    ListedPaths listed = listing({file});
    ScanOutputHandler handler(host, settings, &listed, nullptr);
    handler.dealWithOutput(file + ": Sig FOUND\n");
    handler.endOfOutput();
    EXPECT_EQ(host.fakes.log.count("Error loading Nib for document!"), 1);
    // The notification still tells the user, whether or not the dialog could be shown.
    EXPECT_EQ(host.notifications().size(), 1u);
    EXPECT_EQ(scanLogLines(host.fakes.log).front(), file + ": Sig FOUND");
  }
}

TEST(OutputByMode, TrashModeMovesTheFileWithItsTrashRecordAndNeverReplacesOne) {
  TempDir temp;
  std::string files = temp.path() + "/Trash/files";
  std::string home = temp.path() + "/home u";
  createDirectories(home, 0700);
  TestScanHost host;
  BatchSettings settings;
  settings.action = actionOf("T");
  settings.parameters = withTrash(files);
  // The same name twice: the second gets a name of its own, as a file manager would give it.
  for (int round = 0; round < 2; ++round) {
    std::string file = writeTestFile(home + "/a b%.zip", true);
    ListedPaths listed = listing({file});
    ScanOutputHandler handler(host, settings, &listed, nullptr);
    handler.dealWithOutput(file + ": Sig FOUND\n");
    handler.endOfOutput();
    EXPECT_FALSE(fileExists(file));
  }
  EXPECT_TRUE(fileExists(files + "/a b%.zip"));
  EXPECT_TRUE(fileExists(files + "/a b%.zip.001"));
  for (const char* name : {"a b%.zip", "a b%.zip.001"}) {
    auto record = readFile(temp.path() + "/Trash/info/" + name + ".trashinfo");
    ASSERT_TRUE(record) << name;
    EXPECT_TRUE(record->starts_with("[Trash Info]\nPath=" + trashInfoPathValue(home + "/a b%.zip") + "\nDeletionDate="))
        << *record;
    EXPECT_TRUE(std::regex_search(*record, std::regex(R"(\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n$)")))
        << *record;
  }
  EXPECT_EQ(scanLogLines(host.fakes.log).back(), home + "/a b%.zip: moved to '" + files + "/a b%.zip.001'");
}

TEST(OutputByMode, AnEngineThatSkipsSilentlyHasItsOkOverMaxFileSizeLoggedAsNotScannedWhole) {
  TempDir temp;
  std::string small = writeTestFile(temp.path() + "/small.bin", false, 1000);
  std::string large = writeTestFile(temp.path() + "/large.bin", false, 1001);
  TestScanHost host;
  ScanParameters parameters;
  parameters.unreportedMaxFileSize = 1000;
  BatchSettings settings;
  settings.parameters = std::make_shared<const ScanParameters>(parameters);
  ListedPaths listed = listing({small, large, temp.path()});
  ScanOutputHandler handler(host, settings, &listed, nullptr);
  handler.dealWithOutput(small + ": OK\n" + large + ": OK\n" + temp.path() + ": OK\n");
  handler.endOfOutput();
  EXPECT_EQ(scanLogLines(host.fakes.log),
            (std::vector<std::string>{small + ": OK", large + ": not scanned whole: over the engine's MaxFileSize",
                                      temp.path() + ": OK"}));
  EXPECT_EQ(
      host.notifications(),
      (Notifications{{kNotScannedWholeKind, "large.bin in " + parentPath(large) + "\nOver the engine's MaxFileSize"}}));
}

// Streamed to a clamd elsewhere, in list order, one line per file (as clamdscan 1.4.6 prints
// them): an OK for a file longer than the client's StreamMaxLength speaks for its first bytes
// only; the server's own limit comes back naming no file, and belongs to the file in flight.
TEST(OutputByMode, StreamedFilesOverTheClientsOrTheServersLimitAreNeverOk) {
  TempDir temp;
  const std::string& dir = temp.path();
  std::string a = writeTestFile(dir + "/a.bin", false, 1000), cut = writeTestFile(dir + "/cut.bin", false, 1001),
              refused = writeTestFile(dir + "/refused.bin", false, 900), gone = dir + "/gone.bin",
              refused2 = writeTestFile(dir + "/refused2.bin", false, 900),
              lost = writeTestFile(dir + "/lost.bin", false, 10), last = writeTestFile(dir + "/last.bin", true, 10);
  TestScanHost host;
  ScanParameters parameters;
  parameters.streamMaxLength = 1000;
  BatchSettings settings;
  settings.parameters = std::make_shared<const ScanParameters>(parameters);
  const std::vector<std::string> order{a, cut, refused, gone, refused2, lost, last};
  ListedPaths listed = listing(order);
  ScanOutputHandler handler(host, settings, &listed, [] { return false; });
  handler.setListOrder(order);
  const std::string unnamed = "Failed to parse reply: \"INSTREAM size limit exceeded. ERROR\"\n";
  handler.dealWithOutput(a + ": OK\n" + cut + ": OK\n" + unnamed + "ERROR: Can't access file " + gone + "\n" +
                         refused2 + ": INSTREAM size limit exceeded. ERROR\n" +
                         "ERROR: Could not connect to clamd on 127.0.0.1: Connection refused\n" + last +
                         ": PembrixTest.Sig.UNOFFICIAL FOUND\n" + unnamed);
  handler.endOfOutput();
  EXPECT_EQ(scanLogLines(host.fakes.log),
            (std::vector<std::string>{
                a + ": OK", cut + ": not scanned whole: longer than the stream's StreamMaxLength (1000 bytes)",
                refused + ": not scanned: larger than the engine accepts", "ERROR: Can't access file " + gone,
                refused2 + ": not scanned: larger than the engine accepts",
                "ERROR: Could not connect to clamd on 127.0.0.1: Connection refused",
                last + ": PembrixTest.Sig.UNOFFICIAL FOUND",
                // Past the end of the list: no file to pin it on; logged as the client printed it.
                unnamed.substr(0, unnamed.size() - 1)}));
  const auto& result = handler.result();
  EXPECT_EQ(result.answered, (std::unordered_set<std::string>{a, cut, refused, gone, refused2, last}));
  EXPECT_TRUE(result.lostDaemon);
  EXPECT_EQ(host.notifications().front(),
            (std::pair<int, std::string>{kNotScannedWholeKind, cut.substr(cut.rfind('/') + 1) + " in " +
                                                                   cut.substr(0, cut.rfind('/')) +
                                                                   "\nOver the engine's StreamMaxLength"}));
}

// A listed folder (a volume) streamed file by file: the server's refusal names no file, and the
// client is still inside the folder, so the folder is not scanned whole.
TEST(OutputByMode, AStreamedFolderWithAFileOverTheServersLimitIsNotScannedWhole) {
  TempDir temp;
  const std::string& folder = temp.path();
  std::string inside = writeTestFile(folder + "/inside.bin", false, 10);
  TestScanHost host;
  ScanParameters parameters;
  parameters.streamMaxLength = 1000;
  BatchSettings settings;
  settings.parameters = std::make_shared<const ScanParameters>(parameters);
  ListedPaths listed = listing({folder});
  ScanOutputHandler handler(host, settings, &listed, nullptr);
  handler.setListOrder({folder});
  handler.dealWithOutput(inside + ": OK\nFailed to parse reply: \"INSTREAM size limit exceeded. ERROR\"\n");
  handler.endOfOutput();
  EXPECT_EQ(scanLogLines(host.fakes.log),
            (std::vector<std::string>{inside + ": OK",
                                      folder + ": not scanned whole: a file in it is larger than the engine accepts"}));
  EXPECT_EQ(handler.result().answered, (std::unordered_set<std::string>{folder}));
}

// A line of the client longer than the splitter's bound cannot be a listed file's result (a
// listed path is far shorter): it is logged as cut, answers for no file, and the lines after it
// are read as ever.
TEST(OutputByListing, ALineOverTheBoundIsLoggedAsCutAndAnswersNothing) {
  const std::string huge = "/tmp/x: " + std::string(70 * 1024, 'S') + " FOUND";
  TestScanHost host;
  BatchSettings settings;
  const ListedPaths listed = listing({"/tmp/x", "/tmp/y"});
  ScanOutputHandler handler(host, settings, &listed, [] { return false; });
  const std::string output = huge + "\n/tmp/y: OK\n";
  for (size_t at = 0; at < output.size(); at += 1000) handler.dealWithOutput(output.substr(at, 1000));
  handler.endOfOutput();
  // Past the stamp by hand: the support's pattern would recurse once per byte of so long a line.
  std::vector<std::string> lines;
  for (const auto& printed : host.fakes.log.printed()) {
    lines.push_back(printed.substr(std::string("2027-01-03 10:00:00 ").size()));
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"clamdscan said: " + huge.substr(0, 64 * 1024) + " [line cut at 65536 bytes]\n",
                                      "/tmp/y: OK\n"}));
  EXPECT_EQ(handler.result().answered, (std::unordered_set<std::string>{"/tmp/y"}));
  EXPECT_TRUE(host.fakes.dialogs.shown.empty());
}

// What each line of the client's is travels with it, the file's name as its raw bytes: the
// journal takes detections, files not scanned whole, errors about a file and, when asked, clean
// results, and never the words about no listed file.
TEST(OutputKinds, EachLineOfTheClientsSaysWhatItIsWithTheRawName) {
  const std::string infected = "/home/ann/inf\xe9 cted.exe", clean = "/home/ann/clean.txt",
                    locked = "/home/ann/a: b.txt", big = "/home/ann/big.zip";
  auto listed = listing({infected, clean, locked, big});
  Outcome out = handle({infected + ": Pembrix.Test-1 FOUND\n" + clean + ": OK\n" + locked +
                        ": lstat() failed: Permission denied. ERROR\n" + big +
                        ": Heuristics.Limits.Exceeded.MaxFileSize FOUND\n/elsewhere/x: OK\n"},
                       listed);
  struct Expected {
    LineKind kind;
    std::string path, result, signature;
  };
  const std::vector<Expected> expected = {
      {LineKind::found, infected, "FOUND", "Pembrix.Test-1"},
      {LineKind::clean, clean, "OK", ""},
      {LineKind::error, locked, "lstat() failed: Permission denied. ERROR", ""},
      {LineKind::notScannedWhole, big, "not scanned whole: over the engine's MaxFileSize", ""},
      {LineKind::agent, "", "clamdscan said: /elsewhere/x: OK", ""},
  };
  ASSERT_EQ(out.facts.size(), expected.size()) << ::testing::PrintToString(out.log);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(out.log[i]);
    EXPECT_EQ(out.facts[i].kind, expected[i].kind);
    EXPECT_EQ(out.facts[i].path, expected[i].path);
    EXPECT_EQ(out.facts[i].result, expected[i].result);
    EXPECT_EQ(out.facts[i].signature, expected[i].signature);
  }
}

TEST(OutputLines, GetLastColon) {
  const std::vector<std::pair<std::string, int>> cases = {{"", -1},    {"no colon", -1},     {":", 0},
                                                          {":abc", 0}, {"/a:b: c FOUND", 4}, {"a::", 2}};
  for (const auto& [text, index] : cases) EXPECT_EQ(getLastColon(text), index) << text;
}

// One escape for every line that names a path: nothing in a name ends a line, starts a forged
// one, drives a terminal, or reads like an escape it is not.
TEST(OutputLines, SafeTextEscapesEveryControlBadByteAndBackslashTheSameWay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", "\\xff"},
      {"a\xc3", "a\\xc3"},                  // a sequence cut short
      {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong slash
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {"a\nb", "a\\nb"},
      {"a\\nb", "a\\\\nb"},  // a backslash and "n" never reads like a line feed
      {"\\", "\\\\"},
      {"cr\r", "cr\\x0d"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell\a back\b tab\t", "bell\\x07 back\\x08 tab\\x09"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x7f", "\\x7f"},
      {"\xc2\x85next\xc2\x9b", "\\xc2\\x85next\\xc2\\x9b"},  // C1: NEL and CSI
      {"\xc2\xa0", "\xc2\xa0"},                              // U+00A0 is printable
      {"\x85", "\\x85"},                                     // a lone C1 byte is no UTF-8
      {"dir\n2027-01-03 14:00:00 /home/v/r.pdf: Win.Trojan.Agent FOUND",
       "dir\\n2027-01-03 14:00:00 /home/v/r.pdf: Win.Trojan.Agent FOUND"},
  };
  for (const auto& [bytes, shown] : cases) {
    EXPECT_EQ(safeText(bytes), shown) << bytes;
    EXPECT_EQ(std::string(safeText(bytes)).find('\n'), std::string::npos);
  }
  // A program's words of several lines: each line escaped, the line feeds between them kept.
  EXPECT_EQ(safeLines("one\r\ntwo \x1b[2J\n"), "one\\x0d\ntwo \\x1b[2J\n");
  EXPECT_EQ(safeLines("last"), "last");
}

}  // namespace
}  // namespace pembrix::test
