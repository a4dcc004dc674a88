// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the real gfslogger with real fanotify marks: as root, with its file capabilities or
// set-user-ID root for a plain user, and without rights. Needs root (mounts a tmpfs, makes
// capable and set-ID copies, users of its own).

#include "LoggerProcess.h"

#include "gfslogger/LineCodec.h"

#include "tests/support/NeedsRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/capability.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

// Starts gfslogger as a child process, changes files on file systems it watches, and compares the
// paths, diagnostics and exit states it gives with what was done. Apart from the start test, which
// expects an early exit, a test launches a LoggerProcess, waits in waitUntilWatching before it
// makes the files that count, then waits for a line and ends the logger with a signal. That wait
// comes first because a change made before the marks are in place is not reported. InstalledCopy
// and asUser supply the rights a run starts with, while rightsOf and childrenOf read /proc to see
// what the reader and its child, the marker, kept. Negative checks rest on the order of lines: an
// absent path means something once a later file has been reported.
extern char** environ;

namespace pembrix::gfstest {
namespace {

struct User {
  uid_t uid;
  gid_t gid;
};

User plainUser() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? User{pw->pw_uid, pw->pw_gid} : User{65534, 65534};
}

std::vector<std::string> asUser(const User& user, std::vector<std::string> argv) {
  std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                      "--regid=" + std::to_string(user.gid), "--clear-groups"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// How a copy gets its rights, as the repair helper gives them.
enum class Rights { none, capabilities, setUserId };

// A copy of gfslogger in a root-owned 0755 folder, owned by root with the given mode, and with
// the logger's file capabilities when asked.
class InstalledCopy {
 public:
  explicit InstalledCopy(Rights rights) : InstalledCopy(rights == Rights::setUserId ? 04755 : 0755) {
    if (rights != Rights::capabilities || !error_.empty()) return;
    cap_t caps = cap_from_text("cap_dac_read_search,cap_sys_admin=ep");
    if (!caps || cap_set_file(path_.c_str(), caps) != 0) {
      error_ = "cannot set the capabilities of " + path_ + ": " + std::strerror(errno);
    }
    cap_free(caps);
  }
  explicit InstalledCopy(mode_t mode) {
    struct statvfs fs;
    if (::statvfs(folder_.path().c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID)) {
      error_ = folder_.path() + " is on a nosuid file system";
      return;
    }
    path_ = folder_.path() + "/gfslogger";
    std::error_code ec;
    std::filesystem::copy_file(loggerPath(), path_, ec);
    if (ec || ::chown(path_.c_str(), 0, 0) != 0 || ::chmod(path_.c_str(), mode) != 0) {
      error_ = "cannot install " + path_ + ": " + ec.message();
    }
  }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  TempTree folder_;
  std::string path_;
  std::string error_;
};

bool spawnAndWait(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The fields of /proc/PID/status that tell identity and rights.
struct ProcessRights {
  std::string uids, gids;
  std::uint64_t permitted = ~0ULL, effective = ~0ULL, inheritable = ~0ULL, ambient = ~0ULL;
  std::string noNewPrivs;
  pid_t parent = 0;
};

std::optional<ProcessRights> rightsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  ProcessRights rights;
  std::string line;
  while (std::getline(status, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (key == "Uid") {
      rights.uids = value;
    } else if (key == "Gid") {
      rights.gids = value;
    } else if (key == "CapPrm") {
      rights.permitted = std::stoull(value, nullptr, 16);
    } else if (key == "CapEff") {
      rights.effective = std::stoull(value, nullptr, 16);
    } else if (key == "CapInh") {
      rights.inheritable = std::stoull(value, nullptr, 16);
    } else if (key == "CapAmb") {
      rights.ambient = std::stoull(value, nullptr, 16);
    } else if (key == "NoNewPrivs") {
      rights.noNewPrivs = value;
    } else if (key == "PPid") {
      rights.parent = std::stoi(value);
    }
  }
  return rights;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::optional<ProcessRights> rights = rightsOf(std::stoi(name));
    if (rights && rights->parent == parent) children.push_back(std::stoi(name));
  }
  return children;
}

std::string describe(const LoggerProcess& logger) {
  std::ostringstream text;
  text << "stdout had " << logger.lines().size() << " lines; stderr:\n" << logger.errors();
  return text.str();
}

// Standard error carries diagnostics of gfslogger's own form only (a sanitizer's report, a
// crash message or stray output would show here).
void expectOnlyDiagnostics(const LoggerProcess& logger) {
  std::istringstream lines(logger.errors());
  std::string line;
  while (std::getline(lines, line)) EXPECT_TRUE(line.starts_with("gfslogger: ")) << "stray standard error: " << line;
}

enum class RunAs { root, capableForPlainUser, setIdRootForPlainUser };

std::string runAsName(const testing::TestParamInfo<RunAs>& info) {
  switch (info.param) {
    case RunAs::root: return "Root";
    case RunAs::capableForPlainUser: return "CapableForPlainUser";
    case RunAs::setIdRootForPlainUser: break;
  }
  return "SetIdRootForPlainUser";
}

class WatchedTmpfs : public testing::TestWithParam<RunAs> {};

TEST_P(WatchedTmpfs, ReportsWritesAndMovesIntoPlaceOnAMountMadeWhileRunning) {
  PEMBRIX_NEEDS_ROOT("fanotify marks, tmpfs mounts and set-ID copies of gfslogger");
  TempTree tree;
  ASSERT_FALSE(tree.path().empty());
  InstalledCopy copy(GetParam() == RunAs::capableForPlainUser ? Rights::capabilities : Rights::setUserId);
  ASSERT_EQ(copy.error(), "");

  LoggerProcess logger;
  ASSERT_TRUE(logger.launch(GetParam() == RunAs::root ? std::vector<std::string>{loggerPath()}
                                                      : asUser(plainUser(), {copy.path()})))
      << logger.error();
  // Told once its first marks are in place, so a reader knows when to look for what it missed.
  EXPECT_TRUE(logger.waitForError("gfslogger: watching\n", 20s)) << describe(logger);
  ASSERT_TRUE(waitUntilWatching(logger, tree.path())) << describe(logger);

  const std::string outside = tree.path() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  TmpfsMount mount(tree.path() + "/mnt");
  ASSERT_TRUE(mount.mounted()) << mount.error();
  const std::string mnt = tree.path() + "/mnt";
  ASSERT_TRUE(waitUntilWatching(logger, mnt)) << "new mount not marked; " << describe(logger);
  const std::string stash = mnt + "/stash", dest = mnt + "/dest";
  ASSERT_EQ(::mkdir(stash.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);

  const struct {
    const char* what;
    std::function<bool()> act;
    std::string expected;
  } cases[] = {
      {"closed after writing", [&] { return writeFile(dest + "/written.txt", "data"); }, dest + "/written.txt"},
      {"download renamed from .part",
       [&] {
         return writeFile(dest + "/setup.zip.part", "zip") &&
                ::rename((dest + "/setup.zip.part").c_str(), (dest + "/setup.zip").c_str()) == 0;
       },
       dest + "/setup.zip"},
      {"old file renamed into place without a write",
       [&] {
         // Written before the marks could see a move; only the move can report the new name.
         return writeFile(stash + "/old.bin", "old") &&
                ::rename((stash + "/old.bin").c_str(), (dest + "/renamed.bin").c_str()) == 0;
       },
       dest + "/renamed.bin"},
      {"mv within the file system",
       [&] {
         return writeFile(stash + "/by-mv.txt", "mv") &&
                spawnAndWait({"/usr/bin/mv", stash + "/by-mv.txt", dest + "/by-mv.txt"});
       },
       dest + "/by-mv.txt"},
      {"mv from another file system",
       [&] {
         return writeFile(outside + "/far.txt", "far") &&
                spawnAndWait({"/usr/bin/mv", outside + "/far.txt", dest + "/far.txt"});
       },
       dest + "/far.txt"},
      {"folder with a file moved in whole: the folder, with a trailing slash",
       [&] {
         const std::string folder = stash + "/whole";
         return ::mkdir(folder.c_str(), 0755) == 0 && writeFile(folder + "/inside.txt", "in") &&
                ::rename(folder.c_str(), (dest + "/whole").c_str()) == 0;
       },
       dest + "/whole/"},
      {"name with a line feed and a backslash", [&] { return writeFile(dest + "/line\nfeed\\n.txt", "nl"); },
       dest + "/line\nfeed\\n.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = logger.lines().size();
    ASSERT_TRUE(c.act());
    EXPECT_TRUE(logger.waitForPath(c.expected, 10s)) << describe(logger);
    const std::optional<std::size_t> at = logger.findPath(c.expected, before);
    if (at && c.expected.find('\n') != std::string::npos) {
      EXPECT_TRUE(logger.lines()[*at].starts_with("NL:")) << logger.lines()[*at];
      EXPECT_EQ(logger.findPath(c.expected, *at + 1), std::nullopt) << "reported twice";
    }
  }

  // Marks hold no reference: the file system unmounts while gfslogger runs, and it goes on.
  // The reader holds a mount's descriptor while it resolves a batch of events from it, so the
  // unmount may have to wait for the end of the batch at work (other processes make events too).
  const auto unmountBy = Clock::now() + 10s;
  bool unmounted = mount.unmount();
  while (!unmounted && Clock::now() < unmountBy) {
    logger.pump(50ms);
    unmounted = mount.unmount();
  }
  EXPECT_TRUE(unmounted) << mount.error();
  const std::string after = tree.path() + "/after-unmount.txt";
  ASSERT_TRUE(writeFile(after, "x"));
  EXPECT_TRUE(logger.waitForPath(after, 10s)) << describe(logger);
  logger.sendSignal(SIGTERM);
  EXPECT_TRUE(logger.waitForExit(10s));
  expectOnlyDiagnostics(logger);
}

INSTANTIATE_TEST_SUITE_P(Gfslogger, WatchedTmpfs,
                         testing::Values(RunAs::root, RunAs::capableForPlainUser, RunAs::setIdRootForPlainUser),
                         runAsName);

// The id of the mount at `point` in this process's mount table, or -1.
int mountIdAt(const std::string& point) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    if (mountPoint == point) return std::stoi(id);
  }
  return -1;
}

TEST(GfsloggerRemount, AVolumeSwappedAtThePointOfOneJustGoneIsMarkedToo) {
  PEMBRIX_NEEDS_ROOT("fanotify marks, tmpfs mounts and set-ID copies of gfslogger");
  TempTree tree;
  ASSERT_FALSE(tree.path().empty());
  LoggerProcess logger;
  ASSERT_TRUE(logger.launch({loggerPath()})) << logger.error();
  ASSERT_TRUE(waitUntilWatching(logger, tree.path())) << describe(logger);
  const std::string mnt = tree.path() + "/media";
  std::optional<TmpfsMount> first(std::in_place, mnt);
  ASSERT_TRUE(first->mounted()) << first->error();
  ASSERT_TRUE(waitUntilWatching(logger, mnt)) << describe(logger);
  const int firstId = mountIdAt(mnt);

  // The marker reads the table once for both changes, as a busy one would: the kernel
  // mostly gives the new mount the id of the old one.
  const std::vector<pid_t> marker = childrenOf(logger.pid());
  ASSERT_EQ(marker.size(), 1u);
  ASSERT_EQ(::kill(marker[0], SIGSTOP), 0);
  ASSERT_TRUE(first->unmount()) << first->error();
  first.reset();
  TmpfsMount second(mnt);
  ASSERT_TRUE(second.mounted()) << second.error();
  RecordProperty("mount_id_reused", mountIdAt(mnt) == firstId ? "yes" : "no");
  ASSERT_EQ(::kill(marker[0], SIGCONT), 0);
  EXPECT_TRUE(waitUntilWatching(logger, mnt)) << "swapped volume not marked; " << describe(logger);
  logger.sendSignal(SIGTERM);
  EXPECT_TRUE(logger.waitForExit(10s));
  expectOnlyDiagnostics(logger);
}

TEST(GfsloggerStart, ExitsWithTheStatusThatTellsWhy) {
  PEMBRIX_NEEDS_ROOT("fanotify marks, tmpfs mounts and set-ID copies of gfslogger");
  InstalledCopy plain(0755);
  InstalledCopy setId(04755);
  ASSERT_EQ(plain.error(), "");
  ASSERT_EQ(setId.error(), "");
  const User user = plainUser();
  const struct {
    const char* what;
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {"plain user, not set-ID root: lacks its rights", asUser(user, {plain.path()}), 1},
      {"root with an unknown option", {loggerPath(), "--bogus"}, 2},
      {"set-ID root for a plain user, with an argument", asUser(user, {setId.path(), "x"}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoggerProcess logger;
    ASSERT_TRUE(logger.launch(c.argv)) << logger.error();
    const std::optional<int> status = logger.waitForExit(20s);
    ASSERT_TRUE(status) << "still running; " << describe(logger);
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << describe(logger);
    EXPECT_EQ(logger.output(), "") << "standard output carries paths only";
    EXPECT_TRUE(logger.errors().starts_with("gfslogger: ")) << logger.errors();
    expectOnlyDiagnostics(logger);
  }
}

class GfsloggerRights : public testing::TestWithParam<Rights> {};

std::string rightsName(const testing::TestParamInfo<Rights>& info) {
  return info.param == Rights::capabilities ? "Capabilities" : "SetUserIdFallback";
}

TEST_P(GfsloggerRights, RunsAsTheUserAndReportsOnlyWhatTheUserMayRead) {
  PEMBRIX_NEEDS_ROOT("fanotify marks, tmpfs mounts and capable or set-ID copies of gfslogger");
  InstalledCopy copy(GetParam());
  ASSERT_EQ(copy.error(), "");
  TempTree tree;
  const User user = plainUser();
  const std::string open = tree.path() + "/open", closed = tree.path() + "/closed", own = tree.path() + "/own",
                    passable = tree.path() + "/passable";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);    // another user's (root's) private folder
  ASSERT_EQ(::mkdir(passable.c_str(), 0711), 0);  // root's: others may pass, but not list
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::chown(own.c_str(), user.uid, user.gid), 0);

  LoggerProcess logger;
  ASSERT_TRUE(logger.launch(asUser(user, {copy.path()}))) << logger.error();
  ASSERT_TRUE(waitUntilWatching(logger, open)) << describe(logger);

  // The reader: the real user, CAP_DAC_READ_SEARCH only, no way to gain more.
  constexpr std::uint64_t readSearch = 1ULL << CAP_DAC_READ_SEARCH;
  constexpr std::uint64_t sysAdmin = 1ULL << CAP_SYS_ADMIN;
  const std::string uids = std::to_string(user.uid), gids = std::to_string(user.gid);
  const std::string allUids = uids + "\t" + uids + "\t" + uids + "\t" + uids;
  const std::string allGids = gids + "\t" + gids + "\t" + gids + "\t" + gids;
  const std::optional<ProcessRights> reader = rightsOf(logger.pid());
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->uids, allUids);
  EXPECT_EQ(reader->gids, allGids);
  EXPECT_EQ(reader->permitted, readSearch);
  EXPECT_EQ(reader->effective, readSearch);
  EXPECT_EQ(reader->inheritable, 0u);
  EXPECT_EQ(reader->ambient, 0u);
  EXPECT_EQ(reader->noNewPrivs, "1");
  // The marker: the real user with CAP_SYS_ADMIN and CAP_DAC_READ_SEARCH.
  const std::vector<pid_t> children = childrenOf(logger.pid());
  ASSERT_EQ(children.size(), 1u);
  const std::optional<ProcessRights> marker = rightsOf(children[0]);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->uids, allUids);
  EXPECT_EQ(marker->permitted, readSearch | sysAdmin);
  EXPECT_EQ(marker->effective, readSearch | sysAdmin);
  EXPECT_EQ(marker->inheritable, 0u);
  EXPECT_EQ(marker->noNewPrivs, "1");

