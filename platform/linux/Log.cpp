#include "platform/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace pembrix {
namespace {

std::string programName() {
  char buffer[256] = {};
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "pembrix-vaktor";
  std::string path(buffer, static_cast<size_t>(n));
  return path.substr(path.rfind('/') + 1);
}

class ProcessLog final : public Log {
 public:
  void log(const std::string& message) override {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(stamp + n, sizeof stamp - n, ".%03ld", static_cast<long>(now.tv_usec / 1000));
    std::string line = std::string(stamp) + " " + name_ + "[" + std::to_string(getpid()) + "] " +
                       message;
    if (line.empty() || line.back() != '\n') line += '\n';
    writeWhole(STDERR_FILENO, line);
  }

  void printOut(const std::string& text) override {
    // One write per call, so that lines of two workers never interleave inside a line.
    fflush(stdout);
    writeWhole(STDOUT_FILENO, text);
  }

 private:
  static void writeWhole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  std::string name_ = programName();
};

}  // namespace

Log& processLog() {
  static ProcessLog log;
  return log;
}

bool redirectConsoleTo(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "open(" + path + "): " + strerror(errno);
    return false;
  }
  fflush(stderr);
  fflush(stdout);
  bool ok = dup2(fd, STDERR_FILENO) >= 0 && dup2(fd, STDOUT_FILENO) >= 0;
  if (!ok && error) *error = std::string("dup2: ") + strerror(errno);
  close(fd);
  return ok;
}

}  // namespace pembrix
