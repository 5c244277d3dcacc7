#include "settings/clientbase/accesslists/black_white_list.h"

#include "base/exception.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "settings/clientbase/accesslists/testing/list_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ksshared {
namespace {

namespace bwkeys = blackwhitelistkeys;
using ListEntry = BlackWhiteListEntry;

constexpr const wchar_t* kNotANumber = L"KSID entry could not be converted into number";
constexpr const wchar_t* kAccountMismatch = L"AccountID vector unequal size with buddy vector";
constexpr const wchar_t* kCompanyMismatch = L"CompanyID vector unequal size with company name vector";

class BlackWhiteListTest : public ::testing::Test {
 protected:
  void Set(const std::wstring& key, kssettings::PropertyValue value) {
    listtesting::SetListValue(*settings_, key, std::move(value));
  }
  // Fills the allow list (or the deny list) with one list of every kind.
  void FillList(bool allowList, kssettings::TStringVector devices, kssettings::TStringVector accountNames,
                TIntVector accountIds, kssettings::TStringVector companyNames, TIntVector companyIds) {
    Set(allowList ? bwkeys::kWhitelist : bwkeys::kBlacklist, std::move(devices));
    Set(allowList ? bwkeys::kWhitelistBuddy : bwkeys::kBlacklistBuddy, std::move(accountNames));
    Set(allowList ? bwkeys::kWhitelistBuddyAccountID : bwkeys::kBlacklistBuddyAccountID, std::move(accountIds));
    Set(allowList ? bwkeys::kWhitelistCompany : bwkeys::kBlacklistCompany, std::move(companyNames));
    Set(allowList ? bwkeys::kWhitelistCompanyID : bwkeys::kBlacklistCompanyID, std::move(companyIds));
  }
  BlackWhiteListReadOnly Lists() const { return BlackWhiteListReadOnly(settings_); }

