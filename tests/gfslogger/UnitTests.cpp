// SPDX-License-Identifier: GPL-2.0-or-later
// Unit tests of gfslogger's pieces that need no privilege: the line format, the mount table,
// the event records and the output buffer.

#include "gfslogger/Diagnostics.h"
#include "gfslogger/FanotifyEvents.h"
#include "gfslogger/LineCodec.h"
#include "gfslogger/LineOutput.h"
#include "gfslogger/MountTable.h"
#include "gfslogger/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace pembrix {
namespace {

TEST(LineCodec, RoundTripsEveryPath) {
  const struct {
    std::string path;
    bool escaped;  // written as an "NL:" line
  } cases[] = {
      {"/home/a/file.txt", false},
      {"/home/a/back\\slash", false},
      {"/home/a/NL:looks like a prefix", false},
      {"/", false},
      {"/home/a/line\nfeed", true},
      {"/home/a/\n", true},
      {"/home/a/both\\\nand\\n", true},
      {"/\n\n\\\\\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string line = encodeLoggerLine(c.path);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.starts_with("NL:"), c.escaped);
    if (!c.escaped) {
      EXPECT_EQ(line, c.path);
    }
    EXPECT_EQ(decodeLoggerLine(line), c.path);
  }
  EXPECT_EQ(encodeLoggerLine("/a\\b\nc"), "NL:/a\\\\b\\nc");
}

TEST(LineCodec, RefusesLinesThatAreNoPath) {
  const std::string lines[] = {
      "",
      "gfslogger: the kernel's event queue overflowed",
      "relative/path",
      "NL:",
      "NL:relative\\npath",
      "NL:/ends in a lone backslash\\",
      "NL:/unknown \\t escape",
      "/two\nlines",
      "nl:/lower case prefix",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(decodeLoggerLine(line), std::nullopt);
  }
}

TEST(MountTable, ParsesMountInfoLines) {
  const std::string text =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "40 28 0:45 / /media/a/My\\040Disk rw,nosuid shared:7 master:2 - vfat /dev/sdb1 rw\n"
      "41 28 254:0 /srv/data /mnt/back\\134slash\\012nl rw - ext4 /dev/vda rw\n"
      "garbage line\n"
      "x 1 0:1 / /bad rw - tmpfs tmpfs rw\n"
      "42 28 0:46 / /no/separator rw tmpfs tmpfs rw\n"
      "43 28 0:47 / /run/user/1000 rw,nosuid - tmpfs tmpfs rw";
  const std::vector<gfs::MountEntry> entries = gfs::parseMountInfo(text);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].mountId, 22);
  EXPECT_EQ(entries[0].fsType, "proc");
  EXPECT_EQ(entries[1].mountPoint, "/");
  EXPECT_EQ(entries[2].mountPoint, "/media/a/My Disk");
  EXPECT_EQ(entries[2].fsType, "vfat");
  EXPECT_EQ(entries[3].root, "/srv/data");
  EXPECT_EQ(entries[3].mountPoint, "/mnt/back\\slash\nnl");
  EXPECT_EQ(entries[4].mountPoint, "/run/user/1000");
  EXPECT_EQ(entries[4].mountId, 43);
}

TEST(MountTable, TellsPseudoFileSystemsFromStorage) {
  for (const char* pseudo : {"proc", "sysfs", "cgroup", "cgroup2", "devpts", "debugfs", "tracefs", "securityfs", "bpf",
                             "devtmpfs", "mqueue"}) {
    EXPECT_TRUE(gfs::isPseudoFileSystem(pseudo)) << pseudo;
  }
  for (const char* storage :
       {"ext4", "tmpfs", "btrfs", "xfs", "vfat", "fuse.sshfs", "overlay", "nfs4", "procfs-like"}) {
    EXPECT_FALSE(gfs::isPseudoFileSystem(storage)) << storage;
  }
}

TEST(MountTable, ReadsAFileFromItsStartEachTime) {
  char name[] = "/tmp/gfslogger-mountinfo-XXXXXX";
  gfs::UniqueFd fd(::mkstemp(name));
  ASSERT_TRUE(fd.valid());
  ::unlink(name);
  const std::string text = "28 1 254:0 / / rw - ext4 /dev/vda rw\n";
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(gfs::readMountInfo(fd.get()), text);
  EXPECT_EQ(gfs::readMountInfo(fd.get()), text);
}

