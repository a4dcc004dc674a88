// SPDX-License-Identifier: GPL-2.0-or-later
#include "controller/RemoteClamd.h"

#include <cctype>

namespace pembrix {

std::string RemoteClamdName::shown() const {
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return name + ":" + std::to_string(port);
}

std::optional<RemoteClamdName> parseRemoteClamd(const std::string& text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<RemoteClamdName> {
    if (error) *error = why;
    return std::nullopt;
  };
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return fail("it is not HOST:PORT");
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return fail("its port is not a number from 1 to 65535");
  unsigned long number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("its port is not a number from 1 to 65535");
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (number == 0 || number > 65535) return fail("its port is not a number from 1 to 65535");
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return fail("its host is not a name or an address");
    host = host.substr(1, host.size() - 2);
    auto address = parseIpAddress(host);
    if (!address || !address->v6) return fail("its host in brackets is not an IPv6 address");
  } else {
    if (host.size() > 253) return fail("its host name is too long");
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') {
        return fail("its host is not a name or an address (an IPv6 address goes in brackets)");
      }
    }
    if (host.front() == '-' || host.front() == '.') return fail("its host is not a name or an address");
  }
  return RemoteClamdName{host, static_cast<std::uint16_t>(number)};
}

bool isLocalNetworkAddress(const IpAddress& address) {
  const auto& b = address.bytes;
  auto v4Local = [](std::uint8_t a, std::uint8_t b1) {
    return a == 127 || a == 10 || (a == 172 && (b1 & 0xf0) == 16) || (a == 192 && b1 == 168) || (a == 169 && b1 == 254);
  };
  if (!address.v6) return v4Local(b[0], b[1]);
  bool zeroTen = true;
  for (int i = 0; i < 10; ++i) zeroTen = zeroTen && b[i] == 0;
  if (zeroTen && b[10] == 0xff && b[11] == 0xff) return v4Local(b[12], b[13]);  // ::ffff:a.b.c.d
  bool loopback = zeroTen && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  if (loopback) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return false;
}

std::string remoteClientConfText(const IpAddress& address, std::uint16_t port, std::uint64_t streamMaxLength) {
  return "# Written by PembrixVaktor for the clamd it reaches over TCP; written anew at every start of watching.\n"
         "TCPSocket " +
         std::to_string(port) + "\nTCPAddr " + address.text + "\nStreamMaxLength " + std::to_string(streamMaxLength) +
         "\n";
}

}  // namespace pembrix
