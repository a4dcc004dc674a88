// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/AgentLock.h"

#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pembrix {

AgentLock::~AgentLock() {
  if (fd_ >= 0) close(fd_);
}

std::string AgentLock::defaultPath() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime && *runtime ? std::string(runtime) : logFolder();
  return folder + "/pembrix-vaktor.lock";
}

AgentLock::Outcome AgentLock::acquire(const std::string& path, bool waitForHolder, std::string* error) {
  // Not following a link: the lock file is ours, in a folder of ours.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = "open(" + path + "): " + strerror(errno);
    return Outcome::failed;
  }
  if (flock(fd, LOCK_EX | (waitForHolder ? 0 : LOCK_NB)) != 0) {
    // Saved first, since close may change errno.
    int cause = errno;
    close(fd);
    if (cause == EWOULDBLOCK) return Outcome::heldByAnother;
    if (cause == EINTR) return Outcome::interrupted;
    if (error) *error = "flock(" + path + "): " + strerror(cause);
    return Outcome::failed;
  }
  // Reached only with the new lock in hand, so a failed attempt leaves an earlier lock held.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  return Outcome::held;
}

}  // namespace pembrix
