// SPDX-License-Identifier: GPL-2.0-or-later
// The event filter over one table of watch lists and lines, and the chunk handling around it.
#include "watcher/EventFilter.h"

#include "platform/Mounts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pembrix {
namespace {

// The real Trash rule on a fixed mount table, for the user 1000 whose data home is
// /home/ann/.local/share.
class TableTrash final : public TrashTest {
 public:
  void refresh() override { ++refreshes; }
  bool isTrashedFileAtPath(std::string_view path) const override {
    // The user ID is passed as text because it is matched against folder names. With the mounts
    // below, /home/.Trash-1000/files/x counts as trashed, since /home is a mount, while
    // /home/ann/.Trash-1000/x does not.
    return isPathInTrash(path, "/home/ann/.local/share/Trash", mounts, "1000");
  }
  std::vector<std::string> mounts{"/", "/home", "/media/ann/STICK", "/proc"};
  int refreshes = 0;
};

// Both callbacks append to one vector, so a table row can state its whole outcome as one string.
// folder() is not overridden here: the row whose path ends in a slash relies on the base class
// passing such a path on to take().
class Collect final : public PathSink {
 public:
  void take(const std::string& path) override { paths.push_back(path); }
  // The prefix keeps this outcome apart from a path given to take(), so a row for an overlong path
  // fails if the folder is queued as a plain path.
  void tooLong(const std::string& folder) override { paths.push_back("too long below " + folder); }
  std::vector<std::string> paths;
};

using Folders = std::vector<std::pair<std::string, bool>>;

// Builds the list completely before it is returned as const, the form in which the filter receives
// it. An empty quarantine string stands for no quarantine folder.
std::shared_ptr<const WatchList> listOf(const Folders& folders, std::string quarantine = "") {
  auto list = std::make_shared<WatchList>();
  for (const auto& [path, subdirs] : folders) {
    list->watchedFolderList.push_back(path);
    // A folder given twice stays twice in watchedFolderList but has a single flag here, the last
    // one given. PathInTwoFoldersIsHandedOnce depends on the repeated list entry.
    list->checkSubDirs[path] = subdirs;
  }
  list->quarantineDir = std::move(quarantine);
  return list;
}

// An empty expected string means that neither take() nor tooLong() may be called, so a row can't
// express an empty path being handed over.
struct Case {
  const char* name;
  Folders folders;
  std::string quarantine;
  std::string line;      // as gfslogger writes it, without the line feed
  std::string expected;  // the path handed to the queue, or "" for none
};

const Case kCases[] = {
    // A folder without its subfolders takes its direct children only.
    {"direct child", {{"/Users/a/Docs", false}}, "", "/Users/a/Docs/x", "/Users/a/Docs/x"},
    {"grandchild without subfolders", {{"/Users/a/Docs", false}}, "", "/Users/a/Docs/sub/x", ""},
    {"the folder itself without subfolders", {{"/Users/a/Docs", false}}, "", "/Users/a/Docs", ""},
    {"child with a trailing slash", {{"/Users/a/Docs", false}}, "", "/Users/a/Docs/x/", "/Users/a/Docs/x/"},
    {"sibling folder without subfolders", {{"/Users/a/Docs", false}}, "", "/Users/a/Docs2/x", ""},
    {"folder written with a slash is not the parent", {{"/a/b/", false}}, "", "/a/b/c", ""},
    // With subfolders: the folder itself and everything below, by whole components.
    {"grandchild with subfolders", {{"/Users/a/Docs", true}}, "", "/Users/a/Docs/sub/x", "/Users/a/Docs/sub/x"},
    {"the folder itself with subfolders", {{"/Users/a/Docs", true}}, "", "/Users/a/Docs", "/Users/a/Docs"},
    {"sibling folder with subfolders", {{"/Users/a/Docs", true}}, "", "/Users/a/Docs2/x", ""},
    {"/a/b does not take /a/bc", {{"/a/b", true}}, "", "/a/bc", ""},
    {"/a/b does not take /a/bc/d", {{"/a/b", true}}, "", "/a/bc/d", ""},
    {"folder written with a slash, with subfolders", {{"/a/b/", true}}, "", "/a/b/c/d", "/a/b/c/d"},
    // The root folder.
    {"/ with subfolders takes any path", {{"/", true}}, "", "/etc/deep/x", "/etc/deep/x"},
    {"/ with subfolders still drops the Trash", {{"/", true}}, "", "/home/ann/.local/share/Trash/files/x", ""},
    {"/ without subfolders takes top-level files", {{"/", false}}, "", "/x", "/x"},
    {"/ without subfolders skips deeper files", {{"/", false}}, "", "/etc/x", ""},
    // Resource forks and the quarantine folder are dropped before any folder is asked.
    {"resource fork", {{"/Users/a/Docs", true}}, "", "/Users/a/Docs/x/..namedfork/rsrc", ""},
    {"quarantine inside a watched folder", {{"/Users/a", true}}, "/Users/a/Q", "/Users/a/Q/virus", ""},
    {"quarantine folder itself", {{"/Users/a", true}}, "/Users/a/Q", "/Users/a/Q", ""},
    {"quarantine by whole components", {{"/Users/a", true}}, "/Users/a/Q", "/Users/a/Qx/y", "/Users/a/Qx/y"},
    {"no quarantine folder", {{"/Users/a", true}}, "", "/Users/a/Q/virus", "/Users/a/Q/virus"},
    // The freedesktop Trash folders.
    {"home Trash", {{"/home/ann", true}}, "", "/home/ann/.local/share/Trash/files/x", ""},
    {"home Trash's info", {{"/home/ann", true}}, "", "/home/ann/.local/share/Trash/info/x.trashinfo", ""},
    {"a folder named like the Trash elsewhere",
     {{"/home/ann", true}},
     "",
     "/home/ann/share/Trash/x",
     "/home/ann/share/Trash/x"},
    {"volume .Trash-UID", {{"/media/ann/STICK", true}}, "", "/media/ann/STICK/.Trash-1000/files/x", ""},
    {"volume .Trash/UID", {{"/media/ann/STICK", true}}, "", "/media/ann/STICK/.Trash/1000/files/x", ""},
    {"another user's volume Trash",
     {{"/media/ann/STICK", true}},
     "",
     "/media/ann/STICK/.Trash-1001/x",
     "/media/ann/STICK/.Trash-1001/x"},
    {".Trash-UID below a volume's top",
     {{"/media/ann/STICK", true}},
     "",
     "/media/ann/STICK/sub/.Trash-1000/x",
     "/media/ann/STICK/sub/.Trash-1000/x"},
    {".Trash-UID at the mount holding the path", {{"/home", true}}, "", "/home/.Trash-1000/files/x", ""},
    {".Trash-UID in a folder that is no mount",
     {{"/home", true}},
     "",
     "/home/ann/.Trash-1000/x",
     "/home/ann/.Trash-1000/x"},
    {"a later parent folder still takes a Trash path",
     {{"/home/ann", true}, {"/home/ann/.local/share/Trash/files", false}},
     "",
     "/home/ann/.local/share/Trash/files/x",
     "/home/ann/.local/share/Trash/files/x"},
    {"Trash without subfolders is not asked",
     {{"/home/ann/.local/share/Trash/files", false}},
     "",
     "/home/ann/.local/share/Trash/files/x",
     "/home/ann/.local/share/Trash/files/x"},
    // Lines that are no path.
    {"diagnostic line", {{"/", true}}, "", "gfslogger: the kernel's event queue overflowed", ""},
    {"relative path", {{"/", true}}, "", "a/b", ""},
    {"line with a carriage return stays as it is", {{"/w", false}}, "", "/w/x\r", "/w/x\r"},
    // File names are bytes: no UTF-8 is required.
    {"invalid UTF-8", {{"/w", false}}, "", "/w/\xff\xfe-name", "/w/\xff\xfe-name"},
    // A path that holds a line feed arrives encoded.
    {"encoded line feed", {{"/w", false}}, "", "NL:/w/evil\\nname", "/w/evil\nname"},
    {"encoded backslash and line feed", {{"/w", false}}, "", "NL:/w/a\\\\b\\n", "/w/a\\b\n"},
    {"encoded path outside", {{"/w", false}}, "", "NL:/v/evil\\nname", ""},
    {"encoded path in a subfolder", {{"/w", false}}, "", "NL:/w/sub\\n/x", ""},
    {"malformed escape", {{"/w", false}}, "", "NL:/w/evil\\xname", ""},
    {"encoded relative path", {{"/w", false}}, "", "NL:w/evil\\nname", ""},
    // A file whose path is too long to be opened: the logger names the deepest folder it can.
    {"too long below a watched folder's subfolder",
     {{"/w", true}},
     "",
     "gfslogger: path too long, below /w/deep",
     "too long below /w/deep"},
    {"too long below the watched folder itself",
     {{"/w", false}},
     "",
     "gfslogger: path too long, below /w",
     "too long below /w"},
    {"too long below a subfolder not watched", {{"/w", false}}, "", "gfslogger: path too long, below /w/deep", ""},
    {"too long outside", {{"/w", true}}, "", "gfslogger: path too long, below /v/deep", ""},
    {"too long in the quarantine", {{"/w", true}}, "/w/Q", "gfslogger: path too long, below /w/Q/deep", ""},
    {"too long in the Trash",
     {{"/home/ann", true}},
     "",
     "gfslogger: path too long, below /home/ann/.local/share/Trash/files/deep",
     ""},
    {"too long below a folder with a line feed",
     {{"/w", true}},
     "",
     "gfslogger: path too long, below NL:/w/a\\nb",
     "too long below /w/a\nb"},
};

TEST(EventFilter, TableOfWatchListsAndLines) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Filter, Trash rule and sink are new for each row. The filter keeps an unfinished line
    // between calls, so a shared one could let one row affect the next.
    TableTrash trash;
    EventFilter filter(trash);
    Collect sink;
    // The line feed completes the line. Without it the filter would only carry the text, and the
    // rows that expect nothing would pass without having been judged.
    filter.taskDataAvailable(c.line + "\n", listOf(c.folders, c.quarantine), sink);
    if (c.expected.empty()) {
      // front() is evaluated only when the expectation fails, which is when the vector has an
      // element. On success the streamed message is skipped, so the empty vector is not touched.
      EXPECT_TRUE(sink.paths.empty()) << sink.paths.front();
    } else {
      // Comparing the whole vector also catches a path handed over twice or an extra one beside
      // it.
      EXPECT_EQ(sink.paths, std::vector<std::string>{c.expected});
    }
  }
}

