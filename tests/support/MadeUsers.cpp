// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/MadeUsers.h"

#include "tests/support/TestProcess.h"

#include <grp.h>
#include <pwd.h>

#include <random>

namespace pembrix::test {

std::string uniqueName(const char* prefix) {
  std::random_device random;
  return prefix + std::to_string(random() % 100000000);
}

MadeUser::MadeUser(const char* prefix) : name_(uniqueName(prefix)) {
  if (runToEnd({"useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_}).first != 0) {
    return;
  }
  if (const passwd* pw = getpwnam(name_.c_str())) {
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
}

MadeUser::~MadeUser() {
  if (uid_ != 0) runToEnd({"userdel", name_});
}

MadeGroup::MadeGroup(const std::vector<const MadeUser*>& members) : name_(uniqueName("pvg-")) {
  if (runToEnd({"groupadd", name_}).first != 0) return;
  for (const MadeUser* user : members) runToEnd({"gpasswd", "-a", user->name(), name_});
  if (const group* g = getgrnam(name_.c_str())) gid_ = g->gr_gid;
}

MadeGroup::~MadeGroup() {
  if (gid_ != 0) runToEnd({"groupdel", name_});
}

std::vector<std::string> runAs(uid_t uid, gid_t gid, gid_t group, const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(gid), "--groups=" + std::to_string(group), "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

}  // namespace pembrix::test
