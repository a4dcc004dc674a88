// SPDX-License-Identifier: GPL-2.0-or-later
// The report-only window's Trash button on real files: it moves the file the worker took, by the
// handles recorded then, so that a folder exchanged for a link to another user's folder between
// the detection and the press moves nothing of theirs, and the window tells why.
#include "platform/Files.h"
#include "scanner/DetectionMover.h"
#include "scanner/InfectionReports.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "text/ScanLogLine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace pembrix::test {
namespace {

// What a worker records of a file it takes; every file here is there when it is taken.
MoveSource taken(const std::string& path) {
  EXPECT_TRUE(pathIdentity(path)) << path;
  return takenNow(path);
}

// A drop folder with the attacker's folder d holding an infected file, a victim's folder with a
// file of the same name, and the home Trash of the test's own.
struct Scene {
  TempDir temp;
  std::string drop = temp.path() + "/drop", d = drop + "/d", victim = temp.path() + "/victim",
              trashFiles = temp.path() + "/data/Trash/files", trashInfo = temp.path() + "/data/Trash/info";
  std::string oldDataHome;
  Scene() {
    if (const char* value = getenv("XDG_DATA_HOME")) oldDataHome = value;
    setenv("XDG_DATA_HOME", (temp.path() + "/data").c_str(), 1);
    createDirectories(d, 0777);
    createDirectories(victim, 0700);
    EXPECT_TRUE(writeText(d + "/report.pdf", "attacker's infected file\n"));
    EXPECT_TRUE(writeText(victim + "/report.pdf", "victim's own file\n"));
  }
  ~Scene() {
    if (oldDataHome.empty()) {
      unsetenv("XDG_DATA_HOME");
    } else {
      setenv("XDG_DATA_HOME", oldDataHome.c_str(), 1);
    }
  }
  bool victimIntact() const { return contentsOf(victim + "/report.pdf") == "victim's own file\n"; }
  // The attacker's folder becomes a link to the victim's, as a rename exchange leaves it.
  void swapParentForLink() const {
    EXPECT_EQ(rename(d.c_str(), (drop + "/old").c_str()), 0);
    EXPECT_EQ(symlink(victim.c_str(), d.c_str()), 0);
  }
};

TEST(TrashButton, AFileWhoseFolderBecameALinkAfterTheScanStaysAndTheWindowSaysWhy) {
  Scene s;
  TestScanHost host;
  host.fakes.strings.texts = {{"WINDOW_FOUND", "%d infected files were found."}};
  const std::string other = s.drop + "/other.zip";
  ASSERT_TRUE(writeText(other, "attacker's infected file\n"));
  const std::string swapped = s.d + "/report.pdf";
  reportFound(host, swapped + ": Sig FOUND", swapped + ": Sig FOUND", taken(swapped));
  reportFound(host, other + ": Sig FOUND", other + ": Sig FOUND", taken(other));
  s.swapParentForLink();
  auto& shown = host.fakes.dialogs.shown;
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].rows.size(), 2u);

  host.fakes.dialogs.pressList(0, "deleteButton", {});
  EXPECT_TRUE(s.victimIntact()) << "the victim's file is where it was";
  EXPECT_EQ(contentsOf(s.drop + "/old/report.pdf"), "attacker's infected file\n") << "and so is the one scanned";
  EXPECT_EQ(directoryEntries(s.trashFiles), std::vector<std::string>{"other.zip"}) << "the unchanged file is moved";
  EXPECT_TRUE(fileExists(s.trashInfo + "/other.zip.trashinfo"));
  EXPECT_EQ(directoryEntries(s.trashInfo).size(), 1u) << "no record is left for the file not moved";
  EXPECT_EQ(host.fakes.app.beeps, 1);
  EXPECT_FALSE(shown[0].closed) << "the file not moved stays listed";
  EXPECT_EQ(shown[0].rows, std::vector<std::string>{swapped + ": Sig FOUND"});
  EXPECT_NE(shown[0].message.find(swapped + ": not moved: it changed after it was scanned"), std::string::npos)
      << shown[0].message;

  // Left with the other button, the window closes; nothing else moved.
  host.fakes.dialogs.pressList(0, "keepButton", {});
  EXPECT_TRUE(shown[0].closed);
  EXPECT_TRUE(s.victimIntact());
}