  const struct {
    const char* what;
    std::function<bool()> act;
    std::string path;
    bool reported;
  } cases[] = {
      {"file in a folder the user may read", [&] { return writeFile(open + "/readable", "r"); }, open + "/readable",
       true},
      {"file in the user's own closed folder", [&] { return writeFile(own + "/mine", "m"); }, own + "/mine", true},
      {"file in another user's 0700 folder", [&] { return writeFile(closed + "/secret", "s"); }, closed + "/secret",
       false},
      {"file moved into another user's 0700 folder",
       [&] {
         return writeFile(closed + "/draft", "d") &&
                ::rename((closed + "/draft").c_str(), (closed + "/final").c_str()) == 0;
       },
       closed + "/final", false},
      {"0644 file in another user's 0711 folder", [&] { return writeFile(passable + "/unlisted", "u"); },
       passable + "/unlisted", false},
      {"0644 file moved into another user's 0711 folder",
       [&] {
         return writeFile(passable + "/draft", "d") &&
                ::rename((passable + "/draft").c_str(), (passable + "/named").c_str()) == 0;
       },
       passable + "/named", false},
      {"another user's 0600 file in a readable folder", [&] { return writeFile(open + "/private", "p", 0600); },
       open + "/private", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.act());
  }
  // Lines keep the order of events: once the last file is reported, all before it are done.
  const std::string last = open + "/zz-last";
  ASSERT_TRUE(writeFile(last, "z"));
  ASSERT_TRUE(logger.waitForPath(last, 10s)) << describe(logger);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(logger.findPath(c.path).has_value(), c.reported);
  }
  logger.sendSignal(SIGTERM);
  EXPECT_TRUE(logger.waitForExit(10s));
  expectOnlyDiagnostics(logger);
}