// Folders that arrive whole go to the catch-up's walk, the logger's diagnostics to the watcher.
TEST(EventFilter, FoldersAndDiagnosticsReachTheirOwnEnds) {
  class Sorted final : public PathSink {
   public:
    void take(const std::string& path) override { files.push_back(path); }
    void folder(const std::string& path) override { folders.push_back(path); }
    void diagnostic(const std::string& line) override { diagnostics.push_back(line); }
    std::vector<std::string> files, folders, diagnostics;
  } sink;
  TableTrash trash;
  EventFilter filter(trash);
  filter.taskDataAvailable(
      "gfslogger: watching\n/w/file\n/w/arrived/\nNL:/w/new\\nline/\n/v/outside/\n/w/deep/er/\n"
      "gfslogger: the kernel's event queue overflowed: changed files were not reported\n",
      listOf({{"/w", false}}), sink);
  EXPECT_EQ(sink.files, std::vector<std::string>{"/w/file"});
  EXPECT_EQ(sink.folders, (std::vector<std::string>{"/w/arrived/", "/w/new\nline/"}));
  EXPECT_EQ(sink.diagnostics, (std::vector<std::string>{
                                  "gfslogger: watching",
                                  "gfslogger: the kernel's event queue overflowed: changed files were not reported"}));
}

