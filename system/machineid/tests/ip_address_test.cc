#include "system/machineid/ip_address.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace ksmidhandling {
namespace {

IpAddress Make(const char* text) { return boost::asio::ip::make_address(text); }

TEST(IpAddressParse, FallsBackToTheUnspecifiedIPv4Address) {
  EXPECT_EQ(ParseAddress(L"fe80::1"), Make("fe80::1"));
  EXPECT_EQ(ParseAddress(L"192.168.1.10"), Make("192.168.1.10"));
  for (const wchar_t* text : {L"", L"example", L"192.168.1", L"1.2.3.4.5", L"\u0661.2.3.4"}) {
    const IpAddress parsed = ParseAddress(text);
    EXPECT_TRUE(parsed.is_v4() && parsed.is_unspecified()) << parsed;
  }
  EXPECT_EQ(ParseIPv4ToUInt32(L"192.168.1.10"), 3232235786u);
  EXPECT_EQ(ParseIPv4ToUInt32(L"::1"), 0u);
  EXPECT_EQ(ParseIPv4ToUInt32(L"300.1.1.1"), 0u);
  EXPECT_EQ(IPv4ToString(3232235786u), L"192.168.1.10");
}

TEST(IpAddressToUInt32, IPv4IsHostOrderAndIPv6IsTheBareCrc32c) {
  EXPECT_EQ(AddressToUInt32(Make("192.168.1.10")), 3232235786u);
  EXPECT_EQ(AddressToUInt32(Make("::1")), 0xF26B8303u);
  // The scope id is not part of the address bytes.
  EXPECT_EQ(AddressToUInt32(Make("fe80::1%1")), AddressToUInt32(Make("fe80::1")));
}

TEST(IpAddressNetworks, MatchesByPrefixWithinOneFamily) {
  struct Case {
    const char* address;
    const char* network;
    unsigned prefix;
    bool matches;
  };
  const Case cases[] = {
      {"192.168.1.10", "192.168.0.0", 16, true},  {"192.169.1.10", "192.168.0.0", 16, false},
      {"172.31.255.1", "172.16.0.0", 12, true},   {"172.32.0.1", "172.16.0.0", 12, false},
      {"10.1.2.3", "99.0.0.0", 0, true},          {"10.1.2.3", "10.1.2.3", 200, true},
      {"10.1.2.4", "10.1.2.3", 32, false},        {"fe80::1", "fe80::", 10, true},
      {"febf::1", "fe80::", 10, true},            {"fec0::1", "fe80::", 10, false},
      {"::ffff:10.0.0.1", "10.0.0.0", 8, false},  {"10.0.0.1", "::", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressMatchesNetwork(Make(c.address), Make(c.network), c.prefix), c.matches)
        << c.address << " in " << c.network << "/" << c.prefix;
  }
}

TEST(IpAddressNetworks, SpecialAndExcludedNetworks) {
  for (const char* text : {"10.9.8.7", "172.20.0.1", "127.0.0.1", "192.168.5.5", "169.254.1.1", "0.1.2.3",
                           "fe80::abcd", "fd00::2", "::1", "7.1.2.3"}) {
    EXPECT_TRUE(IsSpecialNetworkAddress(Make(text))) << text;
  }
  for (const char* text : {"8.8.8.8", "172.32.0.1", "2001:db8::1", "::2"}) {
    EXPECT_FALSE(IsSpecialNetworkAddress(Make(text))) << text;
  }
  EXPECT_TRUE(IsInExcludedNetwork(Make("7.255.0.1")));
  EXPECT_FALSE(IsInExcludedNetwork(Make("10.0.0.5")));
}

TEST(IpAddressHostPort, BracketsAndStripsIPv6Hosts) {
  EXPECT_EQ(BracketIPv6Host("::1"), "[::1]");
  EXPECT_EQ(BracketIPv6Host("example"), "example");
  EXPECT_EQ(BracketIPv6Host("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(FormatEndpoint(L"::1", 5938), L"[::1]:5938");
  EXPECT_EQ(FormatEndpoint(L"example", 80), L"example:80");

  struct Case {
    const wchar_t* text;
    const wchar_t* host;
  };
  const Case cases[] = {
      {L"[fe80::1]:443", L"fe80::1"},
      {L"example:80", L"example"},
      {L"::1", L"::1"},
      {L"0:0:0:0:0:0:0:1", L"::1"},  // canonical form
      {L"example", L"example"},
      {L"10.0.0.1:5938", L"10.0.0.1"},
      {L"[example]:80", L"[example]"},  // brackets only come off an IPv6 address
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripPort(c.text), c.host) << ::testing::PrintToString(std::wstring(c.text));
  }
}

TEST(IpAddressHostPort, ParsesOnlyAValidPortAfterTheLastColon) {
  EXPECT_EQ(ParsePort(L"example:80"), 80);
  EXPECT_EQ(ParsePort(L"[fe80::1]:443"), 443);
  EXPECT_EQ(ParsePort(L"host:65535"), 65535);
  EXPECT_EQ(ParsePort(L"host:0"), 0);
  // A bare IPv6 address ends in a group, not a port.
  for (const wchar_t* text : {L"example", L"host:", L"host:65536", L"host:-1", L"host:+80", L"host:8 0",
                              L"[::1]", L"::1", L"fe80::1"}) {
    EXPECT_FALSE(ParsePort(text).has_value()) << ::testing::PrintToString(std::wstring(text));
  }
}

}  // namespace
}  // namespace ksmidhandling