// Every press leaves its line of what the user chose, in the form of an action, never a result.
TEST(TrashButton, EveryPressWritesItsActionLine) {
  Scene s;
  TestScanHost host;
  const std::string moved = s.drop + "/moved.zip", kept = s.drop + "/kept.zip", shown = s.drop + "/shown.zip";
  const std::string swapped = s.d + "/report.pdf";
  for (const auto& path : {moved, kept, shown}) ASSERT_TRUE(writeText(path, "infected\n"));
  for (const auto& path : {moved, swapped, kept, shown}) {
    reportFound(host, path + ": Sig FOUND", path + ": Sig FOUND", taken(path));
  }
  s.swapParentForLink();
  host.fakes.dialogs.pressList(0, "deleteButton", {0, 1});
  host.fakes.dialogs.pressList(0, "showButton", {2});     // shown.zip; the failed one is row 0 now
  host.fakes.dialogs.pressList(0, "keepButton", {0, 1});  // report.pdf and kept.zip
  host.fakes.dialogs.pressList(0, "keepButton", {});

  std::vector<std::string> lines;
  for (const std::string& line : host.fakes.log.printed()) {
    EXPECT_TRUE(isScanLogAction(line)) << line;
    lines.push_back(line.substr(20, line.size() - 21));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[action] " + moved + ": moved to the Trash by the user",
                       "[action] " + swapped + ": move to the Trash failed: it changed after it was scanned",
                       "[action] " + shown + ": shown in the file manager by the user",
                       "[action] " + swapped + ": left in place by the user",
                       "[action] " + kept + ": left in place by the user",
                       "[action] " + shown + ": left in place by the user",
                   }));
  EXPECT_EQ(host.fakes.workspace.revealed, std::vector<std::string>{shown});
}

// The attack as a race: while the button's move runs, the attacker exchanges its folder with a
// link to the victim's folder as fast as it can. Only the file scanned is ever moved.
TEST(TrashButton, AParentExchangedWithALinkDuringThePressNeverTrashesTheVictimsFile) {
  int moved = 0, told = 0;
  for (int round = 0; round < 200; ++round) {
    Scene s;
    TestScanHost host;
    const std::string link = s.drop + "/link";
    ASSERT_EQ(symlink(s.victim.c_str(), link.c_str()), 0);
    const std::string path = s.d + "/report.pdf";
    reportFound(host, path + ": Sig FOUND", path + ": Sig FOUND", taken(path));
    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0};
    std::thread attacker([&] {
      while (!stop.load()) {
        if (renameat2(AT_FDCWD, s.d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) exchanges.fetch_add(1);
      }
    });
    // The press comes while the exchanges are under way, and sees either state.
    ASSERT_TRUE(waitFor([&] { return exchanges.load() >= 1 + round % 2; }, 10));
    host.fakes.dialogs.pressList(0, "deleteButton", {});
    stop.store(true);
    attacker.join();
    ASSERT_TRUE(s.victimIntact()) << "round " << round;
    std::vector<std::string> inTrash = directoryEntries(s.trashFiles);
    if (!inTrash.empty()) {
      ++moved;
      ASSERT_EQ(inTrash, std::vector<std::string>{"report.pdf"});
      EXPECT_EQ(contentsOf(s.trashFiles + "/report.pdf"), "attacker's infected file\n") << "round " << round;
      auto record = readFile(s.trashInfo + "/report.pdf.trashinfo");
      ASSERT_TRUE(record) << "round " << round;
      EXPECT_NE(record->find("\nPath=" + path + "\n"), std::string::npos) << *record;
    } else {
      EXPECT_TRUE(directoryEntries(s.trashInfo).empty()) << "round " << round;
      const auto& message = host.fakes.dialogs.shown[0].message;
      if (message.find("not moved: it changed after it was scanned") != std::string::npos) ++told;
    }
  }
  RecordProperty("scannedFileMoved", moved);
  RecordProperty("toldChanged", told);
}

