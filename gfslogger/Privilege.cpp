// SPDX-License-Identifier: GPL-2.0-or-later
#include "gfslogger/Privilege.h"

#include "gfslogger/Diagnostics.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <type_traits>

namespace pembrix::gfs {
namespace {

struct CapFree {
  void operator()(cap_t caps) const { cap_free(caps); }
};

bool kept(std::initializer_list<cap_value_t> keep, cap_value_t cap) {
  return std::find(keep.begin(), keep.end(), cap) != keep.end();
}

}  // namespace

bool hasCapabilities(std::initializer_list<cap_value_t> caps) {
  std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree> current(cap_get_proc());
  if (!current) return false;
  for (cap_value_t cap : caps) {
    cap_flag_value_t value = CAP_CLEAR;
    if (cap_get_flag(current.get(), cap, CAP_EFFECTIVE, &value) != 0 || value != CAP_SET) return false;
  }
  return true;
}

bool dropToRealUser(std::initializer_list<cap_value_t> keep) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();

  if (::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) {
    diagnoseErrno("cannot drop privileges", "prctl(PR_SET_KEEPCAPS)", errno);
    return false;
  }
  // The bounding set limits what any later exec could gain. Changing it needs CAP_SETPCAP,
  // which only a start as root or set-user-ID root has; a start through the file's
  // capabilities has none to give up beyond its own, and no-new-privileges below bars the rest.
  const bool mayChangeBoundingSet = hasCapabilities({CAP_SETPCAP});
  for (cap_value_t cap = 0; mayChangeBoundingSet && cap < 64; ++cap) {
    if (kept(keep, cap)) continue;
    if (::prctl(PR_CAPBSET_DROP, static_cast<long>(cap), 0L, 0L, 0L) != 0) {
      if (errno == EINVAL) break;  // beyond the kernel's last capability
      diagnoseErrno("cannot drop privileges", "prctl(PR_CAPBSET_DROP)", errno);
      return false;
    }
  }
  if (::setresgid(gid, gid, gid) != 0) {
    diagnoseErrno("cannot drop privileges", "setresgid", errno);
    return false;
  }
  if (::setresuid(uid, uid, uid) != 0) {
    diagnoseErrno("cannot drop privileges", "setresuid", errno);
    return false;
  }

  if (!keepOnlyCapabilities(keep)) return false;
  if (::prctl(PR_SET_KEEPCAPS, 0L, 0L, 0L, 0L) != 0 ||
      ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L) != 0 ||
      ::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) {
    diagnoseErrno("cannot drop privileges", "prctl", errno);
    return false;
  }

  // Check the result rather than trust it: no way back to another identity.
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || ruid != uid || euid != uid ||
      suid != uid || rgid != gid || egid != gid || sgid != gid || (uid != 0 && ::setuid(0) == 0)) {
    diagnose("cannot drop privileges: identity did not change as asked");
    return false;
  }
  return true;
}

bool keepOnlyCapabilities(std::initializer_list<cap_value_t> keep) {
  std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree> caps(cap_init());
  if (!caps) {
    diagnoseErrno("cannot drop privileges", "cap_init", errno);
    return false;
  }
  for (cap_value_t cap : keep) {
    if (cap_set_flag(caps.get(), CAP_PERMITTED, 1, &cap, CAP_SET) != 0 ||
        cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, &cap, CAP_SET) != 0) {
      diagnoseErrno("cannot drop privileges", "cap_set_flag", errno);
      return false;
    }
  }
  if (cap_set_proc(caps.get()) != 0) {
    diagnoseErrno("cannot drop privileges", "cap_set_proc", errno);
    return false;
  }
  return true;
}

}  // namespace pembrix::gfs
