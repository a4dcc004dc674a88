// SPDX-License-Identifier: GPL-2.0-or-later
// The exclusion patterns, a worker's parameter sets, and the warning dialog's buttons, over
// fakes of the platform.
#include "scanner/ExclusionPatterns.h"
#include "scanner/FileRemover.h"
#include "scanner/PatientScanner.h"

#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pembrix::test {
namespace {

PrefValue entry(const std::string& pattern, bool regEx, bool enabled = true) {
  return {{"excludeEnabled", enabled}, {"excludeRegEx", regEx}, {"excludePattern", pattern}};
}

class ExclusionTest : public ::testing::Test {
 protected:
  ExclusionTest() {
    if (const char* home = getenv("HOME")) oldHome_ = home;
    setenv("HOME", "/home/ann", 1);
  }
  ~ExclusionTest() override { setenv("HOME", oldHome_.c_str(), 1); }

  ExclusionPatterns compile(const PrefValue& entries) {
    return ExclusionPatterns::compile(excludePatternExpressions(entries), log, "worker");
  }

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
  ExclusionPatterns patterns = compile(PrefValue::array({entry("(a|aa)*c", true), entry("(x+x+)+y", true)}));
  EXPECT_FALSE(patterns.excludes("/d/" + std::string(45, 'a')));
  EXPECT_FALSE(patterns.excludes("/d/" + std::string(38, 'x')));
  EXPECT_FALSE(patterns.excludes("/d/" + std::string(100000, 'a')));
  EXPECT_TRUE(patterns.excludes("/d/" + std::string(45, 'a') + "c"));
  EXPECT_TRUE(patterns.excludes("/d/" + std::string(38, 'x') + "y"));
}

TEST_F(ExclusionTest, TheFilterRemovesEachPathOnceAndKeepsTheOrder) {
  ExclusionPatterns patterns = compile(PrefValue::array({entry("\\.tmp$", true), entry("tmp", false)}));
  std::vector<std::string> scanList = {"/a/1", "/a/x.tmp", "/a/2", "/tmp/3", "/a/4"};
  EXPECT_EQ(patterns.determineWhatToScan(scanList), (std::vector<std::string>{"/a/x.tmp", "/tmp/3"}));
  EXPECT_EQ(scanList, (std::vector<std::string>{"/a/1", "/a/2", "/a/4"}));
}

TEST(ExclusionEscaping, EverySpecialCharacterOfAPlainPatternGetsOneBackslash) {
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

TEST(FileRemoverButtons, Table) {
  struct Case {
    std::string name, message, button;
    bool optionHeld = false, trashWorks = true;
    std::vector<std::string> trashed, revealed;
    int beeps = 0;
    bool closed = true;
  };
  const std::string line = "/Users/u/a b.zip: Eicar FOUND";
  TempDir temp;
  const std::string stuck = temp.write("stuck.zip", "infected");
  const std::vector<Case> cases = {
      {"a file that is still there after a failed move keeps its dialog",
       stuck + ": Sig FOUND",
       "deleteButton",
       false,
       false,
       {stuck},
       {},
       1,
       false},
      {"the delete button moves the file to the Trash",
       line,
       "deleteButton",
       false,
       true,
       {"/Users/u/a b.zip"},
       {},
       0,
       true},
      {"a path with a colon is taken up to the last colon",
       "/a/x: y.zip: Sig FOUND",
       "deleteButton",
       false,
       true,
       {"/a/x: y.zip"},
       {},
       0,
       true},
      {"a file already gone: a beep, and the dialog closes",
       line,
       "deleteButton",
       false,
       false,
       {"/Users/u/a b.zip"},
       {},
       1,
       true},
      {"a message without a colon: a beep, the dialog stays",
       "no path FOUND",
       "deleteButton",
       false,
       true,
       {},
       {},
       1,
       false},
      {"the other button leaves the file", line, "keepButton", false, true, {}, {}, 0, true},
      {"the other button with Alt held also shows the file",
       line,
       "keepButton",
       true,
       true,
       {},
       {"/Users/u/a b.zip"},
       0,
       true},
      {"Alt with a message without a colon shows nothing", "no path", "keepButton", true, true, {}, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlatform tp;
    tp.workspace.trashResult = c.trashWorks;
    auto remover = std::make_shared<FileRemover>(tp.workspace, tp.app, tp.dialogs, c.message);
    int id = tp.dialogs.showDialog("WarningDialog", c.message, [remover](const std::string& b, bool alt, int i) {
      remover->moveToTrash(b, alt, i);
    });
    tp.dialogs.press(id, c.button, c.optionHeld);
    EXPECT_EQ(tp.workspace.trashed, c.trashed);
    EXPECT_EQ(tp.workspace.revealed, c.revealed);
    EXPECT_EQ(tp.app.beeps, c.beeps);
    EXPECT_EQ(tp.dialogs.shown[0].closed, c.closed);
  }
}

TEST(FileRemoverButtons, TwoDialogsAreAnsweredOneByOne) {
  TestPlatform tp;
  std::vector<int> ids;
  for (std::string path : {"/a/1.zip", "/a/2.zip"}) {
    auto remover = std::make_shared<FileRemover>(tp.workspace, tp.app, tp.dialogs, path + ": Sig FOUND");
    ids.push_back(
        tp.dialogs.showDialog("WarningDialog", path + ": Sig FOUND",
                              [remover](const std::string& b, bool alt, int i) { remover->moveToTrash(b, alt, i); }));
  }
  tp.dialogs.press(ids[1], "deleteButton");
  EXPECT_EQ(tp.workspace.trashed, std::vector<std::string>{"/a/2.zip"});
  EXPECT_FALSE(tp.dialogs.shown[0].closed);
  EXPECT_TRUE(tp.dialogs.shown[1].closed);
  tp.dialogs.press(ids[0], "keepButton");
  EXPECT_EQ(tp.workspace.trashed, std::vector<std::string>{"/a/2.zip"});
  EXPECT_TRUE(tp.dialogs.shown[0].closed);
}

}  // namespace
}  // namespace pembrix::test