// The ordinary press, as the user meets it: the file goes into the home Trash with a record a
// file manager reads, and the window closes.
TEST(TrashButton, AnUnchangedFileGoesIntoTheHomeTrashWithItsRecord) {
  Scene s;
  TestScanHost host;
  const std::string path = s.d + "/report.pdf";
  reportFound(host, path + ": Sig FOUND", path + ": Sig FOUND", taken(path));
  host.fakes.dialogs.pressList(0, "deleteButton", {});
  EXPECT_FALSE(fileExists(path));
  EXPECT_EQ(contentsOf(s.trashFiles + "/report.pdf"), "attacker's infected file\n");
  auto record = readFile(s.trashInfo + "/report.pdf.trashinfo");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->starts_with("[Trash Info]\nPath=" + path + "\nDeletionDate=")) << *record;
  EXPECT_TRUE(host.fakes.dialogs.shown[0].closed);
  EXPECT_EQ(host.fakes.app.beeps, 0);
  EXPECT_TRUE(s.victimIntact());
}

// A file on another file system goes into the Trash at the top of that file system, as a file
// manager puts it (TOPDIR/.Trash/UID under an administrator's sticky .Trash, else
// TOPDIR/.Trash-UID), by rename; a Trash there that is a link is not used, and nothing is copied
// off the volume.
TEST(TrashButton, AFileOnAnotherFileSystemGoesIntoThatFileSystemsTrash) {
  PEMBRIX_NEEDS_ROOT("a tmpfs mounted in a private mount namespace");
  // This thread only: the mount is gone with the namespace, whatever happens.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const std::string uid = std::to_string(getuid());
  struct Case {
    std::string name;
    std::function<void(const std::string& top)> prepare;
    std::string trash;  // below the top folder; empty: not moved
  };
  const std::vector<Case> cases = {
      {"no Trash there yet: .Trash-UID is made", [](const std::string&) {}, ".Trash-" + uid},
      {"an administrator's sticky .Trash: its folder of the user",
       [](const std::string& top) { mkdir((top + "/.Trash").c_str(), 01777); }, ".Trash/" + uid},
      {"a .Trash that is not sticky is passed over",
       [](const std::string& top) { mkdir((top + "/.Trash").c_str(), 0777); }, ".Trash-" + uid},
      {"a .Trash-UID that is a link is not used",
       [&](const std::string& top) {
         mkdir((top + "/elsewhere").c_str(), 0700);
         EXPECT_EQ(symlink((top + "/elsewhere").c_str(), (top + "/.Trash-" + uid).c_str()), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    const std::string top = s.temp.path() + "/volume";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mount("pembrix-trash-test", top.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    c.prepare(top);
    ASSERT_EQ(mkdir((top + "/sub").c_str(), 0755), 0);
    const std::string path = top + "/sub/report.pdf";
    ASSERT_TRUE(writeText(path, "infected\n"));
    TestScanHost host;
    reportFound(host, path + ": Sig FOUND", path + ": Sig FOUND", taken(path));
    host.fakes.dialogs.pressList(0, "deleteButton", {});
    if (c.trash.empty()) {
      EXPECT_TRUE(fileExists(path));
      EXPECT_TRUE(directoryEntries(top + "/elsewhere").empty());
      EXPECT_TRUE(directoryEntries(s.trashFiles).empty()) << "nothing is copied off the volume";
      EXPECT_NE(host.fakes.dialogs.shown[0].message.find(path + ": not moved: "), std::string::npos)
          << host.fakes.dialogs.shown[0].message;
    } else {
      EXPECT_FALSE(fileExists(path));
      EXPECT_EQ(contentsOf(top + "/" + c.trash + "/files/report.pdf"), "infected\n");
      auto record = readFile(top + "/" + c.trash + "/info/report.pdf.trashinfo");
      ASSERT_TRUE(record);
      EXPECT_NE(record->find("\nPath=" + path + "\n"), std::string::npos) << *record;
      struct stat st {};
      ASSERT_EQ(lstat((top + "/" + c.trash).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_TRUE(directoryEntries(s.trashFiles).empty());
    }
    EXPECT_EQ(umount(top.c_str()), 0) << std::strerror(errno);
  }
}

}  // namespace
}  // namespace pembrix::test
