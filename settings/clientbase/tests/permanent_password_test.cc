#include "settings/clientbase/permanent_password.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "crypto/encrypt/srp.h"
#include "settings/clientbase/srp_verifier_record.h"
#include "settings/clientbase/tests/password_test_settings.h"

namespace ksclientbase {
namespace {

constexpr std::time_t k20260204T090503 = 1770195903;

TEST(PermanentPasswordValidationTest, StateFollowsTheFirstRuleThatApplies) {
  const struct {
    std::wstring password;
    std::wstring confirmation;
    PasswordValidationState state;
  } cases[] = {
      {L"**********", L"anything else", Unchanged},
      {L"**********", L"**********", Unchanged},
      {L"", L"Strong-1", Empty},
      {L"aB1!x", L"aB1!x", TooWeak},  // three classes, five characters
      {L"abcdef", L"abcdef", TooWeak},
      {L"ABCDEF", L"ABCDEF", TooWeak},
      {L"123456", L"123456", TooWeak},
      {L"abcde1", L"abcde1", Valid},
      {L"abc de", L"abc de", Valid},
      {L"*********1", L"*********1", Valid},  // not the placeholder, however close
      // Counted in characters, not in UTF-8 bytes.
      {L"\u00e9\u00e9\u00e9\u00e91", L"\u00e9\u00e9\u00e9\u00e91", TooWeak},
      {L"\u00e9\u00e9\u00e9\u00e9\u00e91", L"\u00e9\u00e9\u00e9\u00e9\u00e91", Valid},
      {L"abcde1", L"abcde2", ConfirmationMismatch},
      {L"abcde1", L"abcde1 ", ConfirmationMismatch},
      {L"abcde1", L"", ConfirmationMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ksstd::WideToUtf8(c.password) + " / " + ksstd::WideToUtf8(c.confirmation));
    CPermanentPasswordHandler handler(c.password, c.confirmation, nullptr);
    EXPECT_EQ(handler.GetState(), c.state);
    const bool acceptable = c.state == Valid || c.state == Unchanged || c.state == Empty;
    EXPECT_EQ(handler.IsValid(), acceptable);
    // Removing the password is the permanent-password handler's own choice.
    EXPECT_EQ(static_cast<const CPasswordValidator&>(handler).IsValid(),
              acceptable && c.state != Empty);

    const PasswordValidationResult result = handler.GetValidationResult();
    EXPECT_EQ(result.valid, acceptable);
    EXPECT_EQ(result.state, c.state);
    EXPECT_EQ(result.minimumLength, 6);
    EXPECT_FALSE(result.additionalInfo.has_value());
  }
}

TEST(PermanentPasswordDateTest, FormatsUtcInBasicIsoForm) {
  EXPECT_EQ(CPermanentPasswordHandler::FormatPasswordDate(k20260204T090503), L"20260204T090503");
  EXPECT_EQ(CPermanentPasswordHandler::FormatPasswordDate(0), L"19700101T000000");
  try {
    CPermanentPasswordHandler::FormatPasswordDate(std::numeric_limits<std::time_t>::max());
    ADD_FAILURE() << "a time beyond the calendar was formatted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "could not convert calendar time to UTC time");
  }
}

class PermanentPasswordTest : public testing::PasswordSettingsTest {
 protected:
  void SetUp() override {
    Set(kPermanentPasswordKey, ksstd::ByteArrayTupleFromVector({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    Set(kPermanentPasswordDateKey, L"20200101T000000");
    storage_->ClearWrites();
  }

  void Apply(const std::wstring& password, const std::wstring& confirmation,
             std::time_t now = k20260204T090503) {
    CPermanentPasswordHandler handler(password, confirmation, settings_, [now] { return now; });
    handler.SetPermanentPassword();
  }

  std::vector<unsigned char> StoredRecord() {
    return ksstd::ByteArrayTupleToVector(settings_->GetByteArrayPtrTuple(kPermanentPasswordKey));
  }
  std::wstring StoredDate() { return settings_->GetString(kPermanentPasswordDateKey); }

  const std::vector<unsigned char> kOldRecord = {1, 2, 3, 4, 5, 6, 7, 8, 9};
};

TEST_F(PermanentPasswordTest, StoresTheVerifierRecordThenTheDate) {
  ksstd::testing::CapturingLog log;
  std::vector<std::wstring> datesSeenByObserver;
  const auto connection = CPermanentPasswordHandler::ObservePermanentPassword(
      settings_, [&] { datesSeenByObserver.push_back(StoredDate()); },
      kssettings::PropertyTrigger::OnChange);
  const std::wstring password = L"Unattended-42";

  Apply(password, password);

  const auto [verifier, salt] = CSRPPasswordHelper::ReadVerifierRecord(
      settings_->GetByteArrayPtrTuple(kPermanentPasswordKey));
  const std::wstring identifier = settings_->GetString(kSRPPasswordMachineIdentifierKey);
  EXPECT_EQ(identifier.size(), 88u);
  EXPECT_EQ(ksstd::ByteArrayTupleToVector(verifier),
            ksstd::ByteArrayTupleToVector(
                ksencrypt::SRP::CreatePasswordVerifier(salt, identifier, password)));
  EXPECT_EQ(StoredDate(), L"20260204T090503");
  EXPECT_TRUE(CPermanentPasswordHandler::HasPermanentPassword(settings_));
  // Observers of the password run before the date changes.
  EXPECT_EQ(datesSeenByObserver, std::vector<std::wstring>{L"20200101T000000"});

  // Neither the password nor the record reaches the log.
  const std::string record = ksstd::WideToUtf8(ksstd::Base64EncodeW(
      StoredRecord().data(), StoredRecord().size(), ksstd::kBase64Standard, true));
  const std::wstring verifierHex =
      ksstd::ToHexString(ksstd::ByteArrayTupleData(verifier), 16, false).substr(2);
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.message.find(password), std::wstring::npos) << line.message;
    EXPECT_EQ(line.message.find(ksstd::Utf8ToWide(record)), std::wstring::npos) << line.message;
    EXPECT_EQ(line.message.find(verifierHex), std::wstring::npos) << line.message;
  }
}

TEST_F(PermanentPasswordTest, EmptyPasswordRemovesTheRecordWithoutDerivingAnIdentifier) {
  Apply(L"", L"whatever");
  EXPECT_TRUE(StoredRecord().empty());
  EXPECT_EQ(StoredDate(), L"20260204T090503");
  EXPECT_FALSE(CPermanentPasswordHandler::HasPermanentPassword(settings_));
  EXPECT_EQ(settings_->GetString(kSRPPasswordMachineIdentifierKey), L"");
}

TEST_F(PermanentPasswordTest, WritesNothingForUnchangedOrRejectedPasswords) {
  const struct {
    std::wstring password;
    std::wstring confirmation;
  } cases[] = {
      {L"**********", L"Other-Pass-9"},
      {L"abcdef", L"abcdef"},
      {L"Strong-Pass-1", L"Strong-Pass-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ksstd::WideToUtf8(c.password));
    Apply(c.password, c.confirmation);
    EXPECT_TRUE(storage_->Writes().empty());
    EXPECT_EQ(StoredRecord(), kOldRecord);
    EXPECT_EQ(StoredDate(), L"20200101T000000");
  }
}

TEST_F(PermanentPasswordTest, PolicyBlocksEveryChangeAndSaysSo) {
  Set(kPersonalPasswordDisableOptionKey, true);
  storage_->ClearWrites();
  ksstd::testing::CapturingLog log;
  for (const std::wstring password : {L"", L"Strong-Pass-1"}) {
    log.Clear();
    Apply(password, password);
    EXPECT_TRUE(storage_->Writes().empty());
    EXPECT_EQ(StoredRecord(), kOldRecord);
    EXPECT_EQ(StoredDate(), L"20200101T000000");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, kslogging::Info);
    EXPECT_EQ(log.Lines()[0].message,
              L"ksclientbase::CPermanentPasswordHandler::SetPermanentPassword: Permanent password "
              L"change is not possible because of policy enforcement!");
  }
}

TEST_F(PermanentPasswordTest, UnconvertibleClockThrowsAfterThePasswordIsStored) {
  EXPECT_THROW(Apply(L"", L"", std::numeric_limits<std::time_t>::max()), std::runtime_error);
  EXPECT_TRUE(StoredRecord().empty());
  EXPECT_EQ(StoredDate(), L"20200101T000000");
}

TEST(PermanentPasswordWithoutSettingsTest, DoesNothing) {
  CPermanentPasswordHandler handler(L"Strong-Pass-1", L"Strong-Pass-1", nullptr);
  EXPECT_NO_THROW(handler.SetPermanentPassword());
  EXPECT_FALSE(CPermanentPasswordHandler::HasPermanentPassword(nullptr));
  EXPECT_FALSE(CPermanentPasswordHandler::ObservePermanentPassword(
                   nullptr, [] {}, kssettings::PropertyTrigger::Immediately)
                   .IsConnected());
}

}  // namespace
}  // namespace ksclientbase
