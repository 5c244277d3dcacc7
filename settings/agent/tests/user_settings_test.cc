#include "settings/agent/user_settings.h"
#include "settings/shared/property_change_command.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "ipc/testing/fake_process_connector.h"
#include "settings/agent/settings_registrations.h"
#include "settings/agent/user_settings_keys.h"
#include "settings/storage/settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

using kssettings::PropertyChangedBy;
using kssettings::PropertyFlags;
using kssettings::PropertyValue;
using ksinterprocessbase::testing::FakeInterProcessBase;

constexpr wchar_t kVersion[] = L"15.1.0";
constexpr PropertyFlags kUserInt = 0x200000002;
constexpr PropertyFlags kUserString = 0x800000002;
constexpr PropertyFlags kMachineBool = 0x1000000001;

// An IPC object that reports which peer types are connected.
class PeerAwareIpc : public FakeInterProcessBase {
 public:
  explicit PeerAwareIpc(uint32_t peers, uint32_t own = ksinterprocessbase::kProcessTypeFramework)
      : FakeInterProcessBase(own), m_Peers(peers) {}
  bool HasProcessType(uint32_t mask) const override { return (mask & m_Peers) != 0; }

 private:
  const uint32_t m_Peers;
};

class UserSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { ksinterprocessbase::SetCurrentIpc(nullptr); }

  ksshared::UserSettingsOptions Options(bool root) const {
    ksshared::UserSettingsOptions options;
    options.machineSettingsPath = dir_.PathOf("global.conf");
    options.userSettingsPath = dir_.PathOf("user.conf");
    options.runningAsRoot = root;
    return options;
  }
  std::shared_ptr<ksvornick::UserSettingsVornick> Make(bool root = false) const {
    return std::make_shared<ksvornick::UserSettingsVornick>(kVersion, kssettings::SettingsEdition::Default,
                                                            Options(root));
  }
  void WriteInt(int32_t kind, const std::wstring& key, int32_t value) const {
    auto storage = kssettings::CreateStorageTextfile(kind, FileOf(kind), kssettings::kAccessReadWrite, L"");
    storage->SaveInt(key, value);
  }
  std::optional<int32_t> ReadInt(int32_t kind, const std::wstring& key) const {
    auto storage = kssettings::CreateStorageTextfile(kind, FileOf(kind), kssettings::kAccessReadOnly, L"");
    return storage->LoadInt(key);
  }
  std::string FileOf(int32_t kind) const {
    return dir_.PathOf(kind == kssettings::kStorageMachineSettings ? "global.conf" : "user.conf");
  }

  ksstd::testing::TempDir dir_{"ks-usersettings"};
};