  ksstd::testing::CapturingLog log_;
  std::shared_ptr<kssettings::Settings> settings_ = listtesting::MakeListSettings();
};

TEST(BlackWhiteListEntryTest, StateFollowsTheFields) {
  struct Case {
    const char* name;
    ListEntry entry;
    int32_t state;
  };
  const Case cases[] = {
      {"unset", ListEntry(), ListEntry::Invalid},
      {"device ID", ListEntry::ForDevice(123), ListEntry::Complete},
      {"device ID 0", ListEntry::ForDevice(0), ListEntry::Invalid},
      {"negative device ID", ListEntry::ForDevice(-4), ListEntry::Invalid},
      {"account", ListEntry::ForAccount(7, L"anna"), ListEntry::Complete},
      {"account without ID", ListEntry::ForAccount(0, L"anna"), ListEntry::Incomplete},
      {"account without name", ListEntry::ForAccount(7, L""), ListEntry::Incomplete},
      {"account without both", ListEntry::ForAccount(0, L""), ListEntry::Invalid},
      {"company", ListEntry::ForCompany(9, L"Acme"), ListEntry::Complete},
      {"company without ID", ListEntry::ForCompany(0, L"Acme"), ListEntry::Incomplete},
      {"company without name", ListEntry::ForCompany(9, L""), ListEntry::Invalid},
      {"company without both", ListEntry::ForCompany(0, L""), ListEntry::Invalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.entry.GetState(), c.state) << c.name;
  }
}

TEST_F(BlackWhiteListTest, StoredDeviceIdsAreParsedAndMalformedOnesSkippedWithAWarning) {
  struct Case {
    std::wstring text;
    std::vector<ListEntry> entries;
    size_t warnings;
  };
  const Case cases[] = {
      {L"123", {ListEntry::ForDevice(123)}, 0},
      {L"+5", {ListEntry::ForDevice(5)}, 1},
      {L"-5", {ListEntry::ForDevice(0)}, 1},  // kept, but invalid
      {L"0", {ListEntry::ForDevice(0)}, 0},
      {L"9223372036854775807", {ListEntry::ForDevice(INT64_MAX)}, 0},
      {L"12a", {}, 2},
      {L" 12", {}, 2},
      {L"+", {}, 2},
      {L"9223372036854775808", {}, 1},  // all digits, but too large
      {L"\x0663", {}, 2},               // a digit, but not of the standard locale
      {L"", {}, 0},
  };
  for (const Case& c : cases) {
    log_.Clear();
    Set(bwkeys::kWhitelist, kssettings::TStringVector{c.text});
    EXPECT_EQ(Lists().GetEntries(BlackWhiteListReadOnly::AllowList), c.entries) << ksstd::WideToUtf8(c.text);
    EXPECT_EQ(log_.Count(kNotANumber), c.warnings) << ksstd::WideToUtf8(c.text);
  }
}

TEST_F(BlackWhiteListTest, EntriesComeInKindOrderFromTheChosenList) {
  FillList(true, {L"1", L"x", L"2"}, {L"anna", L"bob"}, {10, 11}, {L"Acme"}, {20});
  FillList(false, {L"3"}, {}, {}, {}, {});

  const std::vector<ListEntry> allow = {ListEntry::ForDevice(1),           ListEntry::ForDevice(2),
                                    ListEntry::ForAccount(10, L"anna"), ListEntry::ForAccount(11, L"bob"),
                                    ListEntry::ForCompany(20, L"Acme")};
  EXPECT_EQ(Lists().GetEntries(BlackWhiteListReadOnly::AllowList), allow);
  for (int32_t denyKind : {0, 2, -1}) {
    EXPECT_EQ(Lists().GetEntries(denyKind), std::vector<ListEntry>{ListEntry::ForDevice(3)}) << denyKind;
  }
}

TEST_F(BlackWhiteListTest, NamesAndIdsOfDifferentLengthsDropThatKindWithOneWarning) {
  FillList(true, {L"1"}, {L"anna", L"bob", L"carl"}, {10, 11}, {L"Acme"}, {20});
  EXPECT_EQ(Lists().GetEntries(BlackWhiteListReadOnly::AllowList),
            (std::vector<ListEntry>{ListEntry::ForDevice(1), ListEntry::ForCompany(20, L"Acme")}));
  EXPECT_EQ(log_.Count(kAccountMismatch), 1u);
  EXPECT_EQ(log_.Count(kCompanyMismatch), 0u);

  log_.Clear();
  FillList(true, {}, {L"anna"}, {10}, {}, {20, 21});
  EXPECT_EQ(Lists().GetEntries(BlackWhiteListReadOnly::AllowList),
            std::vector<ListEntry>{ListEntry::ForAccount(10, L"anna")});
  EXPECT_EQ(log_.Count(kCompanyMismatch), 1u);
  EXPECT_EQ(log_.Count(kAccountMismatch), 0u);
}

// One list with a valid entry of every kind plus entries that must never
// match, placed in whichever list is in force.
class BlackWhiteListIsAllowedTest : public BlackWhiteListTest {
 protected:
  void UseList(bool allowList) {
    Set(bwkeys::kUseWhitelist, allowList);
    FillList(allowList, {L"123", L"-5", L"4294967296"}, {L"anna", L"", L"zero"}, {77, 88, 0},
             {L"Acme", L"", L"Wide"}, {55, 66, -1});
  }
};

TEST_F(BlackWhiteListIsAllowedTest, ListedIdentitiesFollowTheListInForce) {
  struct Case {
    const char* name;
    int32_t connectionType;
    int64_t deviceId;
    int32_t accountId;
    uint32_t companyId;
    bool listed;
  };
  const Case cases[] = {
      {"device", 1, 123, 0, 0, true},
      {"device above 32 bits", 1, 4294967296, 0, 0, true},
      {"account", 1, 0, 77, 0, true},
      {"company", 1, 0, 0, 55, true},
      {"company stored negative, sent unsigned", 1, 0, 0, 0xFFFFFFFFu, true},
      {"unknown", 1, 999, 78, 56, false},
      // against the invalid entry of "-5" and the account entry without ID
      {"all IDs 0", 1, 0, 0, 0, false},
      {"account without a name", 1, 0, 88, 0, false},
      {"company without a name", 1, 0, 0, 66, false},
      {"negative device ID", 1, -5, 0, 0, false},
      {"meeting", kMeetingConnectionType, 123, 0, 0, true},
  };
  for (bool allowList : {true, false}) {
    UseList(allowList);
    Set(bwkeys::kApplyOnMeeting, true);
    for (const Case& c : cases) {
      const bool expected = allowList ? c.listed : !c.listed;
      EXPECT_EQ(Lists().IsAllowed(c.connectionType, c.deviceId, c.accountId, L"partner", c.companyId), expected)
          << c.name << (allowList ? " (allow list)" : " (deny list)");
    }
  }
}

TEST_F(BlackWhiteListIsAllowedTest, NamesNeverMatch) {
  UseList(false);
  EXPECT_TRUE(Lists().IsAllowed(1, 999, 5, L"anna", 0));
}

TEST_F(BlackWhiteListIsAllowedTest, MeetingsAreExemptUnlessTheListsApplyToThem) {
  UseList(false);
  EXPECT_TRUE(Lists().IsAllowed(kMeetingConnectionType, 123, 77, L"p", 55));
  EXPECT_FALSE(Lists().IsAllowed(1, 123, 77, L"p", 55));
  UseList(true);
  EXPECT_TRUE(Lists().IsAllowed(kMeetingConnectionType, 999, 0, L"p", 0));
  Set(bwkeys::kApplyOnMeeting, true);
  EXPECT_FALSE(Lists().IsAllowed(kMeetingConnectionType, 999, 0, L"p", 0));
}

TEST_F(BlackWhiteListTest, EmptyAllowListRefusesEveryoneAndEmptyDenyListAllowsEveryone) {
  FillList(false, {L"123"}, {}, {}, {}, {});  // ignored while the allow list is in force
  Set(bwkeys::kUseWhitelist, true);
  EXPECT_FALSE(Lists().IsAllowed(1, 123, 0, L"p", 0));
  EXPECT_FALSE(Lists().IsAllowed(1, 5, 7, L"p", 9));

  Set(bwkeys::kUseWhitelist, false);
  Set(bwkeys::kBlacklist, kssettings::TStringVector{});
  FillList(true, {L"5"}, {}, {}, {}, {});  // ignored while the deny list is in force
  EXPECT_TRUE(Lists().IsAllowed(1, 123, 0, L"p", 0));
  EXPECT_TRUE(Lists().IsAllowed(1, 5, 7, L"p", 9));
}

TEST_F(BlackWhiteListTest, AChangedListIsSeenByTheNextQuery) {
  const BlackWhiteListReadOnly lists(settings_);
  EXPECT_TRUE(lists.IsAllowed(1, 123, 0, L"p", 0));
  Set(bwkeys::kBlacklist, kssettings::TStringVector{L"123"});
  EXPECT_FALSE(lists.IsAllowed(1, 123, 0, L"p", 0));
  Set(bwkeys::kUseWhitelist, true);
  EXPECT_FALSE(lists.IsAllowed(1, 123, 0, L"p", 0));
  Set(bwkeys::kWhitelist, kssettings::TStringVector{L"123"});
  EXPECT_TRUE(lists.IsAllowed(1, 123, 0, L"p", 0));
}

TEST_F(BlackWhiteListTest, AnUnlistedIdentityIsLoggedAtVerboseWithTheAnswer) {
  log_.Clear();
  EXPECT_TRUE(Lists().IsAllowed(1, 42, 0, L"Partner Name", 0));
  EXPECT_TRUE(log_.Contains(
      L"BlackWhiteListReadOnly: No entry for 42 (Partner Name) black / whitelist item found. Return value 1",
      kslogging::Verbose));

  // Above Verbose nothing is written.
  kslogging::SetLogLevel(kslogging::Info);
  log_.Clear();
  EXPECT_TRUE(Lists().IsAllowed(1, 42, 0, L"Partner Name", 0));
  EXPECT_FALSE(log_.Contains(L"No entry for"));
}

TEST_F(BlackWhiteListTest, AccountOrCompanyEntriesAreLookedForInTheListInForce) {
  struct Case {
    const char* name;
    bool useAllowList;
    TIntVector allowAccounts, allowCompanies, denyAccounts, denyCompanies;
    bool expected;
  };
  const Case cases[] = {
      {"nothing anywhere", true, {}, {}, {}, {}, false},
      {"allow list account", true, {1}, {}, {}, {}, true},
      {"allow list company", true, {}, {2}, {}, {}, true},
      {"only the deny list has some", true, {}, {}, {1}, {2}, false},
      {"deny list account", false, {}, {}, {1}, {}, true},
      {"deny list company", false, {}, {}, {}, {2}, true},
      {"only the allow list has some", false, {1}, {2}, {}, {}, false},
  };
  for (const Case& c : cases) {
    Set(bwkeys::kUseWhitelist, c.useAllowList);
    Set(bwkeys::kWhitelistBuddyAccountID, c.allowAccounts);
    Set(bwkeys::kWhitelistCompanyID, c.allowCompanies);
    Set(bwkeys::kBlacklistBuddyAccountID, c.denyAccounts);
    Set(bwkeys::kBlacklistCompanyID, c.denyCompanies);
    EXPECT_EQ(Lists().HasAccountOrCompanyEntries(), c.expected) << c.name;
  }
}

TEST_F(BlackWhiteListTest, SwitchesReadTheSettings) {
  EXPECT_FALSE(Lists().UseWhitelist());
  EXPECT_TRUE(Lists().UseBlacklist());
  EXPECT_FALSE(Lists().IsAppliedOnMeeting());
  Set(bwkeys::kUseWhitelist, true);
  Set(bwkeys::kApplyOnMeeting, true);
  EXPECT_TRUE(Lists().UseWhitelist());
  EXPECT_FALSE(Lists().UseBlacklist());
  EXPECT_TRUE(Lists().IsAppliedOnMeeting());
}

TEST(BlackWhiteListReadOnlyTest, NeedsASettingsObject) {
  EXPECT_THROW(BlackWhiteListReadOnly(nullptr), ksstd::CException);
}

}  // namespace
}  // namespace ksshared
