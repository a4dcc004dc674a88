// SPDX-License-Identifier: GPL-2.0-or-later
// The system journal's native protocol: one datagram per entry on its socket, each field
// "NAME=value\n", or for a value that may hold any byte "NAME\n", its length as 64 bits little
// endian, the bytes and "\n". Paths always travel in that binary form, so that no byte of a
// name is changed or lost.
#pragma once

#include "platform/Log.h"

#include <optional>
#include <string>

namespace pembrix {

struct JournalKind {
  const char* messageId;  // 128 bits in hex, fixed for the kind
  int priority;           // syslog's levels: 3 error, 4 warning, 5 notice, 6 information
};

// The journal's account of a kind; none for the agent's own lines, and for clean results unless
// `clean` asks for them.
std::optional<JournalKind> journalKindOf(LineKind kind, bool clean);

// The datagram of one entry: MESSAGE (the scan-log line's text without its stamp),
// PRIORITY, SYSLOG_IDENTIFIER=pembrix-vaktor, MESSAGE_ID, PEMBRIX_PATH, PEMBRIX_RESULT and, for
// a detection, PEMBRIX_SIGNATURE.
std::string journalEntry(const JournalKind& kind, const std::string& message, const LineFacts& facts);

// One socket to the journal. send() answers 0 when the entry went out, ENOENT when no journal
// listens at the path, or the errno of the failure. Not shared between threads.
class JournalSocket {
 public:
  explicit JournalSocket(std::string path) : path_(std::move(path)) {}
  ~JournalSocket();
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;
  int send(const std::string& datagram);

 private:
  int sendInMemoryFile(const std::string& datagram);
  std::string path_;
  int fd_ = -1;
};

}  // namespace pembrix