// Builds the bytes the kernel hands out for one event of a DFID_NAME group.
std::vector<unsigned char> namedEvent(std::uint64_t mask, std::int32_t pid, const std::string& handleBytes,
                                      const std::string& name) {
  std::vector<unsigned char> info;
  fanotify_event_info_header header{};
  header.info_type = FAN_EVENT_INFO_TYPE_DFID_NAME;
  const unsigned char fsid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint32_t size = static_cast<std::uint32_t>(handleBytes.size());
  const std::int32_t type = 1;
  std::size_t len = sizeof header + sizeof fsid + 8 + handleBytes.size() + name.size() + 1;
  len = (len + 3) / 4 * 4;
  header.len = static_cast<std::uint16_t>(len);
  info.resize(len);
  unsigned char* p = info.data();
  std::memcpy(p, &header, sizeof header);
  p += sizeof header;
  std::memcpy(p, fsid, sizeof fsid);
  p += sizeof fsid;
  std::memcpy(p, &size, 4);
  std::memcpy(p + 4, &type, 4);
  std::memcpy(p + 8, handleBytes.data(), handleBytes.size());
  std::memcpy(p + 8 + handleBytes.size(), name.data(), name.size());
  p[8 + handleBytes.size() + name.size()] = 0;

  fanotify_event_metadata meta{};
  meta.event_len = static_cast<std::uint32_t>(sizeof meta + info.size());
  meta.vers = FANOTIFY_METADATA_VERSION;
  meta.metadata_len = sizeof meta;
  meta.mask = mask;
  meta.fd = FAN_NOFD;
  meta.pid = pid;
  std::vector<unsigned char> bytes(sizeof meta);
  std::memcpy(bytes.data(), &meta, sizeof meta);
  bytes.insert(bytes.end(), info.begin(), info.end());
  return bytes;
}

std::vector<unsigned char> overflowEvent() {
  fanotify_event_metadata meta{};
  meta.event_len = sizeof meta;
  meta.vers = FANOTIFY_METADATA_VERSION;
  meta.metadata_len = sizeof meta;
  meta.mask = FAN_Q_OVERFLOW;
  meta.fd = FAN_NOFD;
  std::vector<unsigned char> bytes(sizeof meta);
  std::memcpy(bytes.data(), &meta, sizeof meta);
  return bytes;
}

