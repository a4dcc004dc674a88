// SPDX-License-Identifier: GPL-2.0-or-later
// The mount table from /proc/self/mountinfo, parsed by libmount: new volumes (a POLLPRI watch on
// the file, which the kernel raises on every change of this mount namespace) and the Trash test.
#include "platform/Mounts.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/UiThread.h"
#include "platform/linux/LinuxServices.h"

#include <fcntl.h>
#include <libmount.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

namespace pembrix {
namespace {

// A path lies in `folder` when it equals it or lies below it by whole components.
bool liesIn(std::string_view path, std::string_view folder) {
  if (folder.empty() || !path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

std::string joinPath(const std::string& folder, std::string_view name) {
  std::string joined = folder;
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// Reads the whole file from its start; nullopt (with errno) when it cannot be read.
std::optional<std::string> readFromStart(int fd) {
  if (lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

class ProcTrashTest final : public TrashTest {
 public:
  ProcTrashTest()
      : dataHomeTrash_(joinPath(dataHome(), "Trash")),
        // The logger reports paths with every link resolved: a home reached through a link
        // has its Trash there under another name.
        resolvedDataHomeTrash_(joinPath(resolvedPath(dataHome()).value_or(dataHome()), "Trash")),
        uid_(std::to_string(getuid())),
        mountInfo_(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
    reread();
  }
  ~ProcTrashTest() override {
    if (mountInfo_ >= 0) close(mountInfo_);
  }
  ProcTrashTest(const ProcTrashTest&) = delete;
  ProcTrashTest& operator=(const ProcTrashTest&) = delete;

  void refresh() override {
    if (mountInfo_ < 0) return;
    pollfd fd{mountInfo_, POLLPRI, 0};
    if (poll(&fd, 1, 0) > 0 && (fd.revents & (POLLPRI | POLLERR))) reread();
  }

  bool isTrashedFileAtPath(std::string_view path) const override {
    return isPathInTrash(path, dataHomeTrash_, mountPoints_, uid_) ||
           (resolvedDataHomeTrash_ != dataHomeTrash_ &&
            isPathInTrash(path, resolvedDataHomeTrash_, mountPoints_, uid_));
  }

 private:
  void reread() {
    if (mountInfo_ < 0) return;
    if (auto text = readFromStart(mountInfo_)) mountPoints_ = parseMountPoints(*text);
  }

  std::string dataHomeTrash_;
  std::string resolvedDataHomeTrash_;
  std::string uid_;
  int mountInfo_;
  std::vector<std::string> mountPoints_;
};

// The state that handlers posted to the user-interface thread share with the monitor; kept
// alive by every posted handler.
struct ObserverState {
  // Written on the user-interface thread by observe/stop; read by the monitor thread when it
  // posts, and by the posted handler on the user-interface thread.
  std::atomic<unsigned> generation{0};
  std::function<void(const std::string&)> onMount;  // user-interface thread only
};

class ProcMountMonitor final : public MountMonitor {
 public:
  ProcMountMonitor(Log& log, UiThread& ui) : log_(log), ui_(ui), state_(std::make_shared<ObserverState>()) {}
  ~ProcMountMonitor() override { stopThread(); }
  ProcMountMonitor(const ProcMountMonitor&) = delete;
  ProcMountMonitor& operator=(const ProcMountMonitor&) = delete;

  void observe(std::function<void(const std::string&)> onMount) override {
    state_->onMount = std::move(onMount);
    state_->generation.fetch_add(1);
    if (!thread_.joinable()) startThread();
  }

  void stop() override {
    state_->onMount = nullptr;
    state_->generation.fetch_add(1);
    stopThread();
  }

 private:
  void startThread() {
    int mountInfo = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mountInfo < 0) {
      log_.log(std::string("Cannot watch for new volumes: open(/proc/self/mountinfo): ") + strerror(errno));
      return;
    }
    int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      log_.log(std::string("Cannot watch for new volumes: eventfd: ") + strerror(errno));
      close(mountInfo);
      return;
    }
    // The table as it is now, read here, so that every mount made after observe() is new.
    std::map<std::string, int> known;
    if (auto text = readFromStart(mountInfo)) {
      for (auto& point : parseMountPoints(*text)) ++known[point];
    }
    wakeFd_ = wake;
    thread_ = std::thread([this, mountInfo, wake, known = std::move(known)]() mutable {
      run(mountInfo, wake, std::move(known));
      close(mountInfo);
    });
  }

  void stopThread() {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    thread_.join();
    close(wakeFd_);
    wakeFd_ = -1;
  }

  // Monitor thread.
  void run(int mountInfo, int wake, std::map<std::string, int> known) {
    const std::vector<std::string> volumes = volumesFolders();
    for (;;) {
      pollfd fds[2] = {{mountInfo, POLLPRI, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log_.log(std::string("Cannot watch for new volumes: poll: ") + strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLPRI | POLLERR)) == 0) continue;
      auto text = readFromStart(mountInfo);
      if (!text) {
        log_.log(std::string("Cannot read the mount table: ") + strerror(errno));
        continue;
      }
      std::map<std::string, int> now;
      for (auto& point : parseMountPoints(*text)) ++now[point];
      for (const auto& [point, count] : now) {
        auto before = known.find(point);
        if (before != known.end() && before->second >= count) continue;
        std::string parent = parentPath(point);
        if (std::find(volumes.begin(), volumes.end(), parent) == volumes.end()) continue;
        unsigned generation = state_->generation.load();
        ui_.post([state = state_, generation, mountPoint = point] {
          if (state->generation.load() == generation && state->onMount) state->onMount(mountPoint);
        });
      }
      known = std::move(now);
    }
  }

  Log& log_;
  UiThread& ui_;
  std::shared_ptr<ObserverState> state_;
  std::thread thread_;  // user-interface thread only
  int wakeFd_ = -1;     // user-interface thread only
};

}  // namespace

bool isPathInTrash(std::string_view path, std::string_view dataHomeTrash, const std::vector<std::string>& mountPoints,
                   std::string_view uid) {
  if (liesIn(path, dataHomeTrash)) return true;
  // Cheap first: no ".Trash" component start, no top-folder Trash.
  if (path.find("/.Trash") == std::string_view::npos) return false;
  const std::string* holder = nullptr;
  for (const auto& point : mountPoints) {
    if (liesIn(path, point) && (!holder || point.size() > holder->size())) holder = &point;
  }
  if (!holder) return false;
  std::string sharedTrash = joinPath(*holder, ".Trash/");
  sharedTrash += uid;
  std::string ownTrash = joinPath(*holder, ".Trash-");
  ownTrash += uid;
  return liesIn(path, sharedTrash) || liesIn(path, ownTrash);
}

std::vector<std::string> parseMountPoints(std::string_view mountinfo) {
  std::vector<std::string> points;
  if (mountinfo.empty()) return points;
  // Read only: fmemopen does not write to a buffer opened for reading.
  std::unique_ptr<FILE, int (*)(FILE*)> stream(fmemopen(const_cast<char*>(mountinfo.data()), mountinfo.size(), "r"),
                                               fclose);
  std::unique_ptr<libmnt_table, void (*)(libmnt_table*)> table(mnt_new_table(), mnt_unref_table);
  std::unique_ptr<libmnt_iter, void (*)(libmnt_iter*)> next(mnt_new_iter(MNT_ITER_FORWARD), mnt_free_iter);
  if (!stream || !table || !next) return points;
  // A line libmount cannot parse is left out, the rest of the table kept (its default for errors);
  // a table it could read only in part still gives the mount points it has.
  (void)mnt_table_parse_stream(table.get(), stream.get(), "mountinfo");
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table.get(), next.get(), &fs) == 0) {
    const char* target = mnt_fs_get_target(fs);
    if (target && *target) points.emplace_back(target);
  }
  return points;
}

std::unique_ptr<TrashTest> makeTrashTest() { return std::make_unique<ProcTrashTest>(); }

namespace {

// A Trash folder of the user's on the file system `dev`: made 0700 when missing; taken only as a
// real folder (no link) the user owns and no one else can write to.
bool ownTrashFolder(const std::string& path, std::uint64_t dev) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev;
}

}  // namespace

std::optional<std::string> trashFilesFolderFor(const std::string& path, std::uint64_t dev, std::string* error) {
  const std::string home = joinPath(dataHome(), "Trash");
  (void)createDirectories(home, 0700);
  struct stat st {};
  if (stat(home.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev) return joinPath(home, "files");
  // Another file system: the Trash at the top of the mount that holds the file.
  std::optional<std::string> text = readFile("/proc/self/mountinfo");
  const std::string* top = nullptr;
  std::vector<std::string> points = text ? parseMountPoints(*text) : std::vector<std::string>{};
  for (const auto& point : points) {
    if (liesIn(path, point) && (!top || point.size() > top->size())) top = &point;
  }
  if (!top || stat(top->c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != dev) {
    if (error) *error = "the top folder of its file system cannot be found";
    return std::nullopt;
  }
  const std::string uid = std::to_string(geteuid());
  const std::string shared = joinPath(*top, ".Trash");
  if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
      ownTrashFolder(joinPath(shared, uid), dev)) {
    return joinPath(joinPath(shared, uid), "files");
  }
  const std::string own = joinPath(*top, ".Trash-" + uid);
  if (ownTrashFolder(own, dev)) return joinPath(own, "files");
  if (error) {
    *error = "its file system has no Trash of this user's (" + own + " cannot be made or is not the user's own)";
  }
  return std::nullopt;
}

std::unique_ptr<MountMonitor> makeMountMonitor(Log& log, UiThread& ui) {
  return std::make_unique<ProcMountMonitor>(log, ui);
}

}  // namespace pembrix
