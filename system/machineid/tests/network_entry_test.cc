#include "system/machineid/network_info.h"

#include "base/exception.h"
#include "base/file_descriptor.h"
#include "base/testing/run_tool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ksmidhandling {
namespace {

const MACaddress kMac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});

NetworkEntry Entry(std::uint32_t address, std::uint8_t prefix, const MACaddress& mac = kMac) {
  NetworkEntry entry;
  entry.address = address;
  entry.prefix = prefix;
  entry.mac = mac;
  return entry;
}

// 192.168.1.10
constexpr std::uint32_t kAddress = 3232235786u;

TEST(NetworkEntryText, WritesAddressPrefixAndUpperCaseMac) {
  EXPECT_EQ(NetworkEntryToString(Entry(kAddress, 24)), L"3232235786;24;001A2B3C4D5E");
}

TEST(NetworkEntryText, ParsesWhatItWritesAndToleratesRunsOfSeparators) {
  for (const wchar_t* text : {L"3232235786;24;001A2B3C4D5E", L"3232235786;;24;001A2B3C4D5E",
                              L"3232235786;24;;;00:1a:2b:3c:4d:5e"}) {
    const auto entry = ParseNetworkEntry(text);
    ASSERT_TRUE(entry.has_value()) << ::testing::PrintToString(std::wstring(text));
    EXPECT_EQ(*entry, Entry(kAddress, 24));
  }
  EXPECT_EQ(ParseNetworkEntry(L"4294967295;32;001A2B3C4D5E"), Entry(0xFFFFFFFFu, 32));
}

TEST(NetworkEntryText, GivesNothingForBadNumbersOrPartCounts) {
  const wchar_t* const texts[] = {
      L"3232235786;33;001A2B3C4D5E",  // prefix above 32
      L"3232235786;24",               // two parts
      L"3232235786;24;001A2B3C4D5E;1",
      L";3232235786;24;001A2B3C4D5E",  // a leading separator leaves an empty first part
      L"4294967296;24;001A2B3C4D5E",   // beyond 32 bits
      L"-1;24;001A2B3C4D5E",           // a sign is not an unsigned decimal
      L"+5;24;001A2B3C4D5E",
      L"3232235786;2x;001A2B3C4D5E",
      L"",
  };
  for (const wchar_t* text : texts) {
    EXPECT_FALSE(ParseNetworkEntry(text).has_value()) << ::testing::PrintToString(std::wstring(text));
  }
}

TEST(NetworkEntryText, MalformedMacThrows) {
  EXPECT_THROW(ParseNetworkEntry(L"3232235786;24;001A2B3C4D5"), ksstd::CException);
}

TEST(NetworkEntry, ValidityAndBroadcast) {
  EXPECT_TRUE(Entry(kAddress, 24).IsValid());
  EXPECT_TRUE(Entry(kAddress, 32).IsValid());
  EXPECT_FALSE(Entry(0, 24).IsValid());
  EXPECT_FALSE(Entry(kAddress, 0).IsValid());
  EXPECT_FALSE(Entry(kAddress, 33).IsValid());
  EXPECT_FALSE(Entry(kAddress, 24, MACaddress()).IsValid());

  EXPECT_EQ(Entry(kAddress, 24).GetBroadcastAddress(), 0xC0A801FFu);
  EXPECT_EQ(Entry(0x0A000005, 8).GetBroadcastAddress(), 0x0AFFFFFFu);
  EXPECT_EQ(Entry(kAddress, 32).GetBroadcastAddress(), kAddress);
  EXPECT_EQ(Entry(kAddress, 1).GetBroadcastAddress(), 0xFFFFFFFFu);
}

// The bytes are held against the packet the standard tool sends to a UDP
// socket of this test on loopback.
TEST(WakeOnLanPacket, EqualsWhatTheWakeonlanToolSends) {
  ksstd::FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket.Valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  const MACaddress mac({0x00, 0x1a, 0x2b, 0xfc, 0x4d, 0x5e});
  const auto run = ksstd::testing::RunTool("wakeonlan -i 127.0.0.1 -p " + std::to_string(ntohs(address.sin_port)) +
                                           " 00:1a:2b:fc:4d:5e");
  ASSERT_EQ(run.exitCode, 0) << run.output;

  // The tool has exited, so its datagram is already queued on loopback.
  std::vector<std::uint8_t> received(512);
  const ssize_t count = ::recv(socket.Get(), received.data(), received.size(), MSG_DONTWAIT);
  ASSERT_GT(count, 0);
  received.resize(static_cast<std::size_t>(count));

  const WakeOnLanPacket packet = BuildWakeOnLanPacket(Entry(kAddress, 24, mac));
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.end()), received);
  ASSERT_EQ(packet.size(), 102u);
  EXPECT_TRUE(std::all_of(packet.begin(), packet.begin() + 6, [](std::uint8_t b) { return b == 0xFF; }));
}

}  // namespace
}  // namespace ksmidhandling