INSTANTIATE_TEST_SUITE_P(Gfslogger, GfsloggerRights, testing::Values(Rights::capabilities, Rights::setUserId),
                         rightsName);

// Holds as many fanotify groups as `user` may have (fanotify_init alone, no mark) in a child
// process, until destroyed.
class GroupHolder {
 public:
  explicit GroupHolder(const TestUser& user) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      // The user, with CAP_SYS_ADMIN so that fanotify_init is allowed in any form.
      cap_value_t sysAdmin = CAP_SYS_ADMIN;
      cap_t caps = cap_init();
      if (::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setresgid(user.gid(), user.gid(), user.gid()) != 0 ||
          ::setresuid(user.uid(), user.uid(), user.uid()) != 0 ||
          cap_set_flag(caps, CAP_PERMITTED, 1, &sysAdmin, CAP_SET) != 0 ||
          cap_set_flag(caps, CAP_EFFECTIVE, 1, &sysAdmin, CAP_SET) != 0 || cap_set_proc(caps) != 0) {
        ::_exit(1);
      }
      int held[2] = {0, 0};
      while (::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY) >= 0) ++held[0];
      held[1] = errno;
      if (::write(report[1], held, sizeof held) != sizeof held) ::_exit(1);
      char byte;
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {}
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    release_.reset(hold[1]);
    UniqueFd reader(report[0]);
    if (pid_ > 0 && ::read(reader.get(), held_, sizeof held_) != sizeof held_) held_[0] = -1;
  }
  ~GroupHolder() {
    release_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int held() const { return held_[0]; }
  int lastError() const { return held_[1]; }

 private:
  pid_t pid_ = -1;
  UniqueFd release_;
  int held_[2] = {-1, 0};
};

