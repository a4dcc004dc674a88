// SPDX-License-Identifier: GPL-2.0-or-later
// gfslogger: writes the path of every file that is closed after writing or moved into place,
// and of every folder moved into place (its line ends with "/"), on every file
// system that can be marked, one path per line on standard output.
//
// It is installed with the file capabilities CAP_DAC_READ_SEARCH and CAP_SYS_ADMIN (set-user-ID
// root only where the file system cannot hold capabilities). Before anything else it becomes the
// real user for good, keeping those two capabilities only, so that its fanotify group counts
// against the real user's limit and never against root's. It then creates the group, marks every
// mounted file system, and splits in two processes:
//  - the reader (this process, the one its parent knows) keeps CAP_DAC_READ_SEARCH only, which
//    open_by_handle_at needs to turn an event's folder handle into a path; it reports a path only
//    when the real user may read that file, and writes the lines;
//  - the marker keeps CAP_SYS_ADMIN, which marking a file system needs, and CAP_DAC_READ_SEARCH
//    to reach mount points below closed folders; it does nothing but watch the mount table and
//    mark new mounts. It reads no event and no file name.
// Each ends when the other does (a socket pair between them). The marker's standard error is
// its end of that pair: the reader passes its diagnostics on between path lines, so none lands
// inside a long path line on a pipe shared by standard output and standard error.

