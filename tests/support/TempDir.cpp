// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/TempDir.h"

#include "platform/Files.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pembrix::test {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/pembrix-test-XXXXXX";
  std::vector<char> name(base.begin(), base.end());
  // mkdtemp() replaces the six X's in place, so it needs a writable buffer ending in zero.
  name.push_back('\0');
  if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code does not throw on a failed removal, which suits a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string full = path_ + "/" + name;
  createDirectories(parentPath(full), 0700);
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

std::string contentsOf(const std::string& path) { return readFile(path).value_or(""); }

bool waitFor(const std::function<bool()>& condition, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    // Tested after the condition, so even a limit of 0 seconds tries it once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace pembrix::test
