// SPDX-License-Identifier: GPL-2.0-or-later
// The exclusion patterns, a worker's parameter sets, and the warning dialog's buttons, over
// fakes of the platform.
#include "scanner/ExclusionPatterns.h"
#include "scanner/FileRemover.h"
#include "scanner/PatientScanner.h"

#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace pembrix::test {
namespace {

// One entry of the exclusion preferences, with the three keys the compile step reads. It covers
// well-formed entries; the table below writes odd ones, such as a missing pattern or a flag given
// as "YES", as PrefValue directly.
PrefValue entry(const std::string& pattern, bool regEx, bool enabled = true) {
  return {{"excludeEnabled", enabled}, {"excludeRegEx", regEx}, {"excludePattern", pattern}};
}

// Pins HOME to /home/ann while a test runs, so that the home folder a plain tilde stands for is
// known, and puts the former value back afterwards. HOME belongs to the whole process, so these
// tests cannot share it with threads that need the real one.
class ExclusionTest : public ::testing::Test {
 protected:
  ExclusionTest() {
    // The value is copied into a string before setenv, because the pointer from getenv may no
    // longer hold the old text once the variable changes.
    if (const char* home = getenv("HOME")) oldHome_ = home;
    setenv("HOME", "/home/ann", 1);
  }
  ~ExclusionTest() override { setenv("HOME", oldHome_.c_str(), 1); }

  // Runs both stages in a row: excludePatternExpressions turns the preference entries into regular
  // expressions, then ExclusionPatterns::compile compiles them. A plain pattern that fails here
  // may therefore be wrong in its escaping or in the matching.
  ExclusionPatterns compile(const PrefValue& entries) {
    return ExclusionPatterns::compile(excludePatternExpressions(entries), log, "worker");
  }

  // GoogleTest builds a new fixture per test, so this log starts empty, but compiles within one
  // test all write to it.
  FakeLog log;

