#include "settings/shared/session_information.h"

#include "wire/bcommand.h"
#include "settings/core/settings_object.h"
#include "settings/shared/name_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ksshared {
namespace {

using ksbcommand::BCommand;
namespace flags = kssettings::flags;

class FakeSession : public ISessionInformation {
 public:
  int32_t GetSessionId() const override { return sessionId; }
  int32_t GetConnectionKind() const override { return connectionKind; }
  std::wstring GetFirstDescriptiveText() const override { return L"first"; }
  std::wstring GetSecondDescriptiveText() const override { return L"second"; }
  void SetPartnerClientIdOfSession(int64_t id) override { partnerSessionId = id; }
  void SetPartnerClientIdOfServer(int64_t id) override { partnerServerId = id; }
  void SetPartnerMarker(bool marker) override { partnerMarker = marker; }
  void SetPartnerName(const std::wstring& name) override { partnerName = name; }
  void SetScreenRecordingConfirmation(int32_t value) override { confirmation = value; }

  int32_t sessionId = 1;
  int32_t connectionKind = 1;
  std::optional<int64_t> partnerSessionId;
  std::optional<int64_t> partnerServerId;
  std::optional<bool> partnerMarker;
  std::optional<std::wstring> partnerName;
  std::optional<int32_t> confirmation;
};

class FixedIdentity : public IIdentityState {
 public:
  FixedIdentity(int32_t first, int32_t second) : m_First(first), m_Second(second) {}
  int32_t GetFirstState() const override { return m_First; }
  int32_t GetSecondState() const override { return m_Second; }