// The folder is in watchedFolderList but has no entry in checkSubDirs. A missing entry must act
// like false, so /n/sub/x is dropped and the direct child /n/x is taken.
TEST(EventFilter, FolderWithoutAFlagIsWatchedWithoutSubfolders) {
  TableTrash trash;
  EventFilter filter(trash);
  Collect sink;
  auto list = std::make_shared<WatchList>();
  list->watchedFolderList = {"/n"};
  filter.taskDataAvailable("/n/sub/x\n/n/x\n", list, sink);
  EXPECT_EQ(sink.paths, std::vector<std::string>{"/n/x"});
}

// Three entries match /a/b/c: /a with subfolders, /a/b as its direct parent, and /a once more. The
// first match has to settle the line, or the same file would be queued again.
TEST(EventFilter, PathInTwoFoldersIsHandedOnce) {
  TableTrash trash;
  EventFilter filter(trash);
  Collect sink;
  auto list = listOf({{"/a", true}, {"/a/b", false}, {"/a", true}});
  filter.taskDataAvailable("/a/b/c\n", list, sink);
  EXPECT_EQ(sink.paths, std::vector<std::string>{"/a/b/c"});
}

TEST(EventFilter, EmptyLinesAndEmptyChunksYieldNothing) {
  TableTrash trash;
  EventFilter filter(trash);
  Collect sink;
  // The root with subfolders takes any absolute path, so an empty result here can only come from
  // the lines themselves being empty, not from a folder that failed to match.
  auto list = listOf({{"/", true}});
  filter.taskDataAvailable("\n\n", list, sink);
  filter.taskDataAvailable("", list, sink);
  // Nothing is being carried at this point, so ending the output must not produce an empty path.
  filter.endOfOutput(list, sink);
  EXPECT_TRUE(sink.paths.empty());
}

