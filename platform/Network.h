// SPDX-License-Identifier: GPL-2.0-or-later
// Internet addresses and one request with its reply over TCP, bounded in time: a clamd on
// another machine is reached this way (beside the local socket of platform/LocalSocket.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pembrix {

struct IpAddress {
  bool v6 = false;
  // The address in network order: the first 4 bytes for IPv4, all 16 for IPv6.
  std::array<std::uint8_t, 16> bytes{};
  // Its numeric form ("192.0.2.1", "2001:db8::1").
  std::string text;
  bool operator==(const IpAddress&) const = default;
};

// A numeric address, IPv4 dotted or IPv6; none for anything else (a host name).
std::optional<IpAddress> parseIpAddress(const std::string& text);

// The addresses `host` resolves to now (numeric hosts resolve to themselves), in the
// resolver's order without repeats; empty with `error` set when it resolves to none.
std::vector<IpAddress> resolveHost(const std::string& host, std::string* error);

// Connects to `address`:`port`, sends `request`, and reads until the peer closes, a line feed
// or a NUL arrives or 4 KiB are in. The connection, and the exchange as a whole, end after
// `timeout`. nullopt when the peer cannot be reached or does not answer in time; `error` then
// says why.
std::optional<std::string> exchangeOverTcp(const IpAddress& address, std::uint16_t port, const std::string& request,
                                           std::chrono::milliseconds timeout, std::string* error);

}  // namespace pembrix
