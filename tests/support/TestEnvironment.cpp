// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/TestEnvironment.h"

#include "platform/Files.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pembrix::test {

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  // Only the first set() of a name saves the old value, so a variable set twice returns to what it
  // was before both.
  if (!saved_.count(name)) {
    const char* old = getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  // An empty value removes the variable instead of setting it to empty text.
  if (value.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
}

TestMount::TestMount(std::string point) : point_(std::move(point)) {
  createDirectories(point_, 0755);
  if (mount("pembrix-test", point_.c_str(), "tmpfs", 0, "size=4m,mode=755") == 0) {
    mounted_ = true;
  } else {
    error_ = std::string("mount tmpfs: ") + strerror(errno);
  }
}

TestMount::TestMount(const std::string& source, std::string point) : point_(std::move(point)) {
  createDirectories(point_, 0755);
  if (mount(source.c_str(), point_.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    mounted_ = true;
  } else {
    error_ = std::string("mount --bind: ") + strerror(errno);
  }
}

TestMount::~TestMount() {
  // MNT_DETACH detaches the mount even while files on it are still open.
  if (mounted_) umount2(point_.c_str(), MNT_DETACH);
}

bool fillUp(const std::string& filler) {
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(64 * 1024, 'f');
  for (size_t size = block.size(); size > 0;) {
    ssize_t n = write(fd, block.data(), size);
    if (n < 0 && errno == ENOSPC) {
      size /= 2;
    } else if (n < 0) {
      break;
    }
  }
  bool full = write(fd, "f", 1) < 0 && errno == ENOSPC;
  close(fd);
  return full;
}

}  // namespace pembrix::test