// The cuts fall inside the two-byte UTF-8 letter, inside the NL: prefix and between the backslash
// and its n. Decoding must therefore wait for the whole line instead of working on each chunk.
TEST(EventFilter, ALineCutAtAnyPointOfAChunkIsOnePath) {
  const std::string output = "/w/one\n/w/tw\xc3\xb6\nNL:/w/th\\nree\n/w/four\n";
  const std::vector<std::string> expected{"/w/one", "/w/tw\xc3\xb6", "/w/th\nree", "/w/four"};
  auto list = listOf({{"/w", false}});
  // Both ends are included: cut 0 gives an empty first chunk and cut output.size() an empty second
  // one, for which substr still returns an empty string.
  for (size_t cut = 0; cut <= output.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    TableTrash trash;
    EventFilter filter(trash);
    Collect sink;
    filter.taskDataAvailable(output.substr(0, cut), list, sink);
    filter.taskDataAvailable(output.substr(cut), list, sink);
    EXPECT_EQ(sink.paths, expected);
  }
}

TEST(EventFilter, ALineCutIntoManyChunks) {
  TableTrash trash;
  EventFilter filter(trash);
  Collect sink;
  auto list = listOf({{"/w", true}});
  const std::string output = "/w/a/long/path/name\n/w/b\n";
  // One byte per chunk makes the filter extend the carried text over many calls, which the test
  // with a single cut does not reach. The carried text must be empty again before /w/b begins.
  for (char c : output) filter.taskDataAvailable(std::string(1, c), list, sink);
  EXPECT_EQ(sink.paths, (std::vector<std::string>{"/w/a/long/path/name", "/w/b"}));
}

// A line longer than any path the logger writes is no path, and it is not lost without a word:
// its start goes to the diagnostics, marked as cut, and the lines after it are paths again.
TEST(EventFilter, ALineOverTheBoundIsADiagnosticMarkedAsCut) {
  class Sorted final : public PathSink {
   public:
    void take(const std::string& path) override { files.push_back(path); }
    void diagnostic(const std::string& line) override { diagnostics.push_back(line); }
    std::vector<std::string> files, diagnostics;
  };
  const std::string huge = "/w/" + std::string(70 * 1024, 'x');
  auto list = listOf({{"/w", false}});
  for (size_t step : {size_t{4096}, huge.size() + 20}) {
    SCOPED_TRACE("chunks of " + std::to_string(step));
    TableTrash trash;
    EventFilter filter(trash);
    Sorted sink;
    const std::string output = "/w/a\n" + huge + "\n/w/b\n";
    for (size_t at = 0; at < output.size(); at += step) filter.taskDataAvailable(output.substr(at, step), list, sink);
    filter.endOfOutput(list, sink);
    EXPECT_EQ(sink.files, (std::vector<std::string>{"/w/a", "/w/b"}));
    ASSERT_EQ(sink.diagnostics.size(), 1u);
    EXPECT_EQ(sink.diagnostics[0], "gfslogger wrote a line too long to be a path: " + huge.substr(0, 64 * 1024) +
                                       " [line cut at 65536 bytes]");
  }
}

TEST(EventFilter, UnfinishedLastLineCountsOnlyAtTheEndOfOutput) {
  TableTrash trash;
  EventFilter filter(trash);
  Collect sink;
  auto list = listOf({{"/w", false}});
  filter.taskDataAvailable("/w/a\n/w/b", list, sink);
  // The finished line is handed over at once, while /w/b is held back because more of its name
  // could still follow.
  EXPECT_EQ(sink.paths, std::vector<std::string>{"/w/a"});
  filter.endOfOutput(list, sink);
  EXPECT_EQ(sink.paths, (std::vector<std::string>{"/w/a", "/w/b"}));
  // The next run of the logger starts clean.
  filter.taskDataAvailable("/w/c\n", list, sink);
  // If endOfOutput left its text behind, this line would become /w/b/w/c, which is no direct child
  // of /w, and the last path would still be /w/b.
  EXPECT_EQ(sink.paths.back(), "/w/c");
}

