// SPDX-License-Identifier: GPL-2.0-or-later
// The journal's copy of the scan log's results, received on a datagram socket of the test's own
// (the process log is pointed at it; the agent's is the system's journal socket): one entry per
// line that needs attention, with its fields, the name's bytes intact; nothing of the agent's own
// lines, and clean results only when asked for; no socket, no change.
#include "platform/Log.h"
#include "platform/linux/Journal.h"
#include "tests/support/TempDir.h"
#include "text/ScanLogLine.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <optional>

namespace pembrix::test {
namespace {

using Entry = std::map<std::string, std::string>;

// The native protocol's two field forms, as the journal reads them.
std::optional<Entry> parseEntry(const std::string& datagram) {
  Entry entry;
  size_t at = 0;
  while (at < datagram.size()) {
    size_t end = datagram.find_first_of("=\n", at);
    if (end == std::string::npos) return std::nullopt;
    std::string name = datagram.substr(at, end - at);
    if (datagram[end] == '=') {
      size_t lineEnd = datagram.find('\n', end);
      if (lineEnd == std::string::npos) return std::nullopt;
      entry[name] = datagram.substr(end + 1, lineEnd - end - 1);
      at = lineEnd + 1;
      continue;
    }
    if (end + 9 > datagram.size()) return std::nullopt;
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= std::uint64_t(static_cast<unsigned char>(datagram[end + 1 + i])) << (8 * i);
    size_t value = end + 9;
    if (value + size + 1 > datagram.size() || datagram[value + size] != '\n') return std::nullopt;
    entry[name] = datagram.substr(value, size);
    at = value + size + 1;
  }
  return entry;
}

class JournalServer {
 public:
  explicit JournalServer(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~JournalServer() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // Every entry until none comes for `quiet` seconds: a datagram, or a file in memory passed
  // with an empty one.
  std::vector<std::string> receive(double quiet = 1.0) {
    std::vector<std::string> entries;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet * 1000)) <= 0) return entries;
      std::string buffer(1 << 20, '\0');
      iovec data{buffer.data(), buffer.size()};
      char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
      if (n < 0) return entries;
      buffer.resize(static_cast<size_t>(n));
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      if (header && header->cmsg_type == SCM_RIGHTS) {
        int memory = -1;
        memcpy(&memory, CMSG_DATA(header), sizeof memory);
        buffer.clear();
        char chunk[65536];
        for (ssize_t got; (got = pread(memory, chunk, sizeof chunk, static_cast<off_t>(buffer.size()))) > 0;) {
          buffer.append(chunk, static_cast<size_t>(got));
        }
        close(memory);
      }
      entries.push_back(buffer);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Runs `body` in a child whose process log writes into `folder` and sends to `socket`.
int inChild(const std::string& folder, const std::string& socket, const std::function<void(Log&)>& body) {
  pid_t child = fork();
  if (child == 0) {
    std::string error;
    if (!openLogs(folder + "/pembrix-scan.log", folder + "/console.log", &error)) _exit(2);
    sendJournalTo(socket);
    body(processLog());
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

const std::string kOddName = std::string("/home/ann/caf\xe9 \n2027-01-01 00:00:00 /x: OK.txt");

void writeOneOfEach(Log& log) {
  const std::string stamp = scanLogStamp();
  printScanText(log, stamp, kOddName + ": Pembrix.Test-1 FOUND",
                {LineKind::found, kOddName, "FOUND", "Pembrix.Test-1"});
  printScanLine(log, stamp, "/home/ann/clean.txt", "OK", LineKind::clean);
  printScanLine(log, stamp, "/home/ann/big.iso", "not scanned whole: over the engine's MaxFileSize",
                LineKind::notScannedWhole);
  printScanLine(log, stamp, "/home/ann/gone.txt", "not scanned, clamd did not answer", LineKind::notScanned);
  printScanLine(log, stamp, "/home/ann/x.exe", "moved to the Trash by the user", LineKind::action);
  printScanText(log, stamp, "clamd appears to have died - attempting restart...",
                {LineKind::error, {}, "clamd appears to have died - attempting restart...", {}});
  printScanText(log, stamp, "clamdscan said: something else");
  log.log("an agent's own line");
}

TEST(Journal, EachLineThatNeedsAttentionIsOneEntryWithItsFieldsAndTheNameIntact) {
  TempDir temp;
  const std::string socket = temp.path() + "/journal.socket";
  JournalServer server(socket);
  ASSERT_TRUE(server.bound()) << strerror(errno);
  ASSERT_EQ(inChild(temp.path(), socket, writeOneOfEach), 0);

  std::vector<Entry> entries;
  for (const auto& datagram : server.receive()) {
    auto entry = parseEntry(datagram);
    ASSERT_TRUE(entry) << "not the native protocol: " << datagram;
    entries.push_back(*entry);
  }
  ASSERT_EQ(entries.size(), 5u) << "found, not scanned whole, not scanned, action, error; no clean, no agent's own";
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.at("SYSLOG_IDENTIFIER"), "pembrix-vaktor");
    EXPECT_EQ(entry.at("MESSAGE_ID").size(), 32u);
    EXPECT_EQ(entry.at("MESSAGE_ID").find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(entry.count("PEMBRIX_RESULT"), 1u);
  }
  const Entry& found = entries[0];
  EXPECT_EQ(found.at("PEMBRIX_PATH"), kOddName) << "every byte of the name, in the binary form";
  EXPECT_EQ(found.at("PEMBRIX_RESULT"), "FOUND");
  EXPECT_EQ(found.at("PEMBRIX_SIGNATURE"), "Pembrix.Test-1");
  EXPECT_EQ(found.at("PRIORITY"), "4");
  EXPECT_EQ(found.at("MESSAGE"), "/home/ann/caf\\xe9 \\n2027-01-01 00:00:00 /x: OK.txt: Pembrix.Test-1 FOUND")
      << "the scan log's escaped line, without its stamp";
  EXPECT_EQ(entries[1].at("PEMBRIX_PATH"), "/home/ann/big.iso");
  EXPECT_EQ(entries[1].at("PEMBRIX_RESULT"), "not scanned whole: over the engine's MaxFileSize");
  EXPECT_EQ(entries[1].count("PEMBRIX_SIGNATURE"), 0u);
  EXPECT_EQ(entries[2].at("PEMBRIX_PATH"), "/home/ann/gone.txt");
  EXPECT_EQ(entries[3].at("PEMBRIX_RESULT"), "moved to the Trash by the user");
  EXPECT_EQ(entries[3].at("PRIORITY"), "5");
  EXPECT_EQ(entries[4].at("PRIORITY"), "3");
  EXPECT_EQ(entries[4].count("PEMBRIX_PATH"), 0u);
  // A fixed id per kind: five kinds, five ids.
  std::set<std::string> ids;
  for (const auto& entry : entries) ids.insert(entry.at("MESSAGE_ID"));
  EXPECT_EQ(ids.size(), 5u);
}

TEST(Journal, CleanResultsGoThereOnlyWhenThePreferenceAsks) {
  TempDir temp;
  const std::string socket = temp.path() + "/journal.socket";
  JournalServer server(socket);
  ASSERT_TRUE(server.bound());
  ASSERT_EQ(inChild(temp.path(), socket,
                    [](Log& log) {
                      printScanLine(log, scanLogStamp(), "/home/ann/before.txt", "OK", LineKind::clean);
                      LogSettings settings;
                      settings.journalCleanResults = true;
                      log.configure(settings);
                      printScanLine(log, scanLogStamp(), "/home/ann/after.txt", "OK", LineKind::clean);
                    }),
            0);
  auto datagrams = server.receive();
  ASSERT_EQ(datagrams.size(), 1u);
  auto entry = parseEntry(datagrams[0]);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->at("PEMBRIX_PATH"), "/home/ann/after.txt");
  EXPECT_EQ(entry->at("PEMBRIX_RESULT"), "OK");
  EXPECT_EQ(entry->at("PRIORITY"), "6");
}

TEST(Journal, WithoutASocketTheScanLogIsAsBeforeAndNothingIsSaid) {
  TempDir temp;
  const std::string socket = temp.path() + "/no-journal/socket";
  ASSERT_EQ(inChild(temp.path(), socket, writeOneOfEach), 0);
  const std::string log = contentsOf(temp.path() + "/pembrix-scan.log");
  EXPECT_EQ(log.find("The system journal"), std::string::npos) << log;
  EXPECT_NE(log.find("Pembrix.Test-1 FOUND"), std::string::npos) << log;
  EXPECT_NE(log.find("an agent's own line"), std::string::npos) << log;
}

// An entry larger than a datagram may be travels as a sealed file in memory, whole.
TEST(Journal, AnEntryTooLargeForADatagramArrivesWhole) {
  TempDir temp;
  const std::string socket = temp.path() + "/journal.socket";
  JournalServer server(socket);
  ASSERT_TRUE(server.bound());
  JournalSocket sender(socket);
  LineFacts facts{LineKind::error, "/home/ann/x", std::string(4 * 1024 * 1024, 'w'), {}};
  const std::string entry = journalEntry(*journalKindOf(LineKind::error, false), "big", facts);
  ASSERT_EQ(sender.send(entry), 0);
  auto received = server.receive();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], entry);
  auto fields = parseEntry(received[0]);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->at("PEMBRIX_RESULT"), facts.result);
}

}  // namespace
}  // namespace pembrix::test
