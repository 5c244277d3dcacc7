// The stored hash checked against Python's own PBKDF2, so that a password
// migrated here verifies wherever the record is read.

#include <gtest/gtest.h>

#include <string>

#include "base/testing/tuple_bytes.h"
#include "crypto/encrypt/password_hash.h"
#include "system/machineid/tests/python_eval.h"
#include "system/services/options_password.h"
#include "system/services/testing/fake_options_password_settings.h"

namespace ksclientbase {
namespace {

using ksmidhandling::testing::PythonLiteral;
using ksmidhandling::testing::PythonOutput;
using ksstd::testing::LowerHex;
using ksstd::testing::ToBytes;

TEST(OptionsPasswordPythonTest, MigratedHashMatchesHashlib) {
  for (const std::wstring password : {L"correct horse battery staple", L"p\u00E4ss \u20AC\U0001F511", L"x"}) {
    testing::FakeOptionsPasswordSettings settings;
    settings.texts[kOptionsPasswordAESKey] = password;
    ASSERT_TRUE(MigrateOptionsPassword(settings));

    const auto record =
        ksencrypt::PasswordHashPBKDF2::Deserialize(settings.GetByteArray(kOptionsPasswordHashKey));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->GetIterations(), 10000);
    EXPECT_EQ(ksstd::ByteArrayTupleSize(record->GetSalt()), 16u);
    EXPECT_EQ(ksstd::ByteArrayTupleSize(record->GetHash()), 64u);

    const std::string expected = PythonOutput(
        "import hashlib; print(hashlib.pbkdf2_hmac(\"sha512\", " + PythonLiteral(password) +
        ".encode(\"utf-8\"), bytes.fromhex(\"" + LowerHex(ToBytes(record->GetSalt())) + "\"), 10000, 64).hex())");
    EXPECT_EQ(LowerHex(ToBytes(record->GetHash())), expected);
  }
}

}  // namespace
}  // namespace ksclientbase
