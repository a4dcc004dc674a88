// SPDX-License-Identifier: GPL-2.0-or-later
// Which clamd sockets a user's agent talks to: a socket that another user owns, or that sits in a
// folder another user owns or others can write, is refused; Debian's own (clamav's 0666 socket
// in clamav's folder) is taken. As root, with users made by the test.
#include "platform/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace pembrix::test {
namespace {

// A user of the test's own (unique name), removed afterwards.
class MadeUser {
 public:
  MadeUser() {
    std::random_device random;
    name_ = "pvs-" + std::to_string(random() % 100000000);
    if (runToEnd({"useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_}).first != 0) {
      return;
    }
    if (const passwd* pw = getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~MadeUser() {
    if (uid_ != 0) runToEnd({"userdel", name_});
  }
  bool valid() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A listening socket at `path`, mode 0666, owned as given; closed (the file stays) at once.
bool makeSocket(const std::string& path, uid_t owner, gid_t group) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool made = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return made && chmod(path.c_str(), 0666) == 0 && chown(path.c_str(), owner, group) == 0;
}

TEST(SocketTrust, AnotherUsersSocketOrFolderIsRefusedAndDebiansOwnIsTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: sockets and folders of several users";
  const auto clamav = userIdOf("clamav");
  ASSERT_TRUE(clamav) << "no clamav user: is clamav-daemon installed?";
  const passwd* clamavEntry = getpwuid(*clamav);
  ASSERT_NE(clamavEntry, nullptr);
  const gid_t clamavGroup = clamavEntry->pw_gid;
  MadeUser me, stranger;
  ASSERT_TRUE(me.valid() && stranger.valid()) << "useradd failed";

  const struct {
    const char* what;
    uid_t folderOwner;
    gid_t folderGroup;
    mode_t folderMode;
    uid_t socketOwner;
    bool made;                   // false: the folder only, no socket yet
    const char* refusedBecause;  // nullptr: taken
  } cases[] = {
      {"Debian's: clamav's 0666 socket in clamav's folder", *clamav, clamavGroup, 0755, *clamav, true, nullptr},
      {"root's socket in root's folder", 0, 0, 0755, 0, true, nullptr},
      {"the user's own", me.uid(), me.gid(), 0700, me.uid(), true, nullptr},
      {"not made yet, in clamav's folder", *clamav, clamavGroup, 0750, 0, false, nullptr},
      {"clamav's folder that its group may write", *clamav, clamavGroup, 0775, *clamav, true, nullptr},
      {"a socket another user owns", 0, 0, 0755, stranger.uid(), true, "it belongs to another user"},
      {"in a folder another user owns", stranger.uid(), stranger.gid(), 0755, *clamav, true, "belongs to another user"},
      {"in a folder others can write", 0, 0, 0777, 0, true, "others can write its folder"},
      {"in a sticky shared folder like /tmp", 0, 0, 01777, 0, true, "others can write its folder"},
      {"in a folder another user's group can write", 0, stranger.gid(), 0775, 0, true, "another group can write"},
      {"not made yet, in a folder others can write", 0, 0, 01777, 0, false, "others can write its folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    const std::string folder = temp.path() + "/run";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string socket = folder + "/clamd.ctl";
    if (c.made) ASSERT_TRUE(makeSocket(socket, c.socketOwner, c.socketOwner == *clamav ? clamavGroup : c.socketOwner));
    ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderGroup), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    const auto why = untrustedSocketReason(socket, me.uid());
    if (c.refusedBecause) {
      ASSERT_TRUE(why.has_value());
      EXPECT_NE(why->find(c.refusedBecause), std::string::npos) << *why;
    } else {
      EXPECT_EQ(why, std::nullopt);
    }
  }

  TempDir temp;
  ASSERT_TRUE(makeSocket(temp.path() + "/real.ctl", 0, 0));
  ASSERT_EQ(symlink((temp.path() + "/real.ctl").c_str(), (temp.path() + "/link.ctl").c_str()), 0);
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  EXPECT_EQ(untrustedSocketReason(temp.path() + "/link.ctl", me.uid()), std::optional<std::string>("it is a link"));
  EXPECT_EQ(untrustedSocketReason("relative.ctl", me.uid()), std::optional<std::string>("it is not an absolute path"));
}

}  // namespace
}  // namespace pembrix::test
