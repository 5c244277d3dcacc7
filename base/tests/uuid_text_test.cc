#include "base/uuid_text.h"

#include <gtest/gtest.h>

#include <boost/uuid/nil_generator.hpp>

#include <set>
#include <string>
#include <thread>

namespace ksstd {
namespace {

boost::uuids::uuid Sample() {
  boost::uuids::uuid u{};
  for (int i = 0; i < 16; ++i) u.data[i] = static_cast<uint8_t>(i * 0x11);
  return u;
}

void ExpectVersion4(const boost::uuids::uuid& u) {
  EXPECT_EQ(0x40, u.data[6] & 0xF0);
  EXPECT_EQ(0x80, u.data[8] & 0xC0);
}

TEST(UuidTextTest, Formats) {
  const boost::uuids::uuid u = Sample();
  EXPECT_EQ(L"{00112233-4455-6677-8899-aabbccddeeff}", UuidToString(u, 0));
  EXPECT_EQ(L"00112233445566778899aabbccddeeff", UuidToString(u, 1));
  EXPECT_EQ(L"00112233-4455-6677-8899-aabbccddeeff", UuidToString(u, 2));
  EXPECT_EQ(L"00112233-4455-6677-8899-aabbccddeeff", UuidToString(u, 17));
  EXPECT_EQ("{00112233-4455-6677-8899-aabbccddeeff}", UuidToUtf8String(u, 0));

  const boost::uuids::uuid nil = boost::uuids::nil_uuid();
  EXPECT_EQ(std::wstring(32, L'0'), UuidToString(nil, 1));
  EXPECT_EQ(L"{00000000-0000-0000-0000-000000000000}", UuidToString(nil, 0));
}

TEST(UuidTextTest, ParseAcceptedForms) {
  const char* accepted[] = {
      "{00112233-4455-6677-8899-aabbccddeeff}",
      "00112233-4455-6677-8899-aabbccddeeff",
      "00112233445566778899AABBCCDDEEFF",
      "{00112233445566778899aAbBcCdDeEfF}",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    const std::string narrow = text;
    EXPECT_EQ(Sample(), ParseUuidString(narrow));
    EXPECT_EQ(Sample(), ParseUuidWString(std::wstring(narrow.begin(), narrow.end())));
  }
}

TEST(UuidTextTest, ParseRejectedFormsGiveNil) {
  const char* rejected[] = {
      "",
      "0011223344-55-6677-8899-aabbccddeeff",
      "00112233-4455-6677-8899aabbccddeeff",
      "0011223344556677-8899-aabbccddeeff",
      "{00112233-4455-6677-8899-aabbccddeeff",
      "00112233-4455-6677-8899-aabbccddeeff}",
      "00112233-4455-6677-8899-aabbccddeeffa",
      "{00112233-4455-6677-8899-aabbccddeeff}x",
      "00112233-4455-6677-8899-aabbccddeef",
      "0011223344556677889gaabbccddeeff",
      " 00112233445566778899aabbccddeeff",
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    const std::string narrow = text;
    EXPECT_TRUE(ParseUuidString(narrow).is_nil());
    EXPECT_TRUE(ParseUuidWString(std::wstring(narrow.begin(), narrow.end())).is_nil());
  }
  // A wide character whose low byte is a hex digit is not one.
  std::wstring wide = L"00112233445566778899aabbccddeeff";
  wide[0] = static_cast<wchar_t>(0x130);
  EXPECT_TRUE(ParseUuidWString(wide).is_nil());
}

TEST(UuidTextTest, RandomUuids) {
  std::set<boost::uuids::uuid> seen;
  for (int i = 0; i < 50; ++i) {
    const boost::uuids::uuid a = CreateRandomUuid();
    const boost::uuids::uuid b = CreateRandomUuidPerThread();
    ExpectVersion4(a);
    ExpectVersion4(b);
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(100u, seen.size());

  const std::wstring wide = CreateRandomUuidWString(0);
  EXPECT_EQ(38u, wide.size());
  ExpectVersion4(ParseUuidWString(wide));
  const std::string narrow = CreateRandomUuidString(1);
  EXPECT_EQ(32u, narrow.size());
  ExpectVersion4(ParseUuidString(narrow));
}

TEST(UuidTextTest, PerThreadGeneratorsDiffer) {
  // Each thread seeds its own generator; two must not replay one sequence.
  boost::uuids::uuid fromOther;
  std::thread([&] { fromOther = CreateRandomUuidPerThread(); }).join();
  boost::uuids::uuid fromOther2;
  std::thread([&] { fromOther2 = CreateRandomUuidPerThread(); }).join();
  EXPECT_NE(fromOther, fromOther2);
  ExpectVersion4(fromOther);
}

}  // namespace
}  // namespace ksstd
