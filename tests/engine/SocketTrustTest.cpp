// SPDX-License-Identifier: GPL-2.0-or-later
// Which clamd sockets a user's agent talks to. Every folder from "/" to the socket must be of the
// user, root or clamav and let no one else change its entries; the path is checked again before
// each batch (a folder renamed away and replaced is caught by its identity), and the daemon that
// answers PING must run as one of those users. As root, with users and a shared group made by the
// test.
#include "controller/ClamdCtrl.h"
#include "platform/Files.h"
#include "platform/LocalSocket.h"
#include "tests/support/MadeUsers.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/SocketServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>

namespace pembrix::test {
namespace {

// A listening socket at `path`, mode 0666, owned as given; closed (the file stays) at once.
bool makeSocket(const std::string& path, uid_t owner, gid_t group) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so sun_path stays NUL-terminated.
  // A longer path is cut, and the chmod of the full path below then fails.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool made = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  // The umask narrows the mode that bind gives the file, so 0666 has to be set explicitly.
  return made && chmod(path.c_str(), 0666) == 0 && chown(path.c_str(), owner, group) == 0;
}

bool shape(const std::string& folder, uid_t owner, gid_t group, mode_t mode) {
  return chown(folder.c_str(), owner, group) == 0 && chmod(folder.c_str(), mode) == 0;
}

class SocketTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("sockets and folders of several users");
    ASSERT_TRUE(clamav) << "no clamav user: is clamav-daemon installed?";
    const passwd* clamavEntry = getpwuid(*clamav);
    ASSERT_NE(clamavEntry, nullptr);
    clamavGroup = clamavEntry->pw_gid;
    ASSERT_TRUE(me.valid() && stranger.valid()) << "useradd failed";
    ASSERT_TRUE(shared.valid()) << "groupadd failed";
    // The temporary folder sits in /tmp (sticky, root's); the entry below it is root's.
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  }

  const std::optional<unsigned> clamav = userIdOf("clamav");
  gid_t clamavGroup = 0;
  MadeUser me{"pvs-"}, stranger{"pvs-"};
  MadeGroup shared{{&me, &stranger}};  // the victim and the attacker share it
  TempDir temp;
};

