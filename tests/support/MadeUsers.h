// SPDX-License-Identifier: GPL-2.0-or-later
// Users and groups that a test (as root) makes for itself, with unique names, removed when it
// ends; and a command line run as one of them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pembrix::test {

// `prefix` and a random number.
std::string uniqueName(const char* prefix);

// An ordinary user (a unique name, a group of its own, no home, no login shell). valid() is
// false when useradd failed.
class MadeUser {
 public:
  explicit MadeUser(const char* prefix = "pvu-");
  ~MadeUser();
  MadeUser(const MadeUser&) = delete;
  MadeUser& operator=(const MadeUser&) = delete;
  bool valid() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A group with the given members. valid() is false when groupadd failed.
class MadeGroup {
 public:
  explicit MadeGroup(const std::vector<const MadeUser*>& members);
  ~MadeGroup();
  MadeGroup(const MadeGroup&) = delete;
  MadeGroup& operator=(const MadeGroup&) = delete;
  bool valid() const { return gid_ != 0; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  gid_t gid_ = 0;
};

// `argv` as a process of `uid` and `gid` whose one supplementary group is `group` (setpriv).
std::vector<std::string> runAs(uid_t uid, gid_t gid, gid_t group, const std::vector<std::string>& argv);

}  // namespace pembrix::test