 private:
  std::string oldHome_;
};

TEST_F(ExclusionTest, PatternsAgainstPaths) {
  struct Case {
    std::string name;
    PrefValue entries;
    std::vector<std::string> excluded, scanned;
  };
  const std::vector<Case> cases = {
      {"plain text is literal", PrefValue::array({entry("a.b", false)}), {"/x/a.b"}, {"/x/aXb"}},
      {"a plain asterisk is an asterisk",
       PrefValue::array({entry("*.tmp", false)}),
       {"/x/*.tmp", "/x/a*.tmp/y"},
       {"/x/file.tmp"}},
      {"a plain tilde is the home folder",
       PrefValue::array({entry("~/Downloads", false)}),
       {"/home/ann/Downloads/a.zip", "/mnt/home/ann/Downloads"},
       {"/x/Downloads/a.zip", "/x/~/Downloads"}},
      {"a plain tilde with a user name is that user's home",
       PrefValue::array({entry("~root/.cache", false)}),
       {"/root/.cache/x"},
       {"/home/ann/.cache/x"}},
      {"an unknown user's tilde stays",
       PrefValue::array({entry("~nosuchuser42/x", false)}),
       {"/a/~nosuchuser42/x"},
       {"/home/nosuchuser42/x"}},
      {"every special character of plain text is literal",
       PrefValue::array({entry("a\\b[c^d$e|f?g+h(i)j", false)}),
       {"/x/a\\b[c^d$e|f?g+h(i)j"},
       {"/x/ab[c^d$e|f?g+h(i)j", "/x/a\\bc"}},
      {"brackets and braces of plain text are literal",
       PrefValue::array({entry("x]{2}", false), entry("copy{2}", false)}),
       {"/a/x]{2}", "/a/copy{2}.txt"},
       {"/a/x]]", "/a/copyy.txt"}},
      {"an expression anchored at the end", PrefValue::array({entry("dmg$", true)}), {"/x/a.dmg"}, {"/x/a.dmg.txt"}},
      {"an expression anchored at the start matches the last component",
       PrefValue::array({entry("^tmp", true)}),
       {"/x/tmpfile", "tmp/a"},
       {"/x/atmp", "/tmpx/file"}},
      {"an expression is not tilde-expanded", PrefValue::array({entry("~/x", true)}), {"/a/~/x"}, {"/home/ann/x"}},
      {"matching is case-sensitive", PrefValue::array({entry("\\.EXE$", true)}), {"/a/b.EXE"}, {"/a/b.exe"}},
      {"an invalid expression excludes nothing, the others still apply",
       PrefValue::array({entry("(unbalanced", true), entry("\\.log$", true)}),
       {"/a/x.log"},
       {"/a/(unbalanced", "/a/x.txt"}},
      {"a disabled entry is ignored", PrefValue::array({entry("a", false, false)}), {}, {"/a/a"}},
      {"an enabled entry with an empty pattern excludes nothing",
       PrefValue::array({entry("", false), entry("", true)}),
       {},
       {"/a/b"}},
      {"an entry without a pattern string is skipped",
       PrefValue::array({PrefValue{{"excludeEnabled", true}, {"excludeRegEx", true}},
                         PrefValue{{"excludeEnabled", true}, {"excludeRegEx", true}, {"excludePattern", 5}}}),
       {},
       {"/a/5"}},
      {"bytes that are not UTF-8 are single characters",
       PrefValue::array({entry("^caf.\\.txt$", true), entry("[\xe9]x$", true)}),
       {"/a/caf\xe9.txt", "/a/\xe9x"},
       {"/a/caf\xc3\xa9.txt", "/a/\xc3\xa9x"}},
      {"a UTF-8 name matched byte by byte",
       PrefValue::array({entry("^caf..$", true)}),
       {"/a/caf\xc3\xa9"},
       {"/a/caf\xe9"}},
      {"POSIX bracket classes and intervals",
       PrefValue::array({entry("^[[:digit:]]{3}[[:alpha:]]+$", true)}),
       {"/a/123abc"},
       {"/a/12abc", "/a/123"}},
      {"a full stop and a bracket inside brackets are members",
       PrefValue::array({entry("^[.]txt$", true), entry("^x[]a]$", true), entry("^y[^]a]$", true)}),
       {"/a/.txt", "/a/x]", "/a/yb"},
       {"/a/atxt", "/a/y]"}},
      {"a newline in a name is an ordinary character",
       PrefValue::array({entry("a.b", true), entry("^x$", true)}),
       {"/d/a\nb"},
       {"/d/x\ny"}},
      {"the platform's boolean conversion of the flags",
       PrefValue::array({PrefValue{{"excludeEnabled", "YES"}, {"excludeRegEx", 1}, {"excludePattern", "z$"}}}),
       {"/a/z"},
       {"/a/z."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExclusionPatterns patterns = compile(c.entries);
    for (const auto& path : c.excluded) EXPECT_TRUE(patterns.excludes(path)) << path;
    for (const auto& path : c.scanned) EXPECT_FALSE(patterns.excludes(path)) << path;
  }
}

// The valid second entry must add no message, so one line for two entries shows that the log names
// the failure alone.
TEST_F(ExclusionTest, AnInvalidExpressionIsLoggedOncePerReading) {
  compile(PrefValue::array({entry("(", true), entry("a", true)}));
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains("worker: the exclusion pattern \"(\" is not a valid regular expression"));
}

TEST_F(ExclusionTest, APatternTheMatcherRefusesIsLoggedWithItsReasonAndExcludesNothing) {
  struct Case {
    std::string pattern, reason;
  };
  std::string tooLarge;
  for (int i = 0; i < 1000; ++i) tooLarge += "[a-z]{1000}";
  const std::vector<Case> cases = {
      {"(unbalanced", "missing )"},
      {"[z-a]", "invalid character class range"},
      {"((a{10}){10}){11}", "invalid repetition size"},
      {tooLarge, "pattern too large"},
      {"^[[=a=]]$", "equivalence classes and collating elements"},
      {"x[ab[.-.]]", "equivalence classes and collating elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    FakeLog fresh;
    auto patterns = ExclusionPatterns::compile({c.pattern, "\\.log$"}, fresh, "worker");
    EXPECT_EQ(patterns.size(), 1u);
    EXPECT_EQ(fresh.lines().size(), 1u);
    EXPECT_TRUE(
        fresh.contains("worker: the exclusion pattern \"" + c.pattern + "\" is not a valid regular expression"));
    EXPECT_TRUE(fresh.contains(c.reason));
    EXPECT_TRUE(fresh.contains("it excludes nothing"));
    EXPECT_TRUE(patterns.excludes("/a/x.log"));
  }
}

// Backtracking matchers take exponential time on these; a match here must finish at once
// (the test's timeout is the bound).
TEST_F(ExclusionTest, CatastrophicPatternsMatchInLinearTime) {
  // Without a closing "c", a backtracking matcher tries the ways to split 45 letters into ones and
  // twos, about 1.8 billion of them, before it gives up. The second pattern has the same trouble
  // with its nested repetitions.
  ExclusionPatterns patterns = compile(PrefValue::array({entry("(a|aa)*c", true), entry("(x+x+)+y", true)}));
  EXPECT_FALSE(patterns.excludes("/d/" + std::string(45, 'a')));
  EXPECT_FALSE(patterns.excludes("/d/" + std::string(38, 'x')));
  // At this length even quadratic work would mean some ten billion steps, so this line catches
  // slowdowns that the short names would hide.
  EXPECT_FALSE(patterns.excludes("/d/" + std::string(100000, 'a')));
  // The same names with the awaited last letter do match, which proves that the patterns were
  // compiled and that the false results above are real answers.
  EXPECT_TRUE(patterns.excludes("/d/" + std::string(45, 'a') + "c"));
  EXPECT_TRUE(patterns.excludes("/d/" + std::string(38, 'x') + "y"));
}

TEST_F(ExclusionTest, TheFilterRemovesEachPathOnceAndKeepsTheOrder) {
  // "/a/x.tmp" matches both patterns and "/tmp/3" just the plain one, so a filter that collected
  // paths per pattern would return the first one twice.
  ExclusionPatterns patterns = compile(PrefValue::array({entry("\\.tmp$", true), entry("tmp", false)}));
  std::vector<std::string> scanList = {"/a/1", "/a/x.tmp", "/a/2", "/tmp/3", "/a/4"};
  // The call returns the excluded paths and takes them out of scanList in place. The next check
  // reads what this call left behind, so the two must stay in this order.
  EXPECT_EQ(patterns.determineWhatToScan(scanList), (std::vector<std::string>{"/a/x.tmp", "/tmp/3"}));
  EXPECT_EQ(scanList, (std::vector<std::string>{"/a/1", "/a/2", "/a/4"}));
}

TEST(ExclusionEscaping, EverySpecialCharacterOfAPlainPatternGetsOneBackslash) {
  // Of the 14 characters, 13 get a backslash. The closing square bracket stays bare, because it
  // means nothing special once its opening partner is escaped.
  EXPECT_EQ(escapePlainPattern("\\[^$.|?*+()]{}"), "\\\\\\[\\^\\$\\.\\|\\?\\*\\+\\(\\)]\\{\\}");
  EXPECT_EQ(escapePlainPattern("plain"), "plain");
}

// ---- a worker's parameter sets

TEST(WorkerParameters, EachSetIsBuiltOnceAndKeptWhole) {
  TestScanHost host;
  host.workingFolder = "/w";
  PatientScanner scanner(host);
  scanner.setMyName("firstPatientScanner");

  ScanParameters quarantine{
      "/c/bin/clamdscan", {"--stdout"}, InfectedAction::quarantine, "/Users/u/Quarantine", "/t/files"};
  quarantine.exclusions = std::make_shared<const ExclusionPatterns>(ExclusionPatterns::compile(
      excludePatternExpressions(PrefValue::array({entry("\\.part$", true)})), host.fakes.log, "worker"));
  auto quarantineSet = std::make_shared<const ScanParameters>(quarantine);
  scanner.setMenuAndParams(quarantineSet);
  auto first = scanner.batchSettings();
  EXPECT_EQ(first->parameters, quarantineSet) << "a view of the set, not a copy";
  EXPECT_EQ(first->parameters->executable, "/c/bin/clamdscan");
  EXPECT_EQ(first->action, InfectedAction::quarantine);
  EXPECT_EQ(first->quarantineFolder, "/Users/u/Quarantine");
  EXPECT_EQ(first->moveFolder(), "/Users/u/Quarantine");
  EXPECT_EQ(first->workingFolder, "/w");
  EXPECT_EQ(scanner.scanListPath(*first), "/w/PembrixVaktorScanList_firstPatientScanner.txt");
  EXPECT_TRUE(first->excludes("/a/b.part"));

  // The next start of watching: a new set; a batch that holds the old one keeps it unchanged.
  ScanParameters reportOnly{"/c/bin/clamdscan", {"--stdout"}, InfectedAction::report, "", "/t/files"};
  scanner.setMenuAndParams(std::make_shared<const ScanParameters>(reportOnly));
  auto second = scanner.batchSettings();
  EXPECT_EQ(second->action, InfectedAction::report);
  EXPECT_EQ(second->quarantineFolder, "/Users/u/Quarantine") << "kept from the last quarantining set";
  EXPECT_FALSE(second->excludes("/a/b.part"));
  EXPECT_TRUE(first->excludes("/a/b.part"));
  EXPECT_EQ(first->action, InfectedAction::quarantine);
}

TEST(WorkerParameters, TheMoveFolderFollowsTheModeAndReportOnlyHasNone) {
  BatchSettings settings;
  settings.parameters = std::make_shared<const ScanParameters>(
      ScanParameters{"/c/bin/clamdscan", {"--multiscan", "--stdout"}, InfectedAction::trash, "", "/t/files"});
  settings.quarantineFolder = "/q";
  settings.action = InfectedAction::quarantine;
  EXPECT_EQ(settings.moveFolder(), "/q");
  settings.action = InfectedAction::trash;
  EXPECT_EQ(settings.moveFolder(), "/t/files");
  auto reportOnly = settings.reportOnly();
  EXPECT_EQ(reportOnly->parameters, settings.parameters) << "the same set, its arguments unchanged";
  EXPECT_EQ(reportOnly->action, InfectedAction::report);
  EXPECT_EQ(reportOnly->moveFolder(), std::nullopt);
}

// ---- the warning dialog's buttons

// Over real files in a folder of the test's, the home Trash inside it.
class FileRemoverButtons : public ::testing::Test {
 protected:
  FileRemoverButtons() {
    if (const char* value = getenv("XDG_DATA_HOME")) oldDataHome_ = value;
    setenv("XDG_DATA_HOME", (temp.path() + "/data").c_str(), 1);
  }
  ~FileRemoverButtons() override {
    if (oldDataHome_.empty()) {
      unsetenv("XDG_DATA_HOME");
    } else {
      setenv("XDG_DATA_HOME", oldDataHome_.c_str(), 1);
    }
  }
  std::string trashed(const std::string& name) const { return temp.path() + "/data/Trash/files/" + name; }
  TempDir temp;

 private:
  std::string oldDataHome_;
};

TEST_F(FileRemoverButtons, Table) {
  struct Case {
    std::string name;
    // Makes the file and answers the dialog's line and what the worker recorded; may change it after.
    std::function<std::pair<std::string, MoveSource>(const std::string& dir)> scene;
    std::string button;
    bool optionHeld = false;
    std::vector<std::string> trashedNames;  // in the home Trash afterwards
    bool revealed = false;
    int beeps = 0;
    bool closed = true;
    std::string told;  // the dialog's message afterwards ends with this, when it stays
  };
  auto plain = [](const std::string& file) {
    return [file](const std::string& dir) {
      std::string path = dir + "/" + file;
      EXPECT_TRUE(writeText(path, "infected\n"));
      return std::make_pair(path + ": Sig FOUND", takenNow(path));
    };
  };
  const std::vector<Case> cases = {
      {"the delete button moves the file to the Trash",
       plain("a b.zip"),
       "deleteButton",
       false,
       {"a b.zip"},
       false,
       0,
       true,
       ""},
      {"a path with a colon is taken up to the last colon",
       plain("x: y.zip"),
       "deleteButton",
       false,
       {"x: y.zip"},
       false,
       0,
       true,
       ""},
      {"a file whose folder became a link since it was scanned stays, its dialog telling why",
       [](const std::string& dir) {
         std::string d = dir + "/d";
         createDirectories(d, 0700);
         createDirectories(dir + "/victim", 0700);
         EXPECT_TRUE(writeText(d + "/f.zip", "infected\n"));
         EXPECT_TRUE(writeText(dir + "/victim/f.zip", "victim's own\n"));
         MoveSource taken = takenNow(d + "/f.zip");
         EXPECT_EQ(rename(d.c_str(), (dir + "/old").c_str()), 0);
         EXPECT_EQ(symlink((dir + "/victim").c_str(), d.c_str()), 0);
         return std::make_pair(d + "/f.zip: Sig FOUND", taken);
       },
       "deleteButton",
       false,
       {},
       false,
       1,
       false,
       "/d/f.zip: not moved: it changed after it was scanned"},
      {"a file already gone: a beep, and the dialog closes",
       [](const std::string& dir) {
         std::string path = dir + "/gone.zip";
         EXPECT_TRUE(writeText(path, "infected\n"));
         MoveSource taken = takenNow(path);
         unlink(path.c_str());
         return std::make_pair(path + ": Sig FOUND", taken);
       },
       "deleteButton",
       false,
       {},
       false,
       1,
       true,
       ""},
      {"a message without a colon: a beep, the dialog stays",
       [](const std::string&) { return std::make_pair(std::string("no path FOUND"), MoveSource{}); },
       "deleteButton",
       false,
       {},
       false,
       1,
       false,
       ""},
      {"the other button leaves the file", plain("kept.zip"), "keepButton", false, {}, false, 0, true, ""},
      {"the other button with Alt held also shows the file",
       plain("kept.zip"),
       "keepButton",
       true,
       {},
       true,
       0,
       true,
       ""},
      {"Alt with a message without a colon shows nothing",
       [](const std::string&) { return std::make_pair(std::string("no path"), MoveSource{}); },
       "keepButton",
       true,
       {},
       false,
       0,
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestPlatform tp;
    auto [message, taken] = c.scene(dir.path());
    auto remover = std::make_shared<FileRemover>(tp.workspace, tp.app, tp.dialogs, message, taken);
    int id = tp.dialogs.showDialog("WarningDialog", message, [remover](const std::string& b, bool alt, int i) {
      remover->moveToTrash(b, alt, i);
    });
    tp.dialogs.press(id, c.button, c.optionHeld);
    std::vector<std::string> inTrash = directoryEntries(temp.path() + "/data/Trash/files");
    std::sort(inTrash.begin(), inTrash.end());
    EXPECT_EQ(inTrash, c.trashedNames);
    for (const auto& name : inTrash) {
      EXPECT_EQ(contentsOf(trashed(name)), "infected\n");
      EXPECT_TRUE(fileExists(temp.path() + "/data/Trash/info/" + name + ".trashinfo"));
      unlink(trashed(name).c_str());
      unlink((temp.path() + "/data/Trash/info/" + name + ".trashinfo").c_str());
    }
    if (c.revealed) {
      EXPECT_EQ(tp.workspace.revealed, std::vector<std::string>{message.substr(0, message.rfind(':'))});
    } else {
      EXPECT_TRUE(tp.workspace.revealed.empty());
    }
    EXPECT_EQ(tp.app.beeps, c.beeps);
    EXPECT_EQ(tp.dialogs.shown[0].closed, c.closed);
    if (!c.told.empty()) {
      EXPECT_TRUE(tp.dialogs.shown[0].message.ends_with(c.told)) << tp.dialogs.shown[0].message;
      EXPECT_TRUE(tp.dialogs.shown[0].message.starts_with(message)) << tp.dialogs.shown[0].message;
    }
    if (c.name.find("link") != std::string::npos) {
      EXPECT_EQ(contentsOf(dir.path() + "/victim/f.zip"), "victim's own\n");
      EXPECT_EQ(contentsOf(dir.path() + "/old/f.zip"), "infected\n");
    }
  }
}

TEST_F(FileRemoverButtons, TwoDialogsAreAnsweredOneByOne) {
  TestPlatform tp;
  std::vector<int> ids;
  std::vector<std::string> paths;
  for (std::string name : {"1.zip", "2.zip"}) {
    paths.push_back(temp.path() + "/" + name);
    ASSERT_TRUE(writeText(paths.back(), "infected\n"));
    auto remover = std::make_shared<FileRemover>(tp.workspace, tp.app, tp.dialogs, paths.back() + ": Sig FOUND",
                                                 takenNow(paths.back()));
    ids.push_back(
        tp.dialogs.showDialog("WarningDialog", paths.back() + ": Sig FOUND",
                              [remover](const std::string& b, bool alt, int i) { remover->moveToTrash(b, alt, i); }));
  }
  tp.dialogs.press(ids[1], "deleteButton");
  EXPECT_EQ(directoryEntries(temp.path() + "/data/Trash/files"), std::vector<std::string>{"2.zip"});
  EXPECT_TRUE(fileExists(paths[0]));
  EXPECT_FALSE(tp.dialogs.shown[0].closed);
  EXPECT_TRUE(tp.dialogs.shown[1].closed);
  tp.dialogs.press(ids[0], "keepButton");
  EXPECT_EQ(directoryEntries(temp.path() + "/data/Trash/files"), std::vector<std::string>{"2.zip"});
  EXPECT_TRUE(fileExists(paths[0]));
  EXPECT_TRUE(tp.dialogs.shown[0].closed);
}

}  // namespace
}  // namespace pembrix::test
