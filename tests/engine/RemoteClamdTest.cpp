// SPDX-License-Identifier: GPL-2.0-or-later
// A clamd elsewhere: how its name is read, which addresses count as the local network, and the
// client configuration written for it.
#include "controller/ClamdConf.h"
#include "controller/RemoteClamd.h"

#include <gtest/gtest.h>

namespace pembrix {
namespace {

TEST(RemoteClamd, AddressRule) {
  struct Row {
    const char* address;
    bool local;
  };
  const Row rows[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      {"192.168.1.10", true},
      {"192.169.0.1", false},
      {"169.254.1.1", true},
      {"169.253.1.1", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"8.8.8.8", false},
      {"11.0.0.1", false},
      {"::1", true},
      {"::", false},
      {"::2", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe00::1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:127.0.0.1", true},
      {"64:ff9b::c0a8:1", false},
  };
  for (const auto& row : rows) {
    auto address = parseIpAddress(row.address);
    ASSERT_TRUE(address) << row.address;
    EXPECT_EQ(isLocalNetworkAddress(*address), row.local) << row.address;
  }
}

TEST(RemoteClamd, NamesThatAreReadAndRefused) {
  struct Row {
    const char* text;
    const char* host;  // nullptr: refused
    unsigned port;
    const char* shown;
  };
  const Row rows[] = {
      {"scanner.example.org:3310", "scanner.example.org", 3310, "scanner.example.org:3310"},
      {"10.1.2.3:1", "10.1.2.3", 1, "10.1.2.3:1"},
      {"[fd00::5]:65535", "fd00::5", 65535, "[fd00::5]:65535"},
      {"localhost:3310", "localhost", 3310, "localhost:3310"},
      {"scanner:0", nullptr, 0, ""},
      {"scanner:65536", nullptr, 0, ""},
      {"scanner:33 10", nullptr, 0, ""},
      {"scanner:", nullptr, 0, ""},
      {"scanner", nullptr, 0, ""},
      {":3310", nullptr, 0, ""},
      {"fd00::5:3310", nullptr, 0, ""},  // an IPv6 address goes in brackets
      {"[10.0.0.1]:3310", nullptr, 0, ""},
      {"-oProxyCommand=x:3310", nullptr, 0, ""},
      {"scan ner:3310", nullptr, 0, ""},
      {"scanner\n:3310", nullptr, 0, ""},
      {"scanner:+3310", nullptr, 0, ""},
  };
  for (const auto& row : rows) {
    std::string error;
    auto name = parseRemoteClamd(row.text, &error);
    if (!row.host) {
      EXPECT_FALSE(name) << row.text;
      EXPECT_FALSE(error.empty()) << row.text;
      continue;
    }
    ASSERT_TRUE(name) << row.text << ": " << error;
    EXPECT_EQ(name->host, row.host);
    EXPECT_EQ(name->port, row.port);
    EXPECT_EQ(name->shown(), row.shown);
  }
}

TEST(RemoteClamd, ClientConfigurationNamesTheAddressCheckedAndTheStreamBound) {
  auto address = parseIpAddress("fd00::5");
  ASSERT_TRUE(address);
  ClamdConf conf = ClamdConf::parse(remoteClientConfText(*address, 3310, 1048576));
  EXPECT_FALSE(conf.error()) << *conf.error();
  EXPECT_EQ(conf.tcpSocket(), 3310);
  EXPECT_EQ(conf.tcpAddrs(), std::vector<std::string>{"fd00::5"});
  EXPECT_FALSE(conf.localSocket());
  EXPECT_EQ(conf.limits().streamMaxLength, 1048576u);
}

TEST(RemoteClamd, NumericHostsResolveToThemselves) {
  std::string error;
  auto addresses = resolveHost("192.168.7.9", &error);
  ASSERT_EQ(addresses.size(), 1u) << error;
  EXPECT_EQ(addresses[0].text, "192.168.7.9");
}

}  // namespace
}  // namespace pembrix
