// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's own moves of detections on the real file system: a folder on the source's way
// swapped for a link to another folder, a file replaced by another, and names too long for the
// destination never move anything of anyone else.
#include "scanner/DetectionMover.h"

#include "platform/Files.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace pembrix::test {
namespace {

// What a worker records of a file it takes; every file here is there when it is taken.
MoveSource taken(const std::string& path) {
  EXPECT_TRUE(pathIdentity(path)) << path;
  return takenNow(path);
}

// A file below a listed folder (a volume root): only the folder was recorded.
MoveSource belowListedFolder(const std::string& path, const std::string& folder) {
  auto identity = pathIdentity(folder);
  EXPECT_TRUE(identity) << folder;
  return {path, folder, identity ? identity->self : FileId{}, std::nullopt};
}

// A drop folder with the attacker's folder d holding an infected "secret", and a victim folder
// beside it with a "secret" of its own.
struct Scene {
  TempDir temp;
  std::string drop = temp.path() + "/drop", d = drop + "/d", victim = temp.path() + "/victim",
              quarantine = temp.path() + "/q";
  Scene() {
    createDirectories(d, 0777);
    createDirectories(victim, 0700);
    EXPECT_TRUE(writeText(d + "/secret", "attacker's infected file\n"));
    EXPECT_TRUE(writeText(victim + "/secret", "victim's own file\n"));
  }
  bool victimIntact() const { return contentsOf(victim + "/secret") == "victim's own file\n"; }
};

struct ChangeCase {
  std::string name;
  std::function<MoveSource(Scene&)> takeThenChange;
  bool trash = false;
};

TEST(DetectionMover, ASourceThatChangedAfterItWasTakenIsNotMoved) {
  auto linkParent = [](Scene& s) {
    // The attacker's folder becomes a link to the victim's (as a rename exchange would leave it).
    EXPECT_EQ(rename(s.d.c_str(), (s.drop + "/old").c_str()), 0);
    EXPECT_EQ(symlink(s.victim.c_str(), s.d.c_str()), 0);
  };
  const std::vector<ChangeCase> cases = {
      {"the parent swapped for a link to the victim's folder",
       [&](Scene& s) {
         MoveSource source = taken(s.d + "/secret");
         linkParent(s);
         return source;
       }},
      {"the same into the Trash",
       [&](Scene& s) {
         MoveSource source = taken(s.d + "/secret");
         linkParent(s);
         return source;
       },
       true},
      {"a folder above the parent swapped for a link",
       [&](Scene& s) {
         createDirectories(s.victim + "/d", 0700);
         writeText(s.victim + "/d/secret", "victim's own file\n");
         MoveSource source = taken(s.d + "/secret");
         EXPECT_EQ(rename(s.drop.c_str(), (s.temp.path() + "/old").c_str()), 0);
         EXPECT_EQ(symlink(s.victim.c_str(), s.drop.c_str()), 0);
         return source;
       }},
      {"the parent replaced by another real folder",
       [&](Scene& s) {
         MoveSource source = taken(s.d + "/secret");
         EXPECT_EQ(rename(s.d.c_str(), (s.drop + "/old").c_str()), 0);
         createDirectories(s.d, 0777);
         writeText(s.d + "/secret", "another file\n");
         return source;
       }},
      {"the file replaced by another of the same name",
       [&](Scene& s) {
         MoveSource source = taken(s.d + "/secret");
         // Kept, so that its inode number is not given to the new file.
         EXPECT_EQ(rename((s.d + "/secret").c_str(), (s.drop + "/kept").c_str()), 0);
         writeText(s.d + "/secret", "another file\n");
         return source;
       }},
      {"the file replaced by a link to the victim's file",
       [&](Scene& s) {
         MoveSource source = taken(s.d + "/secret");
         EXPECT_EQ(rename((s.d + "/secret").c_str(), (s.drop + "/kept").c_str()), 0);
         EXPECT_EQ(symlink((s.victim + "/secret").c_str(), (s.d + "/secret").c_str()), 0);
         return source;
       }},
      {"below a listed folder: a subfolder swapped for a link",
       [&](Scene& s) {
         MoveSource source = belowListedFolder(s.d + "/secret", s.drop);
         linkParent(s);
         return source;
       }},
      {"below a listed folder: the listed folder itself replaced",
       [&](Scene& s) {
         MoveSource source = belowListedFolder(s.d + "/secret", s.drop);
         EXPECT_EQ(rename(s.drop.c_str(), (s.temp.path() + "/old").c_str()), 0);
         createDirectories(s.d, 0777);
         writeText(s.d + "/secret", "another file\n");
         return source;
       }},
      {"a path with a dot-dot through the listed folder",
       [&](Scene& s) { return belowListedFolder(s.drop + "/../victim/secret", s.drop); }},
      {"nothing was recorded",
       [&](Scene& s) {
         return MoveSource{s.d + "/secret", "", {}, std::nullopt};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    MoveSource source = c.takeThenChange(s);
    MovedFile moved =
        c.trash ? moveIntoTrash(source, s.temp.path() + "/Trash/files") : moveIntoFolder(source, s.quarantine);
    EXPECT_FALSE(moved.moved) << moved.destination;
    EXPECT_EQ(moved.error, kChangedAfterScan);
    EXPECT_TRUE(s.victimIntact());
    EXPECT_TRUE(directoryEntries(s.quarantine).empty());
    if (c.trash) EXPECT_TRUE(directoryEntries(s.temp.path() + "/Trash/info").empty()) << "no record is left behind";
  }
}

TEST(DetectionMover, TheFileTakenIsMovedWhetherListedOrBelowAListedFolder) {
  for (bool below : {false, true}) {
    SCOPED_TRACE(below ? "below a listed folder" : "listed itself");
    Scene s;
    MoveSource source = below ? belowListedFolder(s.d + "/secret", s.drop) : taken(s.d + "/secret");
    MovedFile moved = moveIntoFolder(source, s.quarantine);
    ASSERT_TRUE(moved.moved) << moved.error;
    EXPECT_EQ(moved.destination, s.quarantine + "/secret");
    EXPECT_EQ(contentsOf(s.quarantine + "/secret"), "attacker's infected file\n");
    EXPECT_FALSE(fileExists(s.d + "/secret"));
    EXPECT_TRUE(s.victimIntact());
  }
}

// The attack as a race: while the move runs, the attacker exchanges its folder with a link to
// the victim's folder as fast as it can. Whatever the timing, only the attacker's file moves.
TEST(DetectionMover, AParentExchangedWithALinkDuringTheMoveNeverMovesTheVictimsFile) {
  int attackerMoves = 0;
  for (int round = 0; round < 200; ++round) {
    Scene s;
    const std::string link = s.drop + "/link";
    ASSERT_EQ(symlink(s.victim.c_str(), link.c_str()), 0);
    MoveSource source = taken(s.d + "/secret");
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
      while (!stop.load()) renameat2(AT_FDCWD, s.d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    MovedFile moved = moveIntoFolder(source, s.quarantine);
    stop.store(true);
    attacker.join();
    ASSERT_TRUE(s.victimIntact()) << "round " << round;
    if (moved.moved) {
      ++attackerMoves;
      EXPECT_EQ(contentsOf(moved.destination), "attacker's infected file\n");
    } else {
      EXPECT_EQ(moved.error, kChangedAfterScan);
      EXPECT_TRUE(directoryEntries(s.quarantine).empty()) << "round " << round;
    }
  }
  RecordProperty("attackerFileMoved", attackerMoves);
}

TEST(DetectionMover, AcrossFileSystemsTheCopyIsOfTheFileTakenOnly) {
  TempDir other;  // the test's temporary folder; /dev/shm is another file system
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(other.path().c_str(), &a), 0);
  if (stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system at /dev/shm";
  char pattern[] = "/dev/shm/pembrix-move-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const std::string quarantine = std::string(pattern) + "/q";
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "replaced by a link after it was taken" : "unchanged");
    const std::string file = other.path() + "/infected-" + std::to_string(changed);
    ASSERT_TRUE(writeText(file, "infected\n"));
    MoveSource source = taken(file);
    if (changed) {
      // Kept, so that its inode number is not given to the link.
      ASSERT_EQ(rename(file.c_str(), (file + ".kept").c_str()), 0);
      ASSERT_EQ(symlink("/etc/hostname", file.c_str()), 0);
    }
    MovedFile moved = moveIntoFolder(source, quarantine);
    EXPECT_EQ(moved.moved, !changed) << moved.error;
    if (!changed) {
      EXPECT_EQ(contentsOf(moved.destination), "infected\n");
      EXPECT_FALSE(fileExists(file));
    } else {
      EXPECT_EQ(moved.error, kChangedAfterScan);
      EXPECT_EQ(directoryEntries(quarantine).size(), 1u) << "only the first file is there";
      unlink((file + ".kept").c_str());
    }
  }
  for (const auto& name : directoryEntries(quarantine)) unlink((quarantine + "/" + name).c_str());
  rmdir(quarantine.c_str());
  rmdir(pattern);
}

TEST(DetectionMover, ANameTooLongForTheTrashRecordIsShortenedAndMoved) {
  const std::string multibyte = [] {
    std::string text;
    for (int i = 0; i < 125; ++i) text += "\xc3\xa9";  // "é", two bytes each
    return text;
  }();
  const std::vector<std::pair<std::string, std::string>> names = {
      {"246 bytes", std::string(242, 'a') + ".zip"},
      {"255 bytes", std::string(251, 'b') + ".exe"},
      {"two-byte characters, 254 bytes", multibyte + ".txt"},
      {"no extension, 250 bytes", std::string(250, 'c')},
  };
  for (const auto& [label, name] : names) {
    SCOPED_TRACE(label);
    TempDir temp;
    const std::string files = temp.path() + "/Trash/files";
    // Twice the same name: the second one takes a numbered name, which fits too.
    for (int round = 0; round < 2; ++round) {
      const std::string file = temp.path() + "/" + name;
      ASSERT_TRUE(writeText(file, "infected\n"));
      MovedFile moved = moveIntoTrash(taken(file), files);
      ASSERT_TRUE(moved.moved) << moved.error;
      EXPECT_FALSE(fileExists(file));
      const std::string trashed = moved.destination.substr(files.size() + 1);
      EXPECT_LE(trashed.size() + std::string(".trashinfo").size(), 255u) << trashed;
      auto dot = name.rfind('.');
      std::string kept = (dot == std::string::npos ? "~" : "~" + name.substr(dot)) + (round ? ".001" : "");
      EXPECT_TRUE(trashed.ends_with(kept)) << trashed;
      EXPECT_EQ(trashed.substr(0, 20), name.substr(0, 20));
      auto record = readFile(temp.path() + "/Trash/info/" + trashed + ".trashinfo");
      ASSERT_TRUE(record) << trashed;
      EXPECT_NE(record->find("\nPath=/"), std::string::npos);
    }
  }
}

TEST(DetectionMover, FittedNameKeepsTheExtensionAndWholeCharacters) {
  struct Case {
    std::string name, suffix;
    size_t limit;
    std::string fitted;
  };
  const std::vector<Case> cases = {
      {"short.zip", "", 20, "short.zip"},
      {"short.zip", ".001", 20, "short.zip.001"},
      {"abcdefghij.zip", "", 10, "abcde~.zip"},
      {"abcdefghij.zip", ".001", 12, "abc~.zip.001"},
      {"abcdefghijkl", "", 8, "abcdefg~"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9.z", "", 7, "\xc3\xa9\xc3\xa9~.z"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9.z", "", 6, "\xc3\xa9~.z"},
      {std::string("x.") + std::string(40, 'e'), "", 20, std::string("x.") + std::string(17, 'e') + "~"},
  };
  for (const auto& c : cases) EXPECT_EQ(fittedName(c.name, c.suffix, c.limit), c.fitted) << c.name;
}

}  // namespace
}  // namespace pembrix::test
