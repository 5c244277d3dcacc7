#include "agent/discovery/mdns_txt_data.h"

#include "crypto/random/random_source.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ksdiscovery {
namespace {

TEST(MDNSTXTDataTest, RecordsKeepTheirOrderAndFormats) {
  MDNSTXTData data;
  data.clientId = -42;
  data.serviceProvider = "Vornick";
  data.contentVendor = "Generic";
  data.rasToken = "p\xc3\xa4ss";
  data.token = "ABCDEFGHabcdefgh";
  data.uuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const std::vector<std::string> expected = {
      "ServiceProvider=Vornick", "ContentVendor=Generic", "RASToken=p\xc3\xa4ss",
      "ProtocolVersion=2",       "Token=ABCDEFGHabcdefgh", "PalliskID=-42",
      "UUID=00112233-4455-4677-8899-aabbccddeeff",
  };
  EXPECT_EQ(BuildTXTRecords(data), expected);
  EXPECT_EQ(RestrictedTXTRecords(), std::vector<std::string>{"Info=Device can not be assigned to an account!"});
}

TEST(MDNSTXTDataTest, EqualityIgnoresOnlyThePublishedFlag) {
  MDNSTXTData base;
  base.clientId = 7;
  base.token = "t";
  MDNSTXTData published = base;
  published.published = true;
  EXPECT_TRUE(base == published);
  MDNSTXTData otherUuid = base;
  otherUuid.uuid[15] = 1;
  EXPECT_FALSE(base == otherUuid);
  MDNSTXTData otherPassword = base;
  otherPassword.rasToken = "x";
  EXPECT_FALSE(base == otherPassword);
}

TEST(MDNSTXTDataTest, TokensAndUuidsAreFreshAndWellFormed) {
  ksrandom::RandomSource random;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890";
  std::set<std::string> tokens;
  std::set<std::string> uuids;
  for (int i = 0; i < 64; ++i) {
    const std::string token = NewToken(random);
    ASSERT_EQ(token.size(), kTokenLength);
    EXPECT_EQ(token.find_first_not_of(alphabet), std::string::npos);
    tokens.insert(token);
    const UuidBytes uuid = NewUuid(random);
    EXPECT_EQ(uuid[6] >> 4, 4);
    EXPECT_EQ(uuid[8] >> 6, 2);
    uuids.insert(UuidText(uuid));
  }
  EXPECT_EQ(tokens.size(), 64u);
  EXPECT_EQ(uuids.size(), 64u);
}

}  // namespace
}  // namespace ksdiscovery