// The kernel counts a group against the effective user at fanotify_init: a logger that made its
// group as root let one user's 128 loggers stop everyone's.
TEST_P(GfsloggerRights, OneUserHoldingAllTheirGroupsLeavesAnotherUsersLoggerWatching) {
  PEMBRIX_NEEDS_ROOT("users of its own, capable or set-ID copies of gfslogger and CAP_SYS_ADMIN for their groups");
  std::ifstream limitFile("/proc/sys/fs/fanotify/max_user_groups");
  int limit = 128;
  limitFile >> limit;
  InstalledCopy copy(GetParam());
  ASSERT_EQ(copy.error(), "");
  TestUser holder, other;
  ASSERT_TRUE(holder.valid() && other.valid()) << "useradd failed";
  const User holderUser{holder.uid(), holder.gid()}, otherUser{other.uid(), other.gid()};

  GroupHolder groups(holder);
  ASSERT_EQ(groups.held(), limit) << "fanotify_init ended with: " << std::strerror(groups.lastError());
  EXPECT_EQ(groups.lastError(), EMFILE);

  // The holder's own logger meets the holder's limit...
  LoggerProcess own;
  ASSERT_TRUE(own.launch(asUser(holderUser, {copy.path()}))) << own.error();
  const std::optional<int> status = own.waitForExit(20s);
  ASSERT_TRUE(status) << describe(own);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << describe(own);
  EXPECT_NE(own.errors().find("fanotify_init"), std::string::npos) << describe(own);

  // ...and nobody else's: another user's logger watches, and root can still make a group.
  TempTree tree;
  LoggerProcess theirs;
  ASSERT_TRUE(theirs.launch(asUser(otherUser, {copy.path()}))) << theirs.error();
  EXPECT_TRUE(waitUntilWatching(theirs, tree.path())) << describe(theirs);
  UniqueFd rootGroup(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY));
  EXPECT_TRUE(rootGroup.valid()) << std::strerror(errno);
  theirs.sendSignal(SIGTERM);
  EXPECT_TRUE(theirs.waitForExit(10s));
  expectOnlyDiagnostics(theirs);
}

