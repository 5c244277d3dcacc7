#include "system/machineid/mac_address.h"

#include "base/exception.h"

#include <gtest/gtest.h>

namespace ksmidhandling {
namespace {

const MACaddress kAabb({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});

TEST(MacAddressParse, AcceptsEverySeparatorAndLetterCase) {
  for (const wchar_t* text : {L"aa-bb-cc-dd-ee-ff", L"AA:BB:CC:DD:EE:FF", L"aabbccddeeff", L"Aa:bB-cc:DD-ee:Ff"}) {
    EXPECT_EQ(ParseMacAddress(text), kAabb) << text;
  }
}

TEST(MacAddressParse, EmptyTextIsTheZeroMac) { EXPECT_TRUE(ParseMacAddress(L"").IsZero()); }

TEST(MacAddressParse, RejectsMalformedTexts) {
  const wchar_t* const texts[] = {
      L"AABBCCDDEEF",        // 11 characters
      L"AA:BB:CC:DD:EE:GG",  // not hexadecimal
      L"AA:BB:CC:DD:EE:FG",  // trailing non-digit after a digit
      L"AABBCCDDEEFG",
      L"AA:BB:CC:DD:EEFF:",  // five separators, an empty part
      L"AAA:B:CC:DD:EE:FF",  // a part of 256 or more
      L"AA:BB:CC:DD:EE:FF:00",
      L"AABBCC:DDEEFF0000",  // two parts
      L" aabbccddeeff",
      L"AA:BB:CC:DD:EE:\u00C4F",
  };
  for (const wchar_t* text : texts) {
    try {
      ParseMacAddress(text);
      ADD_FAILURE() << "accepted: " << ::testing::PrintToString(std::wstring(text));
    } catch (const ksstd::CException& error) {
      EXPECT_STREQ(error.what(), "MACaddress: parse error");
    }
  }
}

TEST(MacAddressFormat, SeparatorsAndLetterCase) {
  const MACaddress mac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
  EXPECT_EQ(MacAddressToString(mac, MacSeparator::kColon, true), L"00:1A:2B:3C:4D:5E");
  EXPECT_EQ(MacAddressToString(mac, MacSeparator::kDash, false), L"00-1a-2b-3c-4d-5e");
  EXPECT_EQ(MacAddressToString(mac, MacSeparator::kNone, false), L"001a2b3c4d5e");
  EXPECT_EQ(ParseMacAddress(MacAddressToString(mac, MacSeparator::kDash, true)), mac);
}

TEST(MacAddressCompare, BytewiseAndByVendor) {
  const MACaddress low({0x00, 0x50, 0x56, 0x00, 0x00, 0xFF});
  const MACaddress high({0x00, 0x50, 0x56, 0x01, 0x00, 0x00});
  EXPECT_LT(low, high);
  EXPECT_NE(low, high);
  EXPECT_TRUE(low.HasSameVendorPrefix(high));
  EXPECT_FALSE(low.HasSameVendorPrefix(kAabb));
  EXPECT_LT(MACaddress(), low);
}

}  // namespace
}  // namespace ksmidhandling
