// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/Journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace pembrix {
namespace {

constexpr const char* kIdentifier = "pembrix-vaktor";

void textField(std::string& out, const char* name, const std::string& value) {
  if (value.find('\n') != std::string::npos) {
    // The text form cannot hold a line feed.
    out += name;
    out += '\n';
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
    out += value;
    out += '\n';
    return;
  }
  out += name;
  out += '=';
  out += value;
  out += '\n';
}

void binaryField(std::string& out, const char* name, const std::string& value) {
  out += name;
  out += '\n';
  std::uint64_t size = value.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  out += value;
  out += '\n';
}

}  // namespace

std::optional<JournalKind> journalKindOf(LineKind kind, bool clean) {
  switch (kind) {
    case LineKind::found: return JournalKind{"429d60ed27b642f081e459a85dd6cb06", 4};
    case LineKind::notScanned: return JournalKind{"b16052b68ab24e6589bfe1847dc04f07", 4};
    case LineKind::notScannedWhole: return JournalKind{"1fbc360adbc4421f930f17ae8321fcc3", 4};
    case LineKind::action: return JournalKind{"254d71541342434ea7bda79c08e443b2", 5};
    case LineKind::error: return JournalKind{"42a80f24910e4c88b80d86e1ec4bef3f", 3};
    case LineKind::clean:
      if (clean) return JournalKind{"a9625f26356e41ef86363aaeebaf6395", 6};
      return std::nullopt;
    case LineKind::agent: return std::nullopt;
  }
  return std::nullopt;
}

std::string journalEntry(const JournalKind& kind, const std::string& message, const LineFacts& facts) {
  std::string out;
  textField(out, "MESSAGE", message);
  textField(out, "PRIORITY", std::to_string(kind.priority));
  textField(out, "SYSLOG_IDENTIFIER", kIdentifier);
  textField(out, "MESSAGE_ID", kind.messageId);
  if (!facts.path.empty()) binaryField(out, "PEMBRIX_PATH", facts.path);
  textField(out, "PEMBRIX_RESULT", facts.result);
  if (!facts.signature.empty()) textField(out, "PEMBRIX_SIGNATURE", facts.signature);
  return out;
}

JournalSocket::~JournalSocket() {
  if (fd_ >= 0) close(fd_);
}

int JournalSocket::send(const std::string& datagram) {
  // No path names no journal (an empty one would name an abstract socket).
  if (path_.empty()) return ENOENT;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (fd_ < 0) {
    // Never waits: a journal that cannot take an entry now must not stop a scan.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return errno;
  }
  ssize_t n;
  do {
    n = sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
               sizeof address);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return 0;
  if (errno == ECONNREFUSED || errno == ENOTDIR) return ENOENT;  // nothing listens there
  // Larger than a datagram may be: the journal takes the entry as a sealed file in memory.
  if (errno == EMSGSIZE || errno == ENOBUFS) return sendInMemoryFile(datagram);
  return errno;
}

int JournalSocket::sendInMemoryFile(const std::string& datagram) {
  int memory = memfd_create("pembrix-journal", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memory < 0) return errno;
  size_t done = 0;
  while (done < datagram.size()) {
    ssize_t n = write(memory, datagram.data() + done, datagram.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      close(memory);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  if (fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    int error = errno;
    close(memory);
    return error;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = sizeof address;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &memory, sizeof(int));
  ssize_t n;
  do {
    n = sendmsg(fd_, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  int error = n < 0 ? errno : 0;
  close(memory);
  return error;
}

}  // namespace pembrix