#include "gfslogger/Diagnostics.h"
#include "gfslogger/FanotifyEvents.h"
#include "gfslogger/LineCodec.h"
#include "gfslogger/LineOutput.h"
#include "gfslogger/MountMarker.h"
#include "gfslogger/MountTable.h"
#include "gfslogger/PathResolver.h"
#include "gfslogger/Privilege.h"
#include "gfslogger/UniqueFd.h"
#include "pembrix/Version.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pembrix::gfs {
namespace {

constexpr int kExitNoRights = 1;  // the agent has the installed logger's rights repaired on this status
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written only by onStopSignal; read by the reader's loop between polls.
volatile std::sig_atomic_t gStopSignal = 0;

void onStopSignal(int signo) { gStopSignal = signo; }

// Lines held while standard output is slow; beyond this the events wait in the kernel's queue.
constexpr std::size_t kMaxWaitingLines = 65536;
constexpr std::size_t kEventBufferSize = 256 * 1024;
// Bounds the time mount fds are held in one batch.
constexpr int kMaxReadsPerBatch = 16;

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

// Stop signals stay blocked except inside ppoll, so one can never arrive between the test of
// gStopSignal and the wait, and never cuts a write.
void installStopSignals() {
  const sigset_t set = stopSignalSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void restoreDefaultSignals() {
  for (int sig : kStopSignals) signal(sig, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  const sigset_t set = stopSignalSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

[[noreturn]] void runMarker(MountMarker marker, UniqueFd mountInfo, UniqueFd peer) {
  for (;;) {
    pollfd fds[2] = {{mountInfo.get(), POLLPRI, 0}, {peer.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      diagnoseErrno("mount watcher failed", "poll", errno);
      ::_exit(kExitFailure);
    }
    if (fds[1].revents != 0) ::_exit(0);  // the reader has ended
    if (fds[0].revents & (POLLPRI | POLLERR)) {
      if (const std::optional<std::string> text = readMountInfo(mountInfo.get())) {
        marker.markMounts(parseMountInfo(*text));
      }
    }
  }
}

class Reader {
 public:
  Reader(int fanotifyFd, pid_t markerPid, UniqueFd peer)
      : fanotifyFd_(fanotifyFd),
        markerPid_(markerPid),
        peer_(std::move(peer)),
        buffer_(kEventBufferSize),
        output_(kMaxWaitingLines) {}

  // Runs until a stop signal, the end of the marker or of standard output; answers the exit
  // status.
  int run() {
    const int status = watch();
    holdDiagnostics(false);
    return status;
  }

 private:
  int watch() {
    mountInfo_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!mountInfo_.valid()) {
      diagnoseErrno("cannot watch the mount table", "open", errno);
      return kExitFailure;
    }
    resolver_.refreshMounts();
    sigset_t waitMask;
    sigprocmask(SIG_SETMASK, nullptr, &waitMask);
    for (int sig : kStopSignals) sigdelset(&waitMask, sig);

    while (gStopSignal == 0) {
      pollfd fds[4] = {
          {fanotifyFd_, static_cast<short>(output_.full() ? 0 : POLLIN), 0},
          {STDOUT_FILENO, static_cast<short>(output_.hasPending() ? POLLOUT : 0), 0},
          {mountInfo_.get(), POLLPRI, 0},
          {peer_.get(), POLLIN, 0},
      };
      if (::ppoll(fds, 4, nullptr, &waitMask) < 0) {
        if (errno == EINTR) continue;
        diagnoseErrno("cannot wait for events", "ppoll", errno);
        return kExitFailure;
      }
      if (fds[3].revents != 0 && !passMarkerDiagnostics()) {
        diagnose("the mount watcher has ended; ending too");
        return 0;
      }
      if (fds[2].revents & (POLLPRI | POLLERR)) resolver_.refreshMounts();
      if (fds[1].revents & POLLOUT) {
        const LineOutput::Status status = output_.writeOnce(STDOUT_FILENO);
        holdDiagnostics(output_.inMidLine());
        switch (status) {
          case LineOutput::Status::progress:
          case LineOutput::Status::retry: break;
          case LineOutput::Status::closed: return 0;
          case LineOutput::Status::failed: return kExitFailure;
        }
      } else if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return 0;  // nobody reads the paths any more
      }
      if ((fds[0].revents | fds[2].revents) & POLLNVAL) {
        diagnose("lost a descriptor it waits on");
        return kExitFailure;
      }
      if ((fds[0].revents & POLLIN) && !readQueuedEvents()) return kExitFailure;
    }
    finishLine();
    return 0;
  }

  // Reads what the marker wrote to its standard error and passes on each whole line; false
  // when it has ended.
  bool passMarkerDiagnostics() {
    char chunk[4096];
    const ssize_t n = ::read(peer_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      if (!markerText_.empty()) passDiagnostic(markerText_);
      markerText_.clear();
      return false;
    }
    markerText_.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = markerText_.find('\n', start)) != std::string::npos; start = end + 1) {
      passDiagnostic(std::string_view(markerText_).substr(start, end - start));
    }
    markerText_.erase(0, start);
    if (markerText_.size() > PIPE_BUF) {  // no line feed in sight: pass it on as it is
      passDiagnostic(markerText_);
      markerText_.clear();
    }
    return true;
  }
  // Reads until the queue is empty (or the output is full), so that a burst goes out in few
  // writes and folders resolve once per burst.
  bool readQueuedEvents() {
    resolver_.beginBatch();
    bool ok = true;
    for (int reads = 0; ok && reads < kMaxReadsPerBatch && !output_.full(); ++reads) {
      const ssize_t n = ::read(fanotifyFd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
          diagnoseErrno("cannot read events", "read", errno);
          ok = false;
        }
        break;
      }
      handleEvents(static_cast<std::size_t>(n));
    }
    resolver_.endBatch();
    batchListable_.clear();  // rights may change between batches
    return ok;
  }

