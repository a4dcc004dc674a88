// SPDX-License-Identifier: GPL-2.0-or-later
// A clamd on another machine, reached over TCP: how the user names it ("HOST:PORT"), which
// addresses count as the local network, and the client configuration the agent writes for it.
//
// clamd's TCP protocol has neither authentication nor encryption: every scanned file travels in
// clear to whoever answers at that address. So only a host the user named is used, and one that
// resolves to any address outside loopback, link-local and private ranges needs the user's
// confirmation for that very host.
#pragma once

#include "platform/Network.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pembrix {

struct RemoteClamdName {
  std::string host;  // a name or a numeric address, without IPv6 brackets
  std::uint16_t port = 0;
  // "HOST:PORT" as shown in the log ("[2001:db8::1]:3310" for an IPv6 address).
  std::string shown() const;
  bool operator==(const RemoteClamdName&) const = default;
};

// "HOST:PORT" or "[IPV6]:PORT": a port of 1 to 65535 and a host of letters, digits, ".", "-"
// (or an IPv6 address in brackets). None, with `error` set, for anything else.
std::optional<RemoteClamdName> parseRemoteClamd(const std::string& text, std::string* error);

// Loopback (127.0.0.0/8, ::1), RFC 1918 (10/8, 172.16/12, 192.168/16), link-local
// (169.254/16, fe80::/10), unique local (fc00::/7); an IPv4-mapped IPv6 address by its IPv4
// address. Everything else, the unspecified address and shared carrier space (100.64/10) among
// it, is outside.
bool isLocalNetworkAddress(const IpAddress& address);

// The client's clamd.conf: the numeric address checked (so that the client connects to exactly
// that one, not to whatever the name resolves to later), the port, and the stream's bound.
std::string remoteClientConfText(const IpAddress& address, std::uint16_t port, std::uint64_t streamMaxLength);

}  // namespace pembrix
