#include "settings/clientbase/accesslists/black_whitelist_check_remote.h"

#include "base/exception.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "settings/clientbase/accesslists/testing/list_settings.h"
#include "wire/bcommand.h"
#include "wire/ipc_routing.h"
#include "wire/sessionprotocol/participant_identifier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ksshared {
namespace {

namespace bwkeys = blackwhitelistkeys;

struct CheckedPartner {
  uint32_t deviceId = 0;
  int32_t accountId = 0;
  std::wstring name;
  uint32_t companyId = 0;
};

// Which of the request's vectors are left out or cut short.
struct RequestShape {
  bool devices = true;
  bool accounts = true;
  bool names = true;
  bool companies = true;
  int accountsDelta = 0;
  int namesDelta = 0;
  int companiesDelta = 0;
};

ksbcommand::BCommand MakeCheckRequest(const std::optional<std::wstring>& key,
                                      const std::vector<CheckedPartner>& partners, const RequestShape& shape = {}) {
  ksbcommand::BCommand request(kBlackWhitelistCheckCommandType, 4);
  if (key) {
    request.SetParamString(1, *key);
  }
  std::vector<uint32_t> devices, companies;
  std::vector<int32_t> accounts;
  std::vector<std::wstring> names;
  for (const CheckedPartner& p : partners) {
    devices.push_back(p.deviceId);
    accounts.push_back(p.accountId);
    names.push_back(p.name);
    companies.push_back(p.companyId);
  }
  accounts.resize(accounts.size() + shape.accountsDelta);
  names.resize(names.size() + shape.namesDelta);
  companies.resize(companies.size() + shape.companiesDelta);
  if (shape.devices) {
    request.SetParamVectorOfUInt(2, devices);
  }
  if (shape.accounts) {
    request.SetParamVectorOfInt(3, accounts);
  }
  if (shape.names) {
    request.SetParamVectorOfString(4, names);
  }
  if (shape.companies) {
    request.SetParamVectorOfUInt(6, companies);
  }
  return request;
}

std::optional<bool> ResultOf(const ksbcommand::BCommand& answer) {
  const auto [length, value] = answer.GetParamBool(5);
  return length == 0 ? std::nullopt : std::optional<bool>(value);
}

class BlackWhitelistCheckRemoteTest : public ::testing::Test {
 protected:
  void Set(const std::wstring& key, kssettings::PropertyValue value) {
    listtesting::SetListValue(*settings_, key, std::move(value));
  }