  void handleEvents(std::size_t n) {
    EventBatch batch = parseEvents(buffer_.data(), n);
    for (int fd : batch.strayFds) ::close(fd);
    if (batch.overflows > 0) diagnose("the kernel's event queue overflowed: changed files were not reported");
    if (batch.malformed > 0 && !reportedMalformed_) {
      reportedMalformed_ = true;
      diagnose("skipped events in an unknown form");
    }
    std::string path;
    for (const NamedEvent& event : batch.events) {
      if (event.pid == self_ || event.pid == markerPid_) continue;
      if (event.name.empty() || event.name == "." || event.name == "..") continue;
      // A folder moved into place: its line ends with "/".
      const bool folderEvent = (event.mask & FAN_ONDIR) != 0;
      const std::optional<std::string> folder = resolver_.folderPath(event.fsid, event.handle);
      if (!folder) {
        if (auto nameable = resolver_.deepestNameableAncestor(event.fsid, event.handle)) tellTooLong(*nameable);
        continue;
      }
      path = *folder;
      if (path.back() != '/') path += '/';
      path += event.name;
      if (folderEvent) path += '/';
      if (output_.isWaiting(path)) continue;
      // As the real user (faccessat drops the capability for the check): a path is told
      // only to someone who could open the file (list the folder) and could list its
      // folder, so a folder one may pass but not list (0711) keeps its names.
      if (!mayList(*folder)) continue;
      if (::faccessat(AT_FDCWD, path.c_str(), folderEvent ? R_OK | X_OK : R_OK, 0) != 0) {
        if (errno == ENAMETOOLONG) tellTooLong(*folder);
        continue;
      }
      output_.add(path);
    }
  }

  // A changed file whose path no program can open by name: the reader hears where it is,
  // as far as that can be told, and only if it may list that folder.
  void tellTooLong(const std::string& folder) {
    if (!mayList(folder)) return;
    passDiagnostic(encodeTooLongLine(folder));
  }

  bool mayList(const std::string& folder) {
    auto it = batchListable_.find(folder);
    if (it == batchListable_.end()) {
      it = batchListable_.emplace(folder, ::faccessat(AT_FDCWD, folder.c_str(), R_OK | X_OK, 0) == 0).first;
    }
    return it->second;
  }

  // A line longer than PIPE_BUF may have gone out in part; end it before ending.
  void finishLine() {
    while (output_.inMidLine()) {
      pollfd fd = {STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return;
      if ((fd.revents & POLLOUT) == 0 && fd.revents != 0) return;
      const LineOutput::Status status = output_.writeOnce(STDOUT_FILENO);
      holdDiagnostics(output_.inMidLine());
      if (status == LineOutput::Status::closed || status == LineOutput::Status::failed) return;
    }
  }

  int fanotifyFd_;
  pid_t markerPid_;
  pid_t self_ = ::getpid();
  UniqueFd peer_;
  UniqueFd mountInfo_;
  std::vector<unsigned char> buffer_;
  PathResolver resolver_;
  LineOutput output_;
  bool reportedMalformed_ = false;
  std::unordered_map<std::string, bool> batchListable_;  // folder path: the user may list it
  std::string markerText_;                               // the start of a diagnostic line from the marker
};

const char* const kHelp = R"(Usage: gfslogger [--help | --version]

PembrixVaktor's file-system event logger: prints the path of every file closed after writing or
moved into place (a folder moved into place ends with "/"), one per line, on every file system it
can mark, for files the real user may read. Diagnostics go to standard error. The agent runs it;
it needs the capabilities cap_dac_read_search,cap_sys_admin=ep.

  -h, --help     print this help and end
  -v, --version  print the version and end

Exit status: 1 it lacks its rights; 2 bad usage; 3 another failure; else it ends on a signal
or when standard output closes. See gfslogger(8).
)";

// The arguments are only compared with fixed words; nothing of them reaches a path or a call.
std::optional<int> answerCommandLine(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string first = argv[1];
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && (first == "--version" || first == "-v")) {
    std::printf("gfslogger %s\n", PEMBRIX_VERSION);
    return 0;
  }
  diagnose(argc == 2 && first.size() > 1 && first[0] == '-'
               ? "unknown option; try 'gfslogger --help'"
               : "takes no arguments besides --help or --version; try 'gfslogger --help'");
  return kExitUsage;
}

