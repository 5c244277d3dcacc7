#include "system/services/options_password.h"

#include <gtest/gtest.h>

#include <string>

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/tuple_bytes.h"
#include "crypto/encrypt/password_hash.h"
#include "crypto/random/random_source.h"
#include "system/services/testing/fake_options_password_settings.h"

namespace ksclientbase {
namespace {

using ksstd::testing::HexOf;
using testing::FakeOptionsPasswordSettings;

constexpr wchar_t kMigratedLine[] = L"OptionsPassword: migrated options password to new format";

TByteArrayPtrTuple OptionsPasswordHashOf(const std::string& utf8Password) {
  ksrandom::RandomSource random;
  return ksencrypt::PasswordHashPBKDF2::HashPassword(utf8Password, random).Serialize();
}

TEST(OptionsPasswordTest, CheckAgainstStoredValue) {
  const TByteArrayPtrTuple none{0, nullptr};
  const TByteArrayPtrTuple secret = OptionsPasswordHashOf("s3cret");
  const TByteArrayPtrTuple umlaut = OptionsPasswordHashOf("p\xC3\xA4ss");
  const TByteArrayPtrTuple notARecord = ksstd::testing::ToTuple({0x01, 0x02, 0x03, 0x04, 0x05});
  const struct {
    const char* name;
    const TByteArrayPtrTuple& stored;
    std::wstring offered;
    bool expected;
  } cases[] = {
      {"nothing stored, nothing offered", none, L"", true},
      {"nothing stored, password offered", none, L"x", false},
      {"right password", secret, L"s3cret", true},
      {"wrong case", secret, L"S3cret", false},
      {"prefix", secret, L"s3cre", false},
      {"empty against a set password", secret, L"", false},
      {"offered text is hashed as UTF-8", umlaut, L"p\u00E4ss", true},
      {"not a record, empty", notARecord, L"", false},
      {"not a record, text", notARecord, L"x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckOptionsPassword(c.stored, c.offered), c.expected) << c.name;
  }
}

TEST(OptionsPasswordTest, MigratesOldTextOnceIntoAHash) {
  ksstd::testing::CapturingLog log;
  FakeOptionsPasswordSettings settings;
  settings.texts[kOptionsPasswordAESKey] = L"old password";

  EXPECT_TRUE(MigrateOptionsPassword(settings));
  const TByteArrayPtrTuple stored = settings.GetByteArray(kOptionsPasswordHashKey);
  EXPECT_TRUE(CheckOptionsPassword(stored, L"old password"));
  EXPECT_FALSE(CheckOptionsPassword(stored, L"other"));
  EXPECT_TRUE(settings.GetString(kOptionsPasswordAESKey).empty());
  EXPECT_EQ(log.Count(kMigratedLine), 1u);
  EXPECT_TRUE(log.Contains(kMigratedLine, kslogging::Info));
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.message.find(L"old password"), std::wstring::npos) << "password logged";
  }

  // A later load finds the hash and leaves it alone.
  EXPECT_FALSE(MigrateOptionsPassword(settings));
  EXPECT_EQ(HexOf(settings.GetByteArray(kOptionsPasswordHashKey)), HexOf(stored));
  EXPECT_EQ(log.Count(kMigratedLine), 1u);
}

TEST(OptionsPasswordTest, WithAHashStoredOnlyTheOldTextIsCleared) {
  ksstd::testing::CapturingLog log;
  FakeOptionsPasswordSettings settings;
  const TByteArrayPtrTuple stored = OptionsPasswordHashOf("current");
  settings.byteArrays[kOptionsPasswordHashKey] = ksstd::CopyByteArrayTuple(stored);
  settings.texts[kOptionsPasswordAESKey] = L"leftover";

  EXPECT_FALSE(MigrateOptionsPassword(settings));
  EXPECT_TRUE(settings.GetString(kOptionsPasswordAESKey).empty());
  EXPECT_EQ(HexOf(settings.GetByteArray(kOptionsPasswordHashKey)), HexOf(stored));
  EXPECT_FALSE(log.Contains(kMigratedLine));
}

TEST(OptionsPasswordTest, NothingToMigrateWritesNothing) {
  FakeOptionsPasswordSettings settings;
  EXPECT_FALSE(MigrateOptionsPassword(settings));
  EXPECT_EQ(settings.writes, 0);
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(settings.GetByteArray(kOptionsPasswordHashKey)));
}

TEST(OptionsPasswordTest, EachMigrationDrawsAFreshSalt) {
  FakeOptionsPasswordSettings first;
  FakeOptionsPasswordSettings second;
  first.texts[kOptionsPasswordAESKey] = L"same";
  second.texts[kOptionsPasswordAESKey] = L"same";
  ASSERT_TRUE(MigrateOptionsPassword(first));
  ASSERT_TRUE(MigrateOptionsPassword(second));
  EXPECT_NE(HexOf(first.GetByteArray(kOptionsPasswordHashKey)), HexOf(second.GetByteArray(kOptionsPasswordHashKey)));
  EXPECT_TRUE(CheckOptionsPassword(second.GetByteArray(kOptionsPasswordHashKey), L"same"));
}

}  // namespace
}  // namespace ksclientbase