// temp/upper/run/clamd.ctl, each of the two folders shaped by the row.
TEST_F(SocketTrust, EveryFolderFromTheRootToTheSocketIsJudged) {
  struct Folder {
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  const Folder rootOnly{0, 0, 0755};
  const struct {
    const char* what;
    Folder upper, folder;
    std::optional<uid_t> socketOwner;  // none: no socket made yet
    const char* refusedBecause;        // nullptr: taken
  } cases[] = {
      {"Debian's: clamav's 0666 socket in clamav's folder", rootOnly, {*clamav, clamavGroup, 0755}, *clamav, nullptr},
      {"root's socket in root's folder", rootOnly, rootOnly, 0, nullptr},
      {"the user's own", {me.uid(), me.gid(), 0700}, {me.uid(), me.gid(), 0700}, me.uid(), nullptr},
      {"not made yet, in clamav's folder", rootOnly, {*clamav, clamavGroup, 0750}, std::nullopt, nullptr},
      {"clamav's folder that only clamav's group may write", rootOnly, {*clamav, clamavGroup, 0775}, *clamav, nullptr},
      {"a folder the user's own group may write", rootOnly, {me.uid(), me.gid(), 0775}, me.uid(), nullptr},
      {"a sticky shared folder above a folder of the user",
       {0, 0, 01777},
       {me.uid(), me.gid(), 0700},
       me.uid(),
       nullptr},
      {"a socket another user owns", rootOnly, rootOnly, stranger.uid(), "it belongs to another user"},
      {"in a folder another user owns",
       rootOnly,
       {stranger.uid(), stranger.gid(), 0755},
       *clamav,
       "/run belongs to another user"},
      {"below a folder another user owns",
       {stranger.uid(), stranger.gid(), 0755},
       {me.uid(), me.gid(), 0700},
       me.uid(),
       "/upper belongs to another user"},
      {"in a folder others can write", rootOnly, {0, 0, 0777}, 0, "others can write the folder"},
      {"below a folder others can write",
       {0, 0, 0777},
       {me.uid(), me.gid(), 0700},
       me.uid(),
       "others can write the folder"},
      // The daemon makes its socket anew at every start: anyone may take the name meanwhile.
      {"in a sticky shared folder like /tmp", rootOnly, {0, 0, 01777}, 0, "others can write the folder"},
      {"not made yet, in a sticky shared folder", rootOnly, {0, 0, 01777}, std::nullopt, "others can write the folder"},
      {"a sticky shared folder above a folder of another user",
       {0, 0, 01777},
       {stranger.uid(), stranger.gid(), 0755},
       0,
       "is not of a trusted user"},
      {"in a folder another user's group can write",
       rootOnly,
       {0, stranger.gid(), 0775},
       0,
       "users of another group can write"},
      {"in a folder a group shared with another user can write",
       rootOnly,
       {me.uid(), shared.gid(), 02775},
       me.uid(),
       "users of another group can write"},
      {"in the user's 0700 folder inside a group-shared 2775 folder",
       {0, shared.gid(), 02775},
       {me.uid(), me.gid(), 0700},
       me.uid(),
       "users of another group can write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir row;
    ASSERT_EQ(chmod(row.path().c_str(), 0755), 0);
    const std::string upper = row.path() + "/upper", folder = upper + "/run", socket = folder + "/clamd.ctl";
    ASSERT_EQ(mkdir(upper.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    if (c.socketOwner) {
      ASSERT_TRUE(makeSocket(socket, *c.socketOwner, *c.socketOwner == *clamav ? clamavGroup : *c.socketOwner));
    }
    ASSERT_TRUE(shape(folder, c.folder.owner, c.folder.group, c.folder.mode));
    ASSERT_TRUE(shape(upper, c.upper.owner, c.upper.group, c.upper.mode));
    const auto why = untrustedSocketReason(socket, me.uid());
    if (c.refusedBecause) {
      ASSERT_TRUE(why.has_value());
      EXPECT_NE(why->find(c.refusedBecause), std::string::npos) << *why;
    } else {
      EXPECT_EQ(why, std::nullopt);
    }
  }
}

TEST_F(SocketTrust, LinksOnTheWayAreFollowedOnlyWhenATrustedUserOwnsThem) {
  const std::string base = temp.path();
  for (const char* folder : {"/real", "/open"}) ASSERT_EQ(mkdir((base + folder).c_str(), 0755), 0);
  ASSERT_TRUE(makeSocket(base + "/real/clamd.ctl", 0, 0));
  ASSERT_TRUE(makeSocket(base + "/open/clamd.ctl", 0, 0));
  ASSERT_EQ(chmod((base + "/open").c_str(), 0777), 0);
  // As /var/run is a link of root's to /run on Debian.
  ASSERT_EQ(symlink("real", (base + "/roots-link").c_str()), 0);
  ASSERT_EQ(symlink((base + "/real").c_str(), (base + "/roots-absolute-link").c_str()), 0);
  ASSERT_EQ(symlink((base + "/open").c_str(), (base + "/absolute-to-open").c_str()), 0);
  ASSERT_EQ(symlink((base + "/real").c_str(), (base + "/strangers-link").c_str()), 0);
  ASSERT_EQ(lchown((base + "/strangers-link").c_str(), stranger.uid(), stranger.gid()), 0);
  ASSERT_EQ(symlink("open", (base + "/to-open").c_str()), 0);
  ASSERT_EQ(symlink((base + "/real/clamd.ctl").c_str(), (base + "/real/link.ctl").c_str()), 0);

  const std::string openFolder = "others can write the folder " + base + "/open";
  const struct {
    std::string socket;
    std::string refusedBecause;  // "": taken
  } cases[] = {
      {base + "/roots-link/clamd.ctl", ""},
      {base + "/roots-absolute-link/clamd.ctl", ""},
      {base + "/real/../real/./clamd.ctl", ""},
      {base + "/strangers-link/clamd.ctl", "the link " + base + "/strangers-link belongs to another user"},
      // Judged where the link leads.
      {base + "/to-open/clamd.ctl", openFolder},
      {base + "/absolute-to-open/clamd.ctl", openFolder},
      {base + "/real/link.ctl", "it is a link"},
      {"relative/clamd.ctl", "it is not an absolute path"},
      {"", "it is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    EXPECT_EQ(untrustedSocketReason(c.socket, me.uid()),
              c.refusedBecause.empty() ? std::nullopt : std::optional(c.refusedBecause));
  }
}

// Trusted at the start of watching; before a batch, what changed since is caught with lstat alone.
TEST_F(SocketTrust, TheCheckBeforeEachBatchCatchesAFolderReplacedOrOpenedSinceTheStart) {
  const struct {
    const char* what;
    std::function<void(const std::string& upper, const std::string& folder, const std::string& socket)> change;
    const char* refusedBecause;  // nullptr: still taken
  } cases[] = {
      {"nothing changed", [](const std::string&, const std::string&, const std::string&) {}, nullptr},
      {"the daemon was started again: a new socket of its own",
       [&](const std::string&, const std::string&, const std::string& socket) {
         unlink(socket.c_str());
         makeSocket(socket, me.uid(), me.gid());
       },
       nullptr},
      {"the socket is gone while the daemon starts again",
       [](const std::string&, const std::string&, const std::string& socket) { unlink(socket.c_str()); }, nullptr},
      {"the socket's folder renamed away and replaced by one that looks the same",
       [&](const std::string&, const std::string& folder, const std::string& socket) {
         rename(folder.c_str(), (folder + ".away").c_str());
         mkdir(folder.c_str(), 0700);
         chown(folder.c_str(), me.uid(), me.gid());
         makeSocket(socket, me.uid(), me.gid());
       },
       "replaced"},
      {"a folder above it renamed away and replaced",
       [&](const std::string& upper, const std::string& folder, const std::string& socket) {
         rename(upper.c_str(), (upper + ".away").c_str());
         mkdir(upper.c_str(), 0755);
         mkdir(folder.c_str(), 0700);
         chown(folder.c_str(), me.uid(), me.gid());
         makeSocket(socket, me.uid(), me.gid());
       },
       "replaced"},
      {"its folder opened to a group shared with another user",
       [&](const std::string&, const std::string& folder, const std::string&) {
         shape(folder, me.uid(), shared.gid(), 02770);
       },
       "users of another group can write"},
      {"its folder opened to others",
       [](const std::string&, const std::string& folder, const std::string&) { chmod(folder.c_str(), 0777); },
       "others can write the folder"},
      {"a socket of another user in its place",
       [&](const std::string&, const std::string&, const std::string& socket) {
         unlink(socket.c_str());
         makeSocket(socket, stranger.uid(), stranger.gid());
       },
       "it belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir row;
    ASSERT_EQ(chmod(row.path().c_str(), 0755), 0);
    const std::string upper = row.path() + "/upper", folder = upper + "/run", socket = folder + "/clamd.ctl";
    ASSERT_EQ(mkdir(upper.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(shape(folder, me.uid(), me.gid(), 0700));
    ASSERT_TRUE(makeSocket(socket, me.uid(), me.gid()));
    SocketPathIdentity seen;
    ASSERT_EQ(untrustedSocketReason(socket, me.uid(), &seen), std::nullopt);
    EXPECT_GE(seen.entries.size(), 4u) << "/, the folders of the temporary folder, upper and run";
    c.change(upper, folder, socket);
    const auto why = socketPathChangedReason(socket, me.uid(), seen);
    if (c.refusedBecause) {
      ASSERT_TRUE(why.has_value());
      EXPECT_NE(why->find(c.refusedBecause), std::string::npos) << *why;
    } else {
      EXPECT_EQ(why, std::nullopt);
    }
  }
}

// The clamd.conf that names the socket: whoever can change it can point the client elsewhere.
TEST_F(SocketTrust, TheConfigurationThatNamesTheSocketIsJudgedAsItsFolders) {
  const struct {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* refusedBecause;  // nullptr: taken
  } cases[] = {
      {"root's, as Debian's /etc/clamav/clamd.conf", 0, 0, 0644, nullptr},
      {"the user's own", me.uid(), me.gid(), 0600, nullptr},
      {"the user's, its own group may write", me.uid(), me.gid(), 0664, nullptr},
      {"another user's", stranger.uid(), stranger.gid(), 0644, "it belongs to another user"},
      {"others may write it", 0, 0, 0666, "others can write it"},
      {"a group shared with another user may write it", me.uid(), shared.gid(), 0664,
       "users of another group can write it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = temp.write("etc/clamd.conf", "LocalSocket /run/clamav/clamd.ctl\n");
    ASSERT_EQ(chmod((temp.path() + "/etc").c_str(), 0755), 0);
    ASSERT_TRUE(shape(file, c.owner, c.group, c.mode));
    const auto why = untrustedEngineFileReason(file, me.uid());
    if (c.refusedBecause) {
      ASSERT_TRUE(why.has_value());
      EXPECT_NE(why->find(c.refusedBecause), std::string::npos) << *why;
    } else {
      EXPECT_EQ(why, std::nullopt);
    }
  }
  EXPECT_NE(untrustedEngineFileReason(temp.path() + "/etc/missing.conf", me.uid()), std::nullopt)
      << "a configuration must be there";
  ASSERT_EQ(symlink("clamd.conf", (temp.path() + "/etc/link.conf").c_str()), 0);
  EXPECT_EQ(untrustedEngineFileReason(temp.path() + "/etc/link.conf", me.uid()),
            std::optional<std::string>("it is a link"));
}

// A process of `user` that answers every connection on `path` with clamd's PONG.
class PongAs {
 public:
  PongAs(const std::string& path, uid_t uid, gid_t gid) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
      try {
        PongServer server(path);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        for (;;) pause();
      } catch (const std::exception&) {
        _exit(1);
      }
    }
    close(ready[1]);
    char byte = 0;
    ready_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~PongAs() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(SocketTrust, ADaemonOfAnotherUserGetsNoPingWhateverItsSocketLooksLike) {
  const std::string folder = temp.path() + "/run";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(shape(folder, stranger.uid(), stranger.gid(), 0755));
  const std::string socket = folder + "/clamd.ctl";
  PongAs strangers(socket, stranger.uid(), stranger.gid());
  ASSERT_TRUE(strangers.ready());

  std::string error;
  EXPECT_EQ(exchangeOverLocalSocket(socket, "nPING\n", std::chrono::seconds(2), &error, me.uid()), std::nullopt);
  EXPECT_NE(error.find("runs as user ID " + std::to_string(stranger.uid())), std::string::npos) << error;
  error.clear();
  EXPECT_EQ(exchangeOverLocalSocket(socket, "nPING\n", std::chrono::seconds(2), &error, stranger.uid()),
            std::optional<std::string>("PONG\n"))
      << error;

  FakeLog log;
  EXPECT_FALSE(ClamdCtrl(log, std::chrono::seconds(2), me.uid()).answersPing(socket));
  EXPECT_TRUE(log.contains("neither this user, root nor clamav")) << testing::PrintToString(log.lines());
  EXPECT_TRUE(ClamdCtrl(log, std::chrono::seconds(2), stranger.uid()).answersPing(socket));

  // Root's daemon is taken by every user.
  const std::string roots = temp.path() + "/roots.ctl";
  PongAs root(roots, 0, 0);
  ASSERT_TRUE(root.ready());
  EXPECT_TRUE(ClamdCtrl(log, std::chrono::seconds(2), me.uid()).answersPing(roots));
}

}  // namespace
}  // namespace pembrix::test