int run(int argc, char** argv) {
  if (!openStandardDescriptors()) return kExitFailure;
  if (const std::optional<int> status = answerCommandLine(argc, argv)) return *status;
  installStopSignals();
  if (!hasCapabilities({CAP_SYS_ADMIN, CAP_DAC_READ_SEARCH})) {
    diagnose(
        "lacks its rights: its executable must be root's with the capabilities "
        "cap_dac_read_search,cap_sys_admin+ep (or set-user-ID root)");
    return kExitNoRights;
  }
  if (::chdir("/") != 0) {
    diagnoseErrno("cannot start", "chdir", errno);
    return kExitFailure;
  }
  // The kernel counts a fanotify group against the effective user at fanotify_init: as the
  // real user, one user's loggers can use up only that user's groups.
  if (!dropToRealUser({CAP_SYS_ADMIN, CAP_DAC_READ_SEARCH})) return kExitFailure;

  // Notification class: writers never wait for us. For root, an unlimited queue: a burst
  // faster than one reader (many threads unpacking into a tmpfs) waits in the kernel instead
  // of being dropped. A plain user running the privileged program gets the bounded queue: else
  // they could make the kernel hold every user's events without limit by not reading; its
  // overflow is reported on standard error.
  const unsigned queueFlag = ::getuid() == 0 ? FAN_UNLIMITED_QUEUE : 0u;
  UniqueFd fanotify(::fanotify_init(FAN_CLASS_NOTIF | queueFlag | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                                    O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  if (!fanotify.valid()) {
    const int err = errno;
    diagnoseErrno("cannot watch file systems", "fanotify_init", err);
    return err == EPERM ? kExitNoRights : kExitFailure;
  }

  // Opened before the first reading, so the marker hears of every mount made after it.
  UniqueFd mountInfo(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!mountInfo.valid()) {
    diagnoseErrno("cannot read the mount table", "open", errno);
    return kExitFailure;
  }
  const std::optional<std::string> table = readMountInfo(mountInfo.get());
  if (!table) return kExitFailure;
  MountMarker marker(fanotify.get());
  const MountMarker::Result marked = marker.markMounts(parseMountInfo(*table));
  if (marked.marked == 0) {
    diagnose("no file system could be watched");
    return marked.refused > 0 ? kExitNoRights : kExitFailure;
  }
  // From here on every change reaches the queue: a reader may check for what it missed before.
  diagnose("watching");

  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  int pair[2];
  if (!devNull.valid() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    diagnoseErrno("cannot start the mount watcher", "socketpair", errno);
    return kExitFailure;
  }
  UniqueFd readerEnd(pair[0]);
  UniqueFd markerEnd(pair[1]);
  const pid_t parent = ::getpid();
  const pid_t markerPid = ::fork();
  if (markerPid < 0) {
    diagnoseErrno("cannot start the mount watcher", "fork", errno);
    return kExitFailure;
  }
  if (markerPid == 0) {
    readerEnd.reset();
    // Standard output carries paths only; diagnostics go to the reader, which writes them
    // where they split no line.
    if (::dup2(devNull.get(), STDOUT_FILENO) < 0 || ::dup2(markerEnd.get(), STDERR_FILENO) < 0) ::_exit(kExitFailure);
    devNull.reset();
    restoreDefaultSignals();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L);
    if (::getppid() != parent) ::_exit(0);
    runMarker(std::move(marker), std::move(mountInfo), std::move(markerEnd));
  }

  markerEnd.reset();
  mountInfo.reset();
  devNull.reset();
  int status = kExitFailure;
  if (keepOnlyCapabilities({CAP_DAC_READ_SEARCH})) {
    status = Reader(fanotify.get(), markerPid, std::move(readerEnd)).run();
  }
  ::kill(markerPid, SIGKILL);
  while (::waitpid(markerPid, nullptr, 0) < 0 && errno == EINTR) {}
  if (gStopSignal != 0) {
    // End as the signal asked, so the parent sees how the run ended.
    const int sig = gStopSignal;
    restoreDefaultSignals();
    ::raise(sig);
  }
  return status;
}

}  // namespace
}  // namespace pembrix::gfs

int main(int argc, char** argv) {
  // Nothing from the caller's environment may steer a privileged program.
  ::clearenv();
  return pembrix::gfs::run(argc, argv);
}