TEST(FanotifyEvents, ReadsNamedEventsAndOverflows) {
  std::vector<unsigned char> buffer = namedEvent(FAN_CLOSE_WRITE, 42, "HANDLE01", "file.txt");
  const std::vector<unsigned char> overflow = overflowEvent();
  buffer.insert(buffer.end(), overflow.begin(), overflow.end());
  const std::vector<unsigned char> moved = namedEvent(FAN_MOVED_TO, 7, "H2", "line\nfeed");
  buffer.insert(buffer.end(), moved.begin(), moved.end());

  const gfs::EventBatch batch = gfs::parseEvents(buffer.data(), buffer.size());
  EXPECT_EQ(batch.overflows, 1u);
  EXPECT_EQ(batch.malformed, 0u);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(batch.events[0].mask, FAN_CLOSE_WRITE);
  EXPECT_EQ(batch.events[0].pid, 42);
  EXPECT_EQ(batch.events[0].name, "file.txt");
  EXPECT_EQ(batch.events[0].handle.size(), 8u + 8u);
  EXPECT_EQ(batch.events[0].handle.substr(8), "HANDLE01");
  EXPECT_EQ(batch.events[0].fsid, (gfs::Fsid{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(batch.events[1].mask, FAN_MOVED_TO);
  EXPECT_EQ(batch.events[1].name, "line\nfeed");
}

TEST(FanotifyEvents, SkipsDamagedRecordsWithoutReadingPastThem) {
  const std::vector<unsigned char> good = namedEvent(FAN_CLOSE_WRITE, 1, "HANDLE01", "a");
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::size_t events;
    std::size_t malformed;
  };
  std::vector<Case> cases;

  std::vector<unsigned char> cut = good;
  cut.resize(good.size() - 6);
  cases.push_back({"event cut short", cut, 0, 1});

  std::vector<unsigned char> badVersion = good;
  badVersion[4] = FANOTIFY_METADATA_VERSION + 1;
  badVersion.insert(badVersion.end(), good.begin(), good.end());
  cases.push_back({"unknown version, then a good event", badVersion, 1, 1});

  std::vector<unsigned char> noNul = good;
  noNul.back() = 'x';
  noNul[noNul.size() - 2] = 'x';
  noNul[noNul.size() - 3] = 'x';
  noNul[noNul.size() - 4] = 'x';
  cases.push_back({"name without its terminator", noNul, 0, 1});

  std::vector<unsigned char> hugeHandle = good;
  const std::uint32_t huge = 4096;
  std::memcpy(hugeHandle.data() + sizeof(fanotify_event_metadata) + 4 + 8, &huge, 4);
  cases.push_back({"handle longer than its record", hugeHandle, 0, 1});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const gfs::EventBatch batch = gfs::parseEvents(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(batch.events.size(), c.events);
    EXPECT_EQ(batch.malformed, c.malformed);
  }
}

struct Pipe {
  gfs::UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
  std::string drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p = {read.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return out;
      const ssize_t n = ::read(read.get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

TEST(LineOutput, FoldsAPathThatIsStillWaiting) {
  Pipe pipe;
  gfs::LineOutput output(100);
  EXPECT_TRUE(output.add("/a"));
  EXPECT_FALSE(output.add("/a"));
  EXPECT_TRUE(output.add("/b"));
  EXPECT_TRUE(output.isWaiting("/a"));
  EXPECT_EQ(output.writeOnce(pipe.write.get()), gfs::LineOutput::Status::progress);
  EXPECT_FALSE(output.hasPending());
  EXPECT_FALSE(output.isWaiting("/a"));
  EXPECT_TRUE(output.add("/a"));  // written already: a new event is a new line
  EXPECT_EQ(output.writeOnce(pipe.write.get()), gfs::LineOutput::Status::progress);
  EXPECT_EQ(pipe.drain(), "/a\n/b\n/a\n");
}

TEST(LineOutput, WritesWholeLinesOfAtMostPipeBufPerWrite) {
  Pipe pipe;
  gfs::LineOutput output(100000);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string path = "/dir/file-" + std::to_string(i) + (i % 7 == 0 ? "\nx" : "");
    ASSERT_TRUE(output.add(path));
    expected += encodeLoggerLine(path) + "\n";
  }
  std::string got;
  while (output.hasPending()) {
    ASSERT_EQ(output.writeOnce(pipe.write.get()), gfs::LineOutput::Status::progress);
    const std::string chunk = pipe.drain();
    ASSERT_LE(chunk.size(), static_cast<std::size_t>(PIPE_BUF));
    ASSERT_TRUE(chunk.ends_with('\n'));
    got += chunk;
  }
  EXPECT_EQ(got, expected);
}

TEST(LineOutput, FinishesALineLongerThanPipeBufBeforeTheNext) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 4096);
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
  gfs::LineOutput output(10);
  const std::string longPath = "/" + std::string(3 * PIPE_BUF, 'x');
  ASSERT_TRUE(output.add(longPath));
  ASSERT_TRUE(output.add("/short"));
  std::string got;
  for (int round = 0; round < 100 && output.hasPending(); ++round) {
    const gfs::LineOutput::Status status = output.writeOnce(pipe.write.get());
    ASSERT_NE(status, gfs::LineOutput::Status::failed);
    got += pipe.drain();
    if (!got.empty() && got.size() < longPath.size() + 1) {
      EXPECT_TRUE(output.inMidLine());
    }
  }
  EXPECT_FALSE(output.hasPending());
  EXPECT_EQ(got, longPath + "\n/short\n");
}

TEST(LineOutput, TellsWhenTheReaderHasGone) {
  struct IgnorePipeSignal {
    void (*previous)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipeSignal() { ::signal(SIGPIPE, previous); }
  } ignore;
  Pipe pipe;
  pipe.read.reset();
  gfs::LineOutput output(10);
  ASSERT_TRUE(output.add("/a"));
  EXPECT_EQ(output.writeOnce(pipe.write.get()), gfs::LineOutput::Status::closed);
  EXPECT_TRUE(output.hasPending());
}

// While a long path line is out in part, diagnostics (its own and the marker's) wait, and a
// repeated one waits once; on release they go out whole.
TEST(Diagnostics, WaitWhileHeldAndGoOutWholeOnRelease) {
  Pipe pipe;
  ::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK);
  struct StderrToPipe {
    int saved;
    explicit StderrToPipe(int fd) : saved(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~StderrToPipe() {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    }
  } redirect(pipe.write.get());

  gfs::holdDiagnostics(true);
  gfs::diagnose("the kernel's event queue overflowed");
  gfs::passDiagnostic("gfslogger: cannot watch /mnt (ramfs)");
  gfs::diagnose("the kernel's event queue overflowed");
  const std::string whileHeld = pipe.drain();
  gfs::holdDiagnostics(false);
  const std::string released = pipe.drain();
  gfs::diagnose("after");
  const std::string after = pipe.drain();

  EXPECT_EQ(whileHeld, "");
  EXPECT_EQ(released,
            "gfslogger: the kernel's event queue overflowed\n"
            "gfslogger: cannot watch /mnt (ramfs)\n");
  EXPECT_EQ(after, "gfslogger: after\n");
}

}  // namespace
}  // namespace pembrix