bool isWholePathOutput(const std::string& output, std::string& why) {
  if (!output.empty() && !output.ends_with('\n')) {
    why = "output ends inside a line";
    return false;
  }
  std::size_t pos = 0;
  while (pos < output.size()) {
    const std::size_t end = output.find('\n', pos);
    const std::string line = output.substr(pos, end - pos);
    if (!decodeLoggerLine(line)) {
      why = "not a path: \"" + line + "\"";
      return false;
    }
    pos = end + 1;
  }
  return true;
}

TEST(GfsloggerStop, EndsAtOnceOnEachStopSignalWithWholeLinesOnly) {
  PEMBRIX_NEEDS_ROOT("fanotify marks, tmpfs mounts and set-ID copies of gfslogger");
  const struct {
    int signal;
    bool reading;  // false: nobody reads, so the pipe is full when the signal comes
    int files;
  } cases[] = {
      {SIGTERM, true, 3000},
      {SIGTERM, false, 20000},
      {SIGINT, true, 1000},
      {SIGHUP, true, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.reading ? ", read" : ", not read"));
    TempTree tree;
    LoggerProcess logger;
    ASSERT_TRUE(logger.launch({loggerPath()})) << logger.error();
    ASSERT_TRUE(waitUntilWatching(logger, tree.path())) << describe(logger);
    const std::size_t before = logger.lines().size();
    for (int i = 0; i < c.files; ++i) {
      // Names long enough that the lines do not all end at a PIPE_BUF boundary.
      ASSERT_TRUE(writeFile(tree.path() + "/file-with-a-longer-name-" + std::to_string(i), ""));
      if (c.reading && i % 100 == 99) logger.pump(0ms);
    }
    if (c.reading) {  // some of this burst is out, the rest on its way
      ASSERT_TRUE(logger.waitForPath(tree.path() + "/file-with-a-longer-name-0", 10s));
    }
    const std::vector<pid_t> marker = childrenOf(logger.pid());
    ASSERT_EQ(marker.size(), 1u);
    logger.sendSignal(c.signal);
    const std::optional<int> status = logger.waitForExit(10s);
    ASSERT_TRUE(status) << "did not end; " << describe(logger);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "status " << *status;
    std::string why;
    EXPECT_TRUE(isWholePathOutput(logger.output(), why)) << why;
    EXPECT_GT(logger.lines().size(), before);
    // Nothing is left behind: the marker ended with the reader.
    EXPECT_TRUE(::kill(marker[0], 0) != 0 && errno == ESRCH) << "marker still there";
    expectOnlyDiagnostics(logger);
  }
}