  ksstd::testing::CapturingLog log_;
  std::shared_ptr<kssettings::Settings> settings_ = listtesting::MakeListSettings();
};

TEST_F(BlackWhitelistCheckRemoteTest, OneListedParticipantDecidesForTheWholeSet) {
  struct Case {
    const char* name;
    bool listsEnabled;
    bool useAllowList;
    int32_t connectionType;
    std::vector<CheckedPartner> partners;
    bool expected;
  };
  const CheckedPartner listedDevice{100, 0, L"listed", 0};
  const CheckedPartner listedCompany{500, 0, L"company", 55};
  const CheckedPartner other1{200, 20, L"other", 0};
  const CheckedPartner other2{300, 30, L"another", 0};
  const Case cases[] = {
      {"allow list, one of three listed", true, true, 1, {other1, listedDevice, other2}, true},
      {"allow list, listed by company", true, true, 1, {other1, listedCompany}, true},
      {"allow list, none listed", true, true, 1, {other1, other2}, false},
      {"deny list, one of three listed", true, false, 1, {other1, other2, listedDevice}, false},
      {"deny list, none listed", true, false, 1, {other1, other2}, true},
      {"deny list, meeting the lists do not apply to", true, false, kMeetingConnectionType, {listedDevice}, true},
      {"allow list, device ID above 2^31", true, true, 1, {{3000000000u, 0, L"high", 0}}, true},
      {"switch off, deny list, listed", false, false, 1, {listedDevice}, true},
      {"switch off, allow list, none listed", false, true, 1, {other1}, true},
  };
  Set(bwkeys::kWhitelist, kssettings::TStringVector{L"100", L"3000000000"});
  Set(bwkeys::kWhitelistCompany, kssettings::TStringVector{L"Acme"});
  Set(bwkeys::kWhitelistCompanyID, TIntVector{55});
  Set(bwkeys::kBlacklist, kssettings::TStringVector{L"100"});
  for (const Case& c : cases) {
    Set(bwkeys::kUseWhitelist, c.useAllowList);
    CBlackWhitelistCheckRemote check(settings_, c.listsEnabled);
    log_.Clear();
    const auto answer = check.ReceivedRequest(c.connectionType, MakeCheckRequest(L"key-1", c.partners));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(ResultOf(*answer), c.expected) << c.name;
    EXPECT_TRUE(log_.Contains(std::wstring(L"result of check for request key-1 is '") +
                                  (c.expected ? L"allowed'" : L"not allowed'"),
                              kslogging::Info))
        << c.name;
  }
}

TEST_F(BlackWhitelistCheckRemoteTest, AnswerGoesPrivatelyToTheAskerWithTheKey) {
  CBlackWhitelistCheckRemote check(settings_, true);
  ksbcommand::BCommand request = MakeCheckRequest(L"k", {{1, 2, L"n", 3}});
  request.SetParamByteArray(248, kssessionprotocol::SerializeParticipantId({1234, 7}));

  const auto answer = check.ReceivedRequest(1, request);
  EXPECT_EQ(answer->GetCommandType(), kBlackWhitelistCheckCommandType);
  EXPECT_EQ(answer->GetCommandClass(), 4);
  EXPECT_EQ(kshelper::GetTargetParticipant(*answer), (std::pair<uint64_t, uint32_t>{1234, 7}));
  EXPECT_EQ(kshelper::GetKnownStream(*answer), 1);
  EXPECT_EQ(std::get<1>(answer->GetParamString(1)), L"k");
  EXPECT_EQ(ResultOf(*answer), true);

  // Without a sender the answer goes to {0, 0}.
  const auto anonymous = check.ReceivedRequest(1, MakeCheckRequest(L"k", {{1, 2, L"n", 3}}));
  EXPECT_EQ(kshelper::GetTargetParticipant(*anonymous), (std::pair<uint64_t, uint32_t>{0, 0}));
}

TEST_F(BlackWhitelistCheckRemoteTest, RequestWithoutKeyGetsNoAnswer) {
  CBlackWhitelistCheckRemote check(settings_, true);
  const auto answer = check.ReceivedRequest(1, MakeCheckRequest(std::nullopt, {{1, 2, L"n", 3}}));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->GetCommandType(), 0);
  EXPECT_TRUE(log_.Contains(L"request has no key, ignoring it", kslogging::Error));

  // An empty key is still a key.
  EXPECT_EQ(check.ReceivedRequest(1, MakeCheckRequest(L"", {{1, 2, L"n", 3}}))->GetCommandType(),
            kBlackWhitelistCheckCommandType);
}

TEST_F(BlackWhitelistCheckRemoteTest, MalformedVectorsGetTheKeyButNoResult) {
  struct Case {
    const char* name;
    RequestShape shape;
    std::vector<CheckedPartner> partners;
    const wchar_t* error;  // null: answered with a result
  };
  constexpr const wchar_t* kMissing = L"not all input vectors are provided";
  constexpr const wchar_t* kSizes = L"input vectors are empty or have different sizes";
  const std::vector<CheckedPartner> two = {{1, 2, L"a", 3}, {4, 5, L"b", 6}};
  const Case cases[] = {
      {"complete", {}, two, nullptr},
      {"no company IDs: taken as zeros", {.companies = false}, two, nullptr},
      {"no device IDs", {.devices = false}, two, kMissing},
      {"no account IDs", {.accounts = false}, two, kMissing},
      {"no names", {.names = false}, two, kMissing},
      {"no participants at all", {}, {}, kMissing},
      {"one account ID short", {.accountsDelta = -1}, two, kSizes},
      {"one name too many", {.namesDelta = 1}, two, kSizes},
      {"one company ID short", {.companiesDelta = -1}, two, kSizes},
  };
  CBlackWhitelistCheckRemote check(settings_, true);
  for (const Case& c : cases) {
    log_.Clear();
    const auto answer = check.ReceivedRequest(1, MakeCheckRequest(L"key", c.partners, c.shape));
    EXPECT_EQ(answer->GetCommandType(), kBlackWhitelistCheckCommandType) << c.name;
    EXPECT_EQ(std::get<1>(answer->GetParamString(1)), L"key") << c.name;
    if (c.error == nullptr) {
      EXPECT_EQ(ResultOf(*answer), true) << c.name;
    } else {
      EXPECT_EQ(ResultOf(*answer), std::nullopt) << c.name;
      EXPECT_TRUE(log_.Contains(c.error, kslogging::Error)) << c.name;
    }
  }
}

TEST_F(BlackWhitelistCheckRemoteTest, NeedsASettingsObject) {
  EXPECT_THROW(CBlackWhitelistCheckRemote(nullptr, true), ksstd::CException);
}

}  // namespace
}  // namespace ksshared
