// SPDX-License-Identifier: GPL-2.0-or-later
// The quarantine's index on the real file system: what it records of a move, a crash between
// the move and its record, restores (content, mode, mtime; never over a file unless asked; a
// folder the user cannot write), deletes, and the exemption of a restored file.
#include "scanner/QuarantineIndex.h"

#include "platform/Files.h"
#include "scanner/DetectionMover.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace pembrix::test {
namespace {

struct Quarantine {
  TempDir temp;
  FakeLog log;
  std::string indexFile = temp.path() + "/state/pembrix/quarantine.index", folder = temp.path() + "/q/inner";
  std::unique_ptr<QuarantineIndex> index = std::make_unique<QuarantineIndex>(indexFile, log);

  // A program of `mode` with an mtime in the past, quarantined as the workers do.
  MovedFile quarantine(const std::string& path, unsigned mode = 0755, const std::string& text = "infected\n") {
    createDirectories(parentPath(path), 0755);
    EXPECT_TRUE(writeText(path, text));
    chmod(path.c_str(), mode);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'456'789}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    return moveIntoFolder(takenNow(path), folder, {index.get(), "Test.Sig"});
  }
  void reopen() { index = std::make_unique<QuarantineIndex>(indexFile, log); }
};

bool printedHas(const FakeLog& log, const std::string& fragment) {
  auto printed = log.printed();
  return std::any_of(printed.begin(), printed.end(),
                     [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(QuarantineIndex, EachMoveIsOneEntryWithTheFileAsItWasAndTheStoredFileCannotBeRun) {
  Quarantine q;
  MovedFile first = q.quarantine(q.temp.path() + "/a/setup.exe");
  MovedFile second = q.quarantine(q.temp.path() + "/b/setup.exe", 0640, "other\n");
  ASSERT_TRUE(first.moved && second.moved) << first.error << second.error;
  EXPECT_NE(first.destination, second.destination);
  EXPECT_EQ(statOf(q.temp.path() + "/q").st_mode & 0777, 0700u) << "a missing quarantine folder is made private";
  EXPECT_EQ(statOf(first.destination).st_mode & 0777, 0600u);

  q.reopen();  // what another run reads
  auto entries = q.index->entries();
  ASSERT_EQ(entries.size(), 2u) << "two detections of one name are two entries";
  EXPECT_NE(entries[0].id, entries[1].id);
  const QuarantineEntry& e = entries[0];
  EXPECT_EQ(e.originalPath, q.temp.path() + "/a/setup.exe");
  EXPECT_EQ(e.storedPath, first.destination);
  EXPECT_EQ(e.signature, "Test.Sig");
  EXPECT_EQ(e.state, QuarantineEntry::State::stored);
  EXPECT_EQ(e.facts.mode, 0755u);
  EXPECT_EQ(e.facts.size, 9);
  EXPECT_EQ(e.facts.mtimeSeconds, 1'600'000'000);
  EXPECT_EQ(e.facts.mtimeNanoseconds, 123'456'789);
  EXPECT_EQ(e.facts.uid, ::getuid());
  EXPECT_EQ(e.facts.sha256,
            "d682d88cbb07ad1adfc69618adc71e3549733be116fbbbf4395e6235da0dbf7f");  // sha256sum of "infected\n"
  EXPECT_EQ(entries[1].facts.mode, 0640u);
}

TEST(QuarantineIndex, ACrashBetweenTheMoveAndItsRecordLeavesAnEntryThatFindsTheFile) {
  Quarantine q;
  q.index->failNextCommit();
  MovedFile moved = q.quarantine(q.temp.path() + "/a/x.bin");
  ASSERT_TRUE(moved.moved) << moved.error;
  q.reopen();
  auto entries = q.index->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, QuarantineEntry::State::stored);
  EXPECT_EQ(entries[0].storedPath, moved.destination);
  EXPECT_TRUE(printedHas(q.log, "its unfinished record is completed")) << ::testing::PrintToString(q.log.printed());
}

TEST(QuarantineIndex, AListingWhileAMoveIsUnderWayKeepsItsPendingEntry) {
  Quarantine q;
  const std::string path = q.temp.path() + "/a/x.bin";
  createDirectories(q.temp.path() + "/a", 0755);
  ASSERT_TRUE(writeText(path, "infected\n"));
  QuarantineEntry entry;
  entry.originalPath = path;
  entry.folder = q.folder;
  entry.facts.sha256 = *sha256OfFile(path);
  std::string error;
  const std::string id = q.index->recordPending(entry, &error);
  ASSERT_FALSE(id.empty()) << error;
  // Still where it was, as it is until the rename: a listing now must not drop the entry.
  auto entries = q.index->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, QuarantineEntry::State::pending);
  EXPECT_TRUE(q.index->commit(id, path, &error)) << error;
}

TEST(QuarantineIndex, AnEntryWhoseFileVanishedIsPrunedWithALine) {
  Quarantine q;
  MovedFile moved = q.quarantine(q.temp.path() + "/a/x.bin");
  ASSERT_TRUE(moved.moved);
  ASSERT_EQ(unlink(moved.destination.c_str()), 0);
  EXPECT_TRUE(q.index->entries().empty());
  EXPECT_TRUE(printedHas(q.log, moved.destination + ": gone from the quarantine"))
      << ::testing::PrintToString(q.log.printed());
  q.reopen();
  EXPECT_TRUE(q.index->entries().empty()) << "the pruning is written";
}

TEST(QuarantineIndex, ARestoreBringsBackContentModeAndMtimeAndIsExemptUntilTheContentChanges) {
  Quarantine q;
  const std::string original = q.temp.path() + "/a/tool";
  ASSERT_TRUE(q.quarantine(original, 0751).moved);
  const std::string id = q.index->entries().at(0).id;
  QuarantineAnswer answer = q.index->restore(id, "", false);
  ASSERT_TRUE(answer.done) << answer.reason;
  EXPECT_EQ(answer.path, original);
  EXPECT_EQ(contentsOf(original), "infected\n");
  struct stat st = statOf(original);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
  EXPECT_TRUE(q.index->entries().empty());
  EXPECT_TRUE(directoryEntries(q.folder).empty());
  ASSERT_EQ(q.index->exemptions().size(), 1u);
  q.reopen();
  EXPECT_TRUE(q.index->isExempt(original));
  ASSERT_TRUE(writeText(original, "infected, and changed\n"));
  EXPECT_FALSE(q.index->isExempt(original));
  EXPECT_TRUE(q.index->exemptions().empty()) << "another content ends the exemption";
}

TEST(QuarantineIndex, ARestoreNeverReplacesUnlessAskedAndSaysWhyItCannot) {
  Quarantine q;
  const std::string original = q.temp.path() + "/a/doc.pdf";
  ASSERT_TRUE(q.quarantine(original).moved);
  const std::string id = q.index->entries().at(0).id;
  ASSERT_TRUE(writeText(original, "the user's new file\n"));

  struct Case {
    std::string folder;
    bool overwrite;
    bool done;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", false, false, original + " already exists; restore with overwrite to replace it"},
      {q.temp.path() + "/missing", false, false, "it does not exist or is not a folder"},
      {"relative", false, false, "is not an absolute path"},
      // The system would see only the part before the NUL: the file's own folder, replaced.
      {q.temp.path() + "/a" + std::string(1, '\0') + "/elsewhere", true, false, "holds a NUL byte"},
      {"", true, true, "restored to " + original},
  };
  for (const auto& c : cases) {
    QuarantineAnswer answer = q.index->restore(id, c.folder, c.overwrite);
    EXPECT_EQ(answer.done, c.done) << c.folder << " " << answer.reason;
    EXPECT_NE(answer.reason.find(c.reason), std::string::npos) << answer.reason;
    if (!c.done) EXPECT_EQ(contentsOf(original), "the user's new file\n");
  }
  EXPECT_EQ(contentsOf(original), "infected\n");
  EXPECT_FALSE(q.index->restore(id, "", true).done) << "restored once";
}

TEST(QuarantineIndex, ARestoreIntoAFolderTheUserCannotWriteIsRefusedWithItsReason) {
  PEMBRIX_NEEDS_ROOT("the refusal is asked of another user, in a child that becomes nobody");
  Quarantine q;
  ASSERT_TRUE(q.quarantine(q.temp.path() + "/a/doc").moved);
  const std::string id = q.index->entries().at(0).id;
  const std::string locked = q.temp.path() + "/locked";
  createDirectories(locked, 0755);
  chmod(q.temp.path().c_str(), 0755);
  // The check is the user's own right, not root's: asked in a child that is someone else.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    QuarantineAnswer answer = q.index->restore(id, locked, false);
    fprintf(stderr, "%s\n", answer.reason.c_str());
    _exit(!answer.done && answer.reason == "cannot restore into " + locked + ": it is not writable" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(q.index->entries().size(), 1u);
}

TEST(QuarantineIndex, DeleteAndEmptyRemoveTheStoredFilesAndTheirEntries) {
  Quarantine q;
  MovedFile a = q.quarantine(q.temp.path() + "/a/1");
  MovedFile b = q.quarantine(q.temp.path() + "/a/2");
  MovedFile c = q.quarantine(q.temp.path() + "/b/1");
  auto entries = q.index->entries();
  ASSERT_EQ(entries.size(), 3u);
  QuarantineAnswer deleted = q.index->remove(entries[1].id);
  EXPECT_TRUE(deleted.done) << deleted.reason;
  EXPECT_FALSE(fileExists(b.destination));
  EXPECT_FALSE(q.index->remove(entries[1].id).done);
  QuarantineAnswer emptied = q.index->empty();
  EXPECT_TRUE(emptied.done);
  EXPECT_EQ(emptied.reason, "2 items deleted");
  EXPECT_TRUE(directoryEntries(q.folder).empty());
  q.reopen();
  EXPECT_TRUE(q.index->entries().empty());
}

TEST(QuarantineIndex, AMoveToTheTrashIsRecordedAndLeftToTheFileManager) {
  Quarantine q;
  const std::string path = q.temp.path() + "/a/thrown.zip";
  createDirectories(q.temp.path() + "/a", 0755);
  ASSERT_TRUE(writeText(path, "infected\n"));
  MovedFile moved =
      moveIntoTrash(takenNow(path), q.temp.path() + "/Trash/files", TrashPlace::anywhere, {q.index.get(), "Zip.Sig"});
  ASSERT_TRUE(moved.moved) << moved.error;
  auto entries = q.index->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].place, QuarantineEntry::Place::trash);
  EXPECT_EQ(entries[0].storedPath, moved.destination);
  EXPECT_EQ(entries[0].signature, "Zip.Sig");
  EXPECT_EQ(q.index->restore(entries[0].id, "", false).reason,
            "item " + entries[0].id + " is in the Trash: restore it from there with the file manager");
  EXPECT_EQ(q.index->empty().reason, "0 items deleted");
  EXPECT_TRUE(fileExists(moved.destination));
  // Emptied from the file manager: the entry goes with a line.
  ASSERT_EQ(unlink(moved.destination.c_str()), 0);
  EXPECT_TRUE(q.index->entries().empty());
  EXPECT_TRUE(printedHas(q.log, moved.destination + ": gone from the Trash"));
}

TEST(QuarantineIndex, AFilePutBackFromTheTrashAtOnceIsExemptAndOneDownloadedAgainLaterIsNot) {
  Quarantine q;
  const std::string path = q.temp.path() + "/a/thrown.zip", trash = q.temp.path() + "/Trash";
  createDirectories(q.temp.path() + "/a", 0755);
  auto putBack = [&](std::int64_t ageOfTheTrashChange) {
    EXPECT_TRUE(writeText(path, "infected\n"));
    MovedFile moved = moveIntoTrash(takenNow(path), trash + "/files", TrashPlace::anywhere, {q.index.get(), "Zip.Sig"});
    EXPECT_TRUE(moved.moved) << moved.error;
    // The file manager's restore: the record goes, the file is renamed back.
    EXPECT_EQ(unlink((trash + "/info/thrown.zip.trashinfo").c_str()), 0);
    EXPECT_EQ(rename(moved.destination.c_str(), path.c_str()), 0);
    const std::int64_t when = std::time(nullptr) - ageOfTheTrashChange;
    struct timespec times[2] = {{when, 0}, {when, 0}};
    for (const auto& folder : {trash + "/files", trash + "/info"}) utimensat(AT_FDCWD, folder.c_str(), times, 0);
  };
  putBack(0);
  EXPECT_TRUE(q.index->isExempt(path));
  EXPECT_TRUE(printedHas(q.log, path + ": put back from the Trash by the user"));
  ASSERT_TRUE(q.index->withdrawExemption(path));
  putBack(3600);
  EXPECT_FALSE(q.index->isExempt(path)) << "the Trash changed an hour ago";
  putBack(0);
  ASSERT_TRUE(writeText(path, "infected, but other bytes\n"));
  EXPECT_FALSE(q.index->isExempt(path)) << "another content";
}

TEST(QuarantineIndex, NamesThatAreNotTextSurviveTheIndex) {
  Quarantine q;
  const std::string odd = q.temp.path() + "/a/\xff\tname\nwith %41 bytes";
  ASSERT_TRUE(q.quarantine(odd).moved);
  q.reopen();
  auto entries = q.index->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].originalPath, odd);
}

}  // namespace
}  // namespace pembrix::test