TEST(GfsloggerBurst, QueuesWithoutLimitForRootOnlyAndReportsAnOverflow) {
  PEMBRIX_NEEDS_ROOT("fanotify marks, tmpfs mounts and set-ID copies of gfslogger");
  std::ifstream limitFile("/proc/sys/fs/fanotify/max_queued_events");
  int limit = 16384;
  limitFile >> limit;
  InstalledCopy copy(04755);
  ASSERT_EQ(copy.error(), "");
  const struct {
    const char* what;
    std::vector<std::string> argv;
    bool unlimited;  // else a plain user could pile up every user's events in the kernel
  } cases[] = {
      {"root", {loggerPath()}, true},
      {"set-ID root for a plain user", asUser(plainUser(), {copy.path()}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    LoggerProcess logger;
    ASSERT_TRUE(logger.launch(c.argv)) << logger.error();
    ASSERT_TRUE(waitUntilWatching(logger, tree.path())) << describe(logger);
    // A stopped reader lets the queue grow past a bounded group's limit, where it drops.
    logger.sendSignal(SIGSTOP);
    const int files = limit + 4000;
    for (int i = 0; i < files; ++i) ASSERT_TRUE(writeFile(tree.path() + "/f" + std::to_string(i), ""));
    logger.sendSignal(SIGCONT);
    if (c.unlimited) {
      const std::string last = tree.path() + "/f" + std::to_string(files - 1);
      ASSERT_TRUE(logger.waitForPath(last, 60s)) << describe(logger);
      int missing = 0;
      std::set<std::string> reported;
      for (const std::string& line : logger.lines()) {
        if (const std::optional<std::string> path = decodeLoggerLine(line)) reported.insert(*path);
      }
      for (int i = 0; i < files; ++i) missing += reported.count(tree.path() + "/f" + std::to_string(i)) == 0;
      EXPECT_EQ(missing, 0);
      EXPECT_EQ(logger.errors().find("overflowed"), std::string::npos) << logger.errors();
    } else {
      // Events are lost, never silently; and it goes on reporting after the overflow.
      EXPECT_TRUE(logger.waitForError("gfslogger: the kernel's event queue overflowed", 60s)) << describe(logger);
      EXPECT_TRUE(waitUntilWatching(logger, tree.path())) << describe(logger);
    }
    logger.sendSignal(SIGTERM);
    EXPECT_TRUE(logger.waitForExit(10s));
    expectOnlyDiagnostics(logger);
  }
}

TEST(GfsloggerSharedPipe, NoDiagnosticSplitsAPathLineLongerThanPipeBuf) {
  PEMBRIX_NEEDS_ROOT("fanotify marks, tmpfs mounts and set-ID copies of gfslogger");
  TempTree tree;
  ASSERT_FALSE(tree.path().empty());
  // Backslashes double in a line of a path with a line feed: lines of about 7 KiB, which a
  // slow reader's full pipe takes in parts.
  std::string deep = tree.path();
  for (int i = 0; i < 14; ++i) {
    deep += "/" + std::string(250, '\\');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << std::strerror(errno);
  }
  LoggerProcess logger;
  ASSERT_TRUE(logger.launch({loggerPath()}, true)) << logger.error();
  ASSERT_TRUE(waitUntilWatching(logger, tree.path())) << describe(logger);
  logger.setReadChunk(4096);

  std::set<std::string> made;
  constexpr int kRounds = 12, kFilesPerRound = 24;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string last;
    for (int i = 0; i < kFilesPerRound; ++i) {
      last = deep + "/f" + std::to_string(round) + "-" + std::to_string(i) + "\n" + std::string(200, '\\');
      ASSERT_TRUE(writeFile(last, ""));
      made.insert(last);
    }
    // While those lines fill the pipe, a mount the marker cannot mark makes it speak.
    const std::string ram = tree.path() + "/ram-" + std::to_string(round);
    TmpfsMount mount(ram, "ramfs");
    ASSERT_TRUE(mount.mounted()) << mount.error();
    ASSERT_TRUE(logger.waitForPath(last, 20s)) << describe(logger);
    const auto deadline = Clock::now() + 20s;
    const std::string said = "gfslogger: cannot watch " + ram + " (ramfs)";
    auto spoke = [&] {
      for (const std::string& line : logger.lines()) {
        if (line.starts_with(said)) return true;
      }
      return false;
    };
    while (!spoke() && Clock::now() < deadline) logger.pump(100ms);
    EXPECT_TRUE(spoke()) << describe(logger);
  }
  // Every line is a whole diagnostic or a whole path: a split one would be a path not made.
  for (const std::string& line : logger.lines()) {
    if (line.starts_with("gfslogger: ")) {
      EXPECT_EQ(line.find('\\'), std::string::npos) << "diagnostic with part of a path";
      continue;
    }
    const std::optional<std::string> path = decodeLoggerLine(line);
    ASSERT_TRUE(path) << "neither path nor diagnostic: " << line.substr(0, 200);
    if (path->starts_with(tree.path() + "/") && !path->starts_with(tree.path() + "/.probe-")) {
      EXPECT_EQ(made.count(*path), 1u) << "part of a path: " << line.substr(0, 200);
    }
  }
  logger.sendSignal(SIGTERM);
  EXPECT_TRUE(logger.waitForExit(10s));
}

// Folders made one below the other by descriptor, so that the chain may grow past PATH_MAX;
// removed again the same way.
class DeepChain {
 public:
  explicit DeepChain(const std::string& top) : path_(top) {
    fds_.emplace_back(::open(top.c_str(), O_DIRECTORY | O_CLOEXEC));
  }
  ~DeepChain() {
    for (std::size_t i = fds_.size(); i-- > 1;) {
      for (const std::string& file : files_[i]) ::unlinkat(fds_[i].get(), file.c_str(), 0);
      ::unlinkat(fds_[i - 1].get(), names_[i - 1].c_str(), AT_REMOVEDIR);
    }
    for (const std::string& file : files_[0]) ::unlinkat(fds_[0].get(), file.c_str(), 0);
  }
  bool descend(const std::string& name) {
    if (::mkdirat(fds_.back().get(), name.c_str(), 0755) != 0) return false;
    UniqueFd fd(::openat(fds_.back().get(), name.c_str(), O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    names_.push_back(name);
    fds_.push_back(std::move(fd));
    files_.resize(fds_.size());
    path_ += "/" + name;
    return true;
  }
  bool write(const std::string& name) {
    UniqueFd fd(::openat(fds_.back().get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() || ::write(fd.get(), "x", 1) != 1) return false;
    files_.resize(fds_.size());
    files_.back().push_back(name);
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<UniqueFd> fds_;
  std::vector<std::string> names_;
  std::vector<std::vector<std::string>> files_{1};
};

TEST(GfsloggerLongPaths, AFileNoProgramCanOpenByNameIsToldWithTheDeepestFolderThatCanBeNamed) {
  PEMBRIX_NEEDS_ROOT("fanotify marks on the whole machine for the build's gfslogger, which has no rights of its own");
  TempTree tree;
  ASSERT_FALSE(tree.path().empty());
  LoggerProcess logger;
  ASSERT_TRUE(logger.launch({loggerPath()}, true)) << logger.error();
  ASSERT_TRUE(waitUntilWatching(logger, tree.path())) << describe(logger);

  DeepChain chain(tree.path());
  const std::string level(200, 'd');
  // A folder path of 3,849 to 4,049 bytes: nameable, while a 250-byte name in it is not.
  while (chain.path().size() + 1 + level.size() < 4050) ASSERT_TRUE(chain.descend(level)) << std::strerror(errno);
  const std::string nameable = chain.path();
  auto toldBelow = [&](const std::string& folder) {
    const auto deadline = Clock::now() + 20s;
    for (;;) {
      for (const std::string& line : logger.lines()) {
        if (decodeTooLongLine(line) == folder) return true;
      }
      if (Clock::now() >= deadline) return false;
      logger.pump(100ms);
    }
  };

  // The folder can be named, the file's whole path cannot.
  ASSERT_TRUE(chain.write(std::string(250, 'f')));
  EXPECT_TRUE(toldBelow(nameable)) << describe(logger) << logger.output().substr(0, 300);

  // Two folders further down, of 4,090 bytes and then past PATH_MAX: the diagnostic names
  // the deepest one that still can be named.
  ASSERT_TRUE(chain.descend(std::string(4090 - nameable.size() - 1, 'e')));
  const std::string lastNameable = chain.path();
  ASSERT_TRUE(chain.descend(level));
  ASSERT_TRUE(chain.write("deep.txt"));
  const auto deadline = Clock::now() + 20s;
  std::optional<std::string> told;
  while (!told && Clock::now() < deadline) {
    for (const std::string& line : logger.lines()) {
      auto folder = decodeTooLongLine(line);
      if (folder && *folder != nameable) told = folder;
    }
    logger.pump(100ms);
  }
  ASSERT_TRUE(told) << describe(logger);
  EXPECT_EQ(*told, lastNameable);
  // Lines of this tree only: the logger watches the whole machine, where other tests write names
  // with line feeds at the same time.
  for (const std::string& line : logger.lines()) {
    if (line.find(tree.path()) == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with("/") || line.starts_with("gfslogger: ")) << line.substr(0, 200);
  }
  logger.sendSignal(SIGTERM);
  EXPECT_TRUE(logger.waitForExit(10s));
}

}  // namespace
}  // namespace pembrix::gfstest
