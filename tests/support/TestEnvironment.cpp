#include "tests/support/TestEnvironment.h"

#include "platform/Files.h"

#include <sys/mount.h>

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
  if (!saved_.count(name)) {
    const char* old = getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
}

TestMount::TestMount(std::string point) : point_(std::move(point)) {
  createDirectories(point_, 0755);
  if (mount("pembrix-test", point_.c_str(), "tmpfs", 0, "size=4m,mode=755") == 0) mounted_ = true;
  else error_ = std::string("mount tmpfs: ") + strerror(errno);
}

TestMount::TestMount(const std::string& source, std::string point) : point_(std::move(point)) {
  createDirectories(point_, 0755);
  if (mount(source.c_str(), point_.c_str(), nullptr, MS_BIND, nullptr) == 0) mounted_ = true;
  else error_ = std::string("mount --bind: ") + strerror(errno);
}

TestMount::~TestMount() {
  if (mounted_) umount2(point_.c_str(), MNT_DETACH);
}

}  // namespace pembrix::test