 private:
  int32_t m_First;
  int32_t m_Second;
};

std::shared_ptr<kssettings::Settings> MakeSettings(int64_t sessionClientId, kssettings::TStringVector updateVersion) {
  auto settings = std::make_shared<kssettings::Settings>(L"test", kssettings::kUserSettingsKind,
                                                         std::vector<kssettings::ISettingsConverterPtr>{}, false,
                                                         kssettings::SettingsEdition::Default, nullptr);
  const auto user = flags::kUserSettings;
  settings->RegisterProperty(L"ClientIdOfSession_64", sessionClientId, user | flags::kKindInt64);
  settings->RegisterProperty(L"ClientIDOfServer_64", int64_t{0x123456789}, user | flags::kKindInt64);
  settings->RegisterProperty(L"Username", L"alice", user | flags::kKindString);
  settings->RegisterProperty(L"Version", L"15.4.321", user | flags::kKindString);
  settings->RegisterProperty(L"UpdateVersion", std::move(updateVersion),
                             user | flags::kKindString | flags::kVector);
  settings->RegisterProperty(L"EnableScreenRecordingConfirmation", true, user | flags::kKindBool);
  settings->RegisterProperty(L"ACFullAccessOnLoginScreen", true, user | flags::kKindBool);
  return settings;
}

std::optional<uint32_t> UIntOf(const BCommand& command, uint8_t id) {
  auto [length, value] = command.GetParamUInt(id);
  return length != 0 ? std::optional<uint32_t>(value) : std::nullopt;
}

TEST(InfoCommandHelperTest, IdentityParameters) {
  struct Case {
    const char* name;
    int64_t sessionClientId;
    kssettings::TStringVector updateVersion;
    int32_t connectionKind;
    int32_t firstState;
    int32_t secondState;
    uint64_t expectedSessionId;
    std::optional<std::wstring> expectedUpdate;
    uint32_t expectedFirst;
    std::optional<uint32_t> expectedSecond;
  };
  const Case cases[] = {
      {"negative id goes out as 0", -5, {L"16.0", L"15.9"}, 1, 1, 3, 0, L"16.0", 1, 2},
      {"id above 32 bits", 0x100000002, {}, 1, 0, 1, 0x100000002, std::nullopt, 2, 1},
      {"kind 9 has no second state", 42, {}, 9, 1, 1, 42, std::nullopt, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<FakeSession>();
    session->connectionKind = c.connectionKind;
    InfoCommandHelper helper(MakeSettings(c.sessionClientId, c.updateVersion), session, 0, 0);
    BCommand command(1, 0);
    helper.WriteIdentityInfo(command, FixedIdentity(c.firstState, c.secondState), true);

    EXPECT_EQ(command.GetParamCompactInteger(0), std::optional<uint64_t>(c.expectedSessionId));
    EXPECT_EQ(command.GetParamCompactInteger(45), std::optional<uint64_t>(0x123456789));
    EXPECT_EQ(std::get<1>(command.GetParamString(5)), L"alice");
    EXPECT_EQ(std::get<1>(command.GetParamString(13)), L"15.4.321");
    EXPECT_EQ(command.HasParam(72), c.expectedUpdate.has_value());
    if (c.expectedUpdate) {
      EXPECT_EQ(std::get<1>(command.GetParamString(72)), *c.expectedUpdate);
    }
    EXPECT_EQ(std::get<1>(command.GetParamString(38)), L"first");
    EXPECT_EQ(std::get<1>(command.GetParamString(39)), L"second");
    EXPECT_EQ(UIntOf(command, 19), 32768u);
    EXPECT_TRUE(std::get<1>(command.GetParamBool(34)));
    EXPECT_EQ(UIntOf(command, 41), c.expectedFirst);
    EXPECT_EQ(UIntOf(command, 42), c.expectedSecond);
    EXPECT_EQ(UIntOf(command, 74), static_cast<uint32_t>(GetSharedLevel()));
    EXPECT_TRUE(std::get<1>(command.GetParamBool(107)));
  }
}

TEST(InfoCommandHelperTest, BaseInfoCarriesTheBaseParametersAndParameter14) {
  InfoCommandHelper helper(MakeSettings(1, {}), std::make_shared<FakeSession>(), 0, 0);
  BCommand command(1, 0);
  helper.WriteBaseInfo(command);
  EXPECT_EQ(UIntOf(command, 71), 4294967295u);
  EXPECT_EQ(UIntOf(command, 58), 0u);
  EXPECT_TRUE(std::get<1>(command.GetParamBool(94)));  // from the setting
  EXPECT_TRUE(std::get<1>(command.GetParamBool(103)));
  EXPECT_TRUE(command.HasParam(14));
  EXPECT_FALSE(std::get<1>(command.GetParamBool(14)));
}

TEST(InfoCommandHelperTest, SessionParametersFullAndPartial) {
  LocalSessionData local;
  local.a = 11;
  local.b = 12;
  local.c = 13;
  local.d = true;
  local.e = true;
  local.f = true;
  local.g = true;
  local.h = true;
  local.j = true;
  local.m = 3;
  local.n = 4;
  local.values = {7, 0x01020304};

  InfoCommandHelper helper(MakeSettings(1, {}), std::make_shared<FakeSession>(), 1, 0);
  BCommand full(1, 0);
  helper.WriteSessionInfo(full, local, false);
  BCommand partial(1, 0);
  helper.WriteSessionInfo(partial, local, true);

  for (const BCommand* command : {&full, &partial}) {
    EXPECT_EQ(std::get<1>(command->GetParamInt(66)), 11);
    EXPECT_EQ(std::get<1>(command->GetParamInt(60)), 12);
    EXPECT_EQ(std::get<1>(command->GetParamInt(69)), 13);
    EXPECT_TRUE(std::get<1>(command->GetParamBool(70)));
    EXPECT_TRUE(std::get<1>(command->GetParamBool(96)));
    EXPECT_EQ(std::get<1>(command->GetParamUInt16(105)), 2);
    EXPECT_EQ(std::get<1>(command->GetParamInt(75)), 3);
    EXPECT_EQ(std::get<1>(command->GetParamInt(76)), 4);
  }
  EXPECT_FALSE(partial.HasParam(14));
  EXPECT_FALSE(partial.HasParam(82));
  EXPECT_FALSE(partial.HasParam(7));

  EXPECT_TRUE(std::get<1>(full.GetParamBool(7)));   // E, as D is set
  EXPECT_TRUE(std::get<1>(full.GetParamBool(65)));  // H, as F and G are set
  EXPECT_TRUE(full.HasParam(14));
  const std::vector<uint8_t> expected = {4, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(ksstd::ByteArrayTupleToVector(full.GetParam(82)), expected);

  // Without G there is no 65; with N zero neither 75 nor 76; without D, 7 is false.
  local.g = false;
  local.n = 0;
  local.d = false;
  BCommand reduced(1, 0);
  helper.WriteSessionInfo(reduced, local, false);
  EXPECT_FALSE(reduced.HasParam(65));
  EXPECT_FALSE(reduced.HasParam(75));
  EXPECT_FALSE(reduced.HasParam(76));
  EXPECT_FALSE(std::get<1>(reduced.GetParamBool(7)));
}

TEST(InfoCommandHelperTest, ReadPartnerInfo) {
  struct Case {
    const char* name;
    std::optional<std::wstring> param5;
    std::optional<std::wstring> param27;
    std::optional<std::wstring> param28;
    std::optional<std::wstring> expectedName;
    std::wstring expectedFirst;
    std::wstring expectedSecond;
  };
  const Case cases[] = {
      {"name from 5 without 28", L"bob", std::nullopt, std::nullopt, L"bob", L"keep", L"keep"},
      {"28 wins over 5", L"bob", L"x", L"carol", L"carol", L"x", L"carol"},
      {"no name at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, L"keep", L"keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<FakeSession>();
    InfoCommandHelper helper(MakeSettings(1, {}), session, 0, 0);
    BCommand command(1, 0);
    if (c.param5) command.SetParamString(5, *c.param5);
    if (c.param27) command.SetParamString(27, *c.param27);
    if (c.param28) command.SetParamString(28, *c.param28);
    PartnerInfo info;
    info.firstText = L"keep";
    info.secondText = L"keep";
    helper.ReadPartnerInfo(command, info);
    EXPECT_EQ(session->partnerName, c.expectedName);
    EXPECT_EQ(info.firstText, c.expectedFirst);
    EXPECT_EQ(info.secondText, c.expectedSecond);
  }

  auto session = std::make_shared<FakeSession>();
  InfoCommandHelper helper(MakeSettings(1, {}), session, 0, 0);
  BCommand command(1, 0);
  command.SetParamCompactInteger(0, 0x200000001);
  command.SetParamCompactInteger(45, 9);
  command.SetParamBool(46, true);
  command.SetParamUInt(19, 5);
  command.SetParamString(13, L"15.1");
  command.SetParamString(72, L"15.2");
  command.SetParamInt(75, 1);
  command.SetParamInt(78, -4);
  command.SetParamBool(106, true);
  PartnerInfo info;
  info.values = {9, 9, 9, 9};
  helper.ReadPartnerInfo(command, info);
  EXPECT_EQ(session->partnerSessionId, 0x200000001);
  EXPECT_EQ(session->partnerServerId, 9);
  EXPECT_EQ(session->partnerMarker, true);
  EXPECT_EQ(info.number, 5u);
  EXPECT_EQ(info.version, L"15.1");
  EXPECT_EQ(info.updateVersion, L"15.2");
  EXPECT_EQ(info.values, (std::array<int32_t, 4>{1, 9, 9, -4}));
  EXPECT_TRUE(info.flag);
}

TEST(InfoCommandHelperTest, ReadPartnerFlags) {
  for (int32_t kind : {1, 9}) {
    SCOPED_TRACE(kind);
    auto session = std::make_shared<FakeSession>();
    session->connectionKind = kind;
    InfoCommandHelper helper(MakeSettings(1, {}), session, 0, 0);
    BCommand command(1, 0);
    command.SetParamBool(29, true);
    command.SetParamBool(30, false);
    command.SetParamBool(103, true);
    command.SetParamBool(94, true);
    std::array<bool, 8> flags = {false, false, false, true, false, false, true, false};
    helper.ReadPartnerFlags(command, flags);
    const bool flag1 = kind == 9;
    EXPECT_EQ(flags, (std::array<bool, 8>{true, flag1, false, true, false, false, true, true}));
    EXPECT_EQ(session->confirmation, 1);
  }
}

class Creator : public IInfoCommandCreator {
 public:
  uint8_t GetAnswer() override { return 6; }
};

TEST(InfoCommandHelperTest, FactoryAsksTheCreatorWhileItLives) {
  auto creator = std::make_shared<Creator>();
  std::weak_ptr<IInfoCommandCreator> weak = creator;
  EXPECT_EQ(InfoCommandHelper::Create(nullptr, nullptr, weak, 0)->GetPeerAnswer(), 6);
  creator.reset();
  EXPECT_EQ(InfoCommandHelper::Create(nullptr, nullptr, weak, 0)->GetPeerAnswer(), 0);
}

TEST(ConnectionParamManagerTest, FindsLiveSessionsOnlyAndForgetsEndedOnes) {
  ConnectionParamManager manager;
  auto first = std::make_shared<FakeSession>();
  first->sessionId = 4;
  auto twin = std::make_shared<FakeSession>();
  twin->sessionId = 4;
  manager.Add(first);
  manager.Add(twin);
  EXPECT_EQ(manager.Find(4), first);
  EXPECT_EQ(manager.Find(5), nullptr);

  first.reset();
  EXPECT_EQ(manager.Find(4), twin);
  twin.reset();
  EXPECT_EQ(manager.Find(4), nullptr);

  auto other = std::make_shared<FakeSession>();
  other->sessionId = 5;
  manager.Add(other);
  EXPECT_EQ(manager.EntryCount(), 1u);
  EXPECT_EQ(manager.Find(5), other);
}

}  // namespace
}  // namespace ksshared