TEST_F(UserSettingsTest, LoadsMachineThenUserFileAndWritesChangesAsScopeAllows) {
  struct Case {
    const char* name;
    bool root;
    bool adminRights;
    int32_t expectedLoaded;
    bool changeReachesUserFile;
  };
  const Case cases[] = {
      {"user", false, false, 7, true},
      // The superuser has no per-user file: neither read nor written.
      {"superuser", true, false, 5, false},
      // Administrator rights required: the file is not read, but written.
      {"admin rights required", false, true, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(FileOf(1));
    std::filesystem::remove(FileOf(2));
    WriteInt(kssettings::kStorageMachineSettings, L"UserInt", 5);
    WriteInt(kssettings::kStorageMachineSettings, L"UserExcluded", 5);
    WriteInt(kssettings::kStorageUserSettings, L"UserInt", 7);

    auto settings = Make(c.root);
    settings->RegisterProperty(L"UserInt", int32_t{0}, kUserInt);
    settings->RegisterProperty(L"UserExcluded", int32_t{0}, kUserInt | 0x80);
    settings->RegisterProperty(ksshared::kSecurityAdminrightsKey, false, kMachineBool);
    settings->RegisterProperty(ksvornick::kVersionKey, L"", 0x88000064d);
    settings->RegisterVersionObserver();
    if (c.adminRights) {
      settings->SetPropertyValueInternal(ksshared::kSecurityAdminrightsKey, true, true, PropertyChangedBy::Logic);
    }

    EXPECT_TRUE(settings->LoadPersistedValues(true));
    EXPECT_EQ(settings->GetInt(L"UserInt"), c.expectedLoaded);
    EXPECT_EQ(settings->GetInt(L"UserExcluded"), 0) << "0x80 is not taken from the machine file";
    EXPECT_EQ(settings->GetVersionText(), kVersion);

    settings->SetPropertyValueInternal(L"UserInt", int32_t{9}, false, PropertyChangedBy::User);
    EXPECT_EQ(settings->GetInt(L"UserInt"), 9);
    EXPECT_EQ(ReadInt(kssettings::kStorageUserSettings, L"UserInt"),
              std::optional<int32_t>(c.changeReachesUserFile ? 9 : 7));
    EXPECT_EQ(ReadInt(kssettings::kStorageMachineSettings, L"UserInt"), std::optional<int32_t>(5));
  }
}

TEST_F(UserSettingsTest, MissingFilesLeaveDefaults) {
  auto settings = Make();
  settings->RegisterProperty(L"UserInt", int32_t{3}, kUserInt);
  settings->LoadPersistedValues(true);
  EXPECT_EQ(settings->GetInt(L"UserInt"), 3);
}

// Who hears about a change, by the property's flags and the connected peers.
TEST_F(UserSettingsTest, ChangesAreOfferedAsFlagsSay) {
  constexpr uint32_t kAllButOwn = ksinterprocessbase::kAllProcessTypes & ~ksinterprocessbase::kProcessTypeFramework;
  constexpr uint32_t kSomePeers = 0x1 | 0x20;
  struct Case {
    const char* name;
    const wchar_t* key;
    PropertyFlags flags;
    uint32_t peers;
    std::optional<uint32_t> destination;  // nullopt: nothing sent
  };
  const Case cases[] = {
      {"to the service even without peers", L"ToService", kUserInt | 0x8, 0, ksinterprocessbase::kProcessTypeService},
      {"to connected peers", L"Plain", kUserInt, kSomePeers, kSomePeers},
      {"every peer", L"Plain", kUserInt, ksinterprocessbase::kAllProcessTypes, kAllButOwn},
      {"no peers", L"Plain", kUserInt, 0, std::nullopt},
      {"flag 0x4", L"Local4", kUserInt | 0x4 | 0x8, kSomePeers, std::nullopt},
      {"flag 0x10", L"Local10", kUserInt | 0x10, kSomePeers, std::nullopt},
      {"legacy-encrypted secret", L"Token", 0x8840000602, kSomePeers, std::nullopt},
      {"padded-encrypted secret", L"Text", 0x10840000000, kSomePeers, std::nullopt},
      {"options password", ksshared::kOptionsPasswordSendOverIpcKey, 0x8c0000660, kSomePeers, std::nullopt},
      // Secrets the table keeps without an encryption bit.
      {"presentation password", ksusersettings::kPresentationPassword, 0x820000002, kSomePeers, std::nullopt},
      {"invitation secret", ksusersettings::kLumetraRequestedInvitationSecret, 0x880000662, kSomePeers,
       std::nullopt},
      {"login password", ksusersettings::kBuddyLoginPWAES, 0x880000000, kSomePeers, std::nullopt},
      {"storage key", ksusersettings::kDeduveRire_Key_For_FileOutboxStorage, 0x200000002 | 0x600, kSomePeers,
       std::nullopt},
      {"pre-authorization code", ksusersettings::kPreAuthorizationSessionCode, 0x280000762, kSomePeers,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ipc = std::make_shared<PeerAwareIpc>(c.peers);
    ksinterprocessbase::SetCurrentIpc(ipc);
    auto settings = Make();
    const bool isString = (c.flags & kssettings::flags::kKindString) != 0;
    settings->RegisterProperty(c.key, isString ? PropertyValue(L"old") : PropertyValue(int32_t{1}), c.flags);
    settings->SetPropertyValueInternal(c.key, isString ? PropertyValue(L"s3cret") : PropertyValue(int32_t{2}), false,
                                       PropertyChangedBy::User);

    const auto sent = ipc->SentCommands();
    if (!c.destination) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const ksbcommand::BCommand& command = sent[0].command;
    EXPECT_EQ(sent[0].destination, *c.destination);
    EXPECT_FALSE(sent[0].callback);
    EXPECT_EQ(command.GetCommandType(), ksshared::kPropertyChangeCommandType);
    EXPECT_EQ(command.GetCommandClass(), ksshared::kPropertyChangeCommandClass);
    EXPECT_EQ(std::get<1>(command.GetParamString(1)), c.key);
    EXPECT_EQ(ksbcommand::GetParamAny(command, 2, 5).value_or(PropertyValue()), PropertyValue(int32_t{2}));
    EXPECT_EQ(ksbcommand::GetParamAny(command, 4, 6).value_or(PropertyValue()), PropertyValue(int32_t{1}));
    EXPECT_FALSE(command.HasParam(7)) << "the options password never travels";
  }
}

TEST_F(UserSettingsTest, UnchangedValueIsStillOfferedAndNoIpcSendsNothing) {
  auto settings = Make();
  settings->RegisterProperty(L"Plain", int32_t{4}, kUserInt);
  settings->SetPropertyValueInternal(L"Plain", int32_t{6}, false, PropertyChangedBy::User);
  EXPECT_EQ(settings->GetInt(L"Plain"), 6);

  auto ipc = std::make_shared<FakeInterProcessBase>();
  ksinterprocessbase::SetCurrentIpc(ipc);
  settings->SetPropertyValueInternal(L"Plain", int32_t{6}, false, PropertyChangedBy::User);
  const auto sent = ipc->SentCommands();
  ASSERT_EQ(sent.size(), 1u);
  const ksbcommand::BCommand& command = sent[0].command;
  EXPECT_EQ(ksbcommand::GetParamAny(command, 2, 5).value_or(PropertyValue()), ksbcommand::GetParamAny(command, 4, 6).value_or(PropertyValue()));
}

TEST_F(UserSettingsTest, MachineWriterProcessStoresServiceMachinePropertiesInMachineFile) {
  auto ipc = std::make_shared<PeerAwareIpc>(0, ksshared::kProcessTypeMachineWriter);
  ksinterprocessbase::SetCurrentIpc(ipc);
  WriteInt(kssettings::kStorageMachineSettings, L"Other", 1);
  auto settings = Make();
  settings->RegisterProperty(L"Shared", int32_t{0}, 0x200000000 | 0x1 | 0x8);
  settings->LoadPersistedValues(false);

  settings->SetPropertyValueInternal(L"Shared", int32_t{12}, false, PropertyChangedBy::User);
  EXPECT_EQ(settings->GetInt(L"Shared"), 12);
  EXPECT_EQ(ReadInt(kssettings::kStorageMachineSettings, L"Shared"), std::optional<int32_t>(12));
  EXPECT_EQ(ipc->SentCount(), 1u);
}

// Two processes that both hold user settings would bounce a change back and
// forth for ever if an applied change were offered again.
TEST_F(UserSettingsTest, ChangeAppliedFromAnotherProcessIsNotOfferedBack) {
  auto ipc = std::make_shared<FakeInterProcessBase>();
  ksinterprocessbase::SetCurrentIpc(ipc);
  auto settings = Make();
  settings->RegisterProperty(L"Plain", L"old", kUserString);

  settings->ApplyPropertyChange(L"Plain", PropertyValue(L"old"), PropertyValue(L"new"));

  EXPECT_EQ(settings->GetString(L"Plain"), L"new");
  EXPECT_EQ(ipc->SentCount(), 0u);
}

TEST_F(UserSettingsTest, CreatedObjectKeepsClientIdAndVersionCaches) {
  auto settings = ksvornick::CreateUserSettingsVornick(kVersion, kssettings::SettingsEdition::Default, Options(false));
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->GetVersionText(), kVersion);
  EXPECT_TRUE(settings->IsPropertyRegistered(ksusersettings::kClientTabs));
  struct Case {
    int64_t stored;
    int64_t expected;
  };
  for (const Case c : {Case{42, 42}, Case{-5, 0}}) {
    settings->SetPropertyValueInternal(ksvornick::kClientIdKey, c.stored, false, PropertyChangedBy::User);
    EXPECT_EQ(settings->GetClientId(), c.expected);
  }
}

TEST_F(UserSettingsTest, OwnAnswerToOfferedPropertyIsAlwaysNo) {
  ksstd::testing::CapturingLog log;
  auto settings = Make();
  settings->RegisterProperty(L"Plain", int32_t{1}, kUserInt);
  EXPECT_FALSE(settings->ValidateAndApplyInterProcessProperty(L"Plain", int32_t{2}));
  EXPECT_EQ(settings->GetInt(L"Plain"), 1);
  EXPECT_TRUE(log.Contains(L"[Vornick] ValidateAndApplyInterProcessProperty: No IPC used for property settings",
                           kslogging::Info));
}

}  // namespace