// The same two folders are offered under changing lists, so a list remembered from an earlier
// chunk would show up as an extra path. A null list and an empty one both mean that nothing is
// watched, and the lines are dropped.
TEST(EventFilter, EachChunkUsesTheWatchListInForce) {
  TableTrash trash;
  EventFilter filter(trash);
  Collect sink;
  filter.taskDataAvailable("/one/x\n/two/x\n", listOf({{"/one", false}}), sink);
  filter.taskDataAvailable("/one/y\n/two/y\n", listOf({{"/two", false}}), sink);
  filter.taskDataAvailable("/one/z\n", nullptr, sink);
  filter.taskDataAvailable("/one/q\n", std::make_shared<WatchList>(), sink);
  EXPECT_EQ(sink.paths, (std::vector<std::string>{"/one/x", "/two/y"}));
}

TEST(EventFilter, CarriedLineIsJudgedByTheListOfTheChunkThatEndsIt) {
  TableTrash trash;
  EventFilter filter(trash);
  Collect sink;
  filter.taskDataAvailable("/one/x", listOf({{"/two", false}}), sink);
  // This chunk holds just the line feed that completes /one/x. Judged on arrival under the first
  // list, which has only /two, the path would have been lost.
  filter.taskDataAvailable("\n", listOf({{"/one", false}}), sink);
  EXPECT_EQ(sink.paths, std::vector<std::string>{"/one/x"});
}

TEST(TrashRule, MountHoldingThePathDecides) {
  // The mounts are nested, so the deepest one containing the path has to be found.
  // /media/ann/STICK/inner/.Trash-1000 counts because inner is itself a mount, but
  // inner/sub/.Trash-1000 does not. /srv is no mount, so a path there belongs to / and its
  // .Trash-1000 is ignored.
  const std::vector<std::string> mounts{"/", "/media/ann/STICK", "/media/ann/STICK/inner", "/srv/my disk"};
  struct {
    const char* path;
    bool trashed;
  } cases[] = {
      {"/.Trash-1000/files/x", true},
      {"/.Trash/1000/files/x", true},
      {"/.Trash/1000", true},
      {"/.Trash/10000/x", false},
      {"/.Trash-10000/x", false},
      {"/.Trash-100/x", false},
      {"/media/ann/STICK/.Trash-1000/x", true},
      {"/media/ann/STICK/inner/.Trash-1000/x", true},
      {"/media/ann/STICK/inner/sub/.Trash-1000/x", false},
      {"/srv/my disk/.Trash-1000/x", true},
      {"/srv/.Trash-1000/x", false},
      {"/home/ann/.local/share/Trash", true},
      {"/home/ann/.local/share/Trashcan/x", false},
      {"/home/ann/x", false},
  };
  for (const auto& c : cases) {
    // User 1000 must match a whole name: .Trash-10000 and .Trash-100 share leading digits with it
    // but belong to other users. Trashcan is likewise not the home Trash.
    EXPECT_EQ(isPathInTrash(c.path, "/home/ann/.local/share/Trash", mounts, "1000"), c.trashed) << c.path;
  }
}

// Mount points are escaped in octal so that fields can be split at spaces: \040 is a space, \011 a
// tab, \134 a backslash and \012 a line feed. The optional shared:1 field comes after the mount
// point and must not shift it, and a line with too few fields is skipped.
TEST(MountTable, ParsesMountPointsWithEscapes) {
  const std::string table =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "46 28 0:41 / /media/ann/MY\\040STICK rw,relatime shared:1 - tmpfs tmpfs rw\n"
      "47 28 0:42 /sub /srv/tab\\011and\\134back\\012line rw - tmpfs x rw\n"
      "garbage\n";
  // The order of the table is kept. The last entry is the fifth field of its line, not /sub, the
  // root within the mounted file system.
  EXPECT_EQ(parseMountPoints(table),
            (std::vector<std::string>{"/proc", "/", "/media/ann/MY STICK", "/srv/tab\tand\\back\nline"}));
}

}  // namespace
}  // namespace pembrix
