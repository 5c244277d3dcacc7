#include "settings/policy/settings_ipc_reception.h"

#include "base/testing/capturing_log.h"
#include "base/uuid_text.h"
#include "settings/core/settings_converter.h"
#include "settings/core/settings_object.h"
#include "settings/policy/settings_ipc_container.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kshelper::reception_test {
namespace {

using ksbcommand::BCommand;
using kssettings::PropertyFlags;
using kssettings::PropertyValue;
namespace flags = kssettings::flags;

constexpr PropertyFlags kMachine = flags::kMachineSettings;
constexpr PropertyFlags kRemoteInt = kMachine | flags::kKindInt | kPropertyRemoteable;
constexpr PropertyFlags kRemoteText = kMachine | flags::kKindString | kPropertyRemoteable;
constexpr PropertyFlags kLocalInt = kMachine | flags::kKindInt;
// As the proxy password is registered: a string kept encrypted.
constexpr PropertyFlags kSecretText = kMachine | flags::kKindString | flags::kEncryptedLegacy | kPropertyRemoteable;

const boost::uuids::uuid kPolicy = ksstd::ParseUuidString("11111111-2222-4333-8444-555555555555");
const boost::uuids::uuid kOtherPolicy = ksstd::ParseUuidString("66666666-7777-4888-8999-aaaaaaaaaaaa");
const boost::uuids::uuid kVersion = ksstd::ParseUuidString("ABCDEF01-2345-4678-89AB-CDEF01234567");

const wchar_t kPassword[] = L"pr0xy-S3cret!";

// Policy names map one to one onto local keys; "Both" becomes two
// properties, one marked enforced and one not, whatever the entry's flag.
class PolicyConverter : public kssettings::SettingsConverterBase {
 public:
  PolicyConverter() {
    AddConversion("RemoteInt", L"Remote_Int");
    AddConversion("RemoteText", L"Remote_Text");
    AddConversion("LocalInt", L"Local_Int");
    AddConversion("ProxyPassword", L"ProxyPasswordAES");
  }
  kssettings::ConversionResult Convert(const std::wstring& remoteName, const PropertyValue& value,
                                       bool enforced) override {
    if (remoteName == L"Both") {
      return {{L"Remote_Int", value, true}, {L"Remote_Text", std::wstring(L"from both"), false}};
    }
    return SettingsConverterBase::Convert(remoteName, value, enforced);
  }
};

struct Entry {
  std::wstring key;
  PropertyValue value;
  uint8_t flag;
};

std::shared_ptr<BCommand> ContainerCommand(uint8_t type, const SettingsIPCContainer& container) {
  auto command = std::make_shared<BCommand>(type, kSettingsIPCCommandClass);
  command->SetParamByteArray(1, SettingsIPCContainerSerialize(container));
  return command;
}

SettingsIPCContainer Policy(const boost::uuids::uuid& uuid, const std::vector<Entry>& entries,
                            std::optional<boost::uuids::uuid> version = std::nullopt) {
  SettingsIPCContainer container(uuid, 10, "Company policy", version);
  for (const Entry& e : entries) {
    container.SetEntry(e.key, e.value, e.flag);
  }
  return container;
}

std::shared_ptr<BCommand> Remove(const boost::uuids::uuid& uuid) {
  auto command = std::make_shared<BCommand>(kSettingsIPCRemovePolicy, kSettingsIPCCommandClass);
  command->SetParamUUID(1, uuid);
  return command;
}

class SettingsIPCReceptionTest : public ::testing::Test {
 protected:
  SettingsIPCReceptionTest() {
    settings_->RegisterProperty(L"Remote_Int", int32_t{0}, kRemoteInt);
    settings_->RegisterProperty(L"Remote_Text", std::wstring(), kRemoteText);
    settings_->RegisterProperty(L"Local_Int", int32_t{0}, kLocalInt);
    settings_->RegisterProperty(L"ProxyPasswordAES", std::wstring(), kSecretText);
  }

  bool Handle(const std::shared_ptr<BCommand>& command) { return reception_.HandleIpcCommand(command); }

  ksstd::testing::CapturingLog log_;
  std::shared_ptr<kssettings::Settings> settings_ = std::make_shared<kssettings::Settings>(
      L"machine", kssettings::kMachineSettingsKind,
      std::vector<kssettings::ISettingsConverterPtr>{std::make_shared<PolicyConverter>()}, false,
      kssettings::SettingsEdition::Default, nullptr);
  SettingsIPCReception reception_{settings_};
};

TEST_F(SettingsIPCReceptionTest, AddSortsPropertiesIntoEnforcedAndDefaultsDomains) {
  ASSERT_TRUE(Handle(ContainerCommand(kSettingsIPCAddPolicy, Policy(kPolicy, {{L"RemoteInt", int32_t{7}, 1},
                                                                             {L"RemoteText", L"policy text", 0},
                                                                             {L"LocalInt", int32_t{5}, 1},
                                                                             {L"Unknown", int32_t{1}, 1}}))));
  EXPECT_TRUE(settings_->IsPropertyEnforced(L"Remote_Int"));
  EXPECT_EQ(settings_->GetInt(L"Remote_Int"), 7);
  EXPECT_FALSE(settings_->IsPropertyEnforced(L"Remote_Text"));
  EXPECT_EQ(settings_->GetDefaultValue(L"Remote_Text"), PropertyValue(L"policy text"));
  EXPECT_EQ(settings_->GetCustomDomainName(), "Company policy");

  // A property not registered as remoteable stays out; the rest still went in.
  EXPECT_EQ(settings_->GetInt(L"Local_Int"), 0);
  EXPECT_FALSE(settings_->IsPropertyEnforced(L"Local_Int"));
  EXPECT_TRUE(log_.Contains(L"SettingsIPCReception: Tried to add the property 'Local_Int' to a domain that is not "
                            L"marked as remoteable ",
                            kslogging::Error));
  EXPECT_TRUE(log_.Contains(L"SettingsIPCReception::GenerateDomainsWithPolicyData: UUID= "
                            L"11111111-2222-4333-8444-555555555555, Version ID= NULL",
                            kslogging::Verbose));
  EXPECT_TRUE(log_.Contains(L"SettingsIPCReception receive a ADD policy command : MachineSettings 'machine'",
                            kslogging::Info));
}

TEST_F(SettingsIPCReceptionTest, TheConverterNotTheFlagDecidesTheDomainOfEachProperty) {
  ASSERT_TRUE(Handle(ContainerCommand(kSettingsIPCAddPolicy, Policy(kPolicy, {{L"Both", int32_t{3}, 0}}))));
  EXPECT_TRUE(settings_->IsPropertyEnforced(L"Remote_Int"));
  EXPECT_EQ(settings_->GetInt(L"Remote_Int"), 3);
  EXPECT_FALSE(settings_->IsPropertyEnforced(L"Remote_Text"));
  EXPECT_EQ(settings_->GetString(L"Remote_Text"), L"from both");
}

TEST_F(SettingsIPCReceptionTest, UpdateReplacesThePolicysDomainsAndLeavesOtherPolicies) {
  ASSERT_TRUE(Handle(ContainerCommand(kSettingsIPCAddPolicy,
                                      Policy(kPolicy, {{L"RemoteInt", int32_t{7}, 1}, {L"RemoteText", L"v1", 0}}))));
  ASSERT_TRUE(Handle(ContainerCommand(kSettingsIPCAddPolicy, Policy(kOtherPolicy, {{L"LocalInt", int32_t{1}, 0}}))));
  SettingsIPCContainer other(kOtherPolicy, 1, "Other");
  other.SetEntry(L"RemoteText", std::wstring(L"other"), 0);
  ASSERT_TRUE(Handle(ContainerCommand(kSettingsIPCAddPolicy, other)));

  ASSERT_TRUE(Handle(ContainerCommand(kSettingsIPCUpdatePolicy,
                                      Policy(kPolicy, {{L"RemoteInt", int32_t{9}, 1}}, kVersion))));
  EXPECT_EQ(settings_->GetInt(L"Remote_Int"), 9);
  EXPECT_TRUE(settings_->IsPropertyEnforced(L"Remote_Int"));
  // v1's default is gone with its domain; the other policy's shows again.
  EXPECT_EQ(settings_->GetString(L"Remote_Text"), L"other");
  EXPECT_TRUE(log_.Contains(L"Version ID= abcdef01-2345-4678-89ab-cdef01234567", kslogging::Verbose));
  EXPECT_TRUE(log_.Contains(L"SettingsIPCReception receive a UPDATE policy command : ", kslogging::Info));
}

TEST_F(SettingsIPCReceptionTest, RemoveTakesOnlyThatPolicysDomains) {
  ASSERT_TRUE(Handle(ContainerCommand(kSettingsIPCAddPolicy,
                                      Policy(kPolicy, {{L"RemoteInt", int32_t{7}, 1}, {L"RemoteText", L"text", 0}}))));
  ASSERT_TRUE(Handle(Remove(kOtherPolicy)));
  EXPECT_EQ(settings_->GetInt(L"Remote_Int"), 7);

  ASSERT_TRUE(Handle(Remove(kPolicy)));
  EXPECT_FALSE(settings_->IsPropertyEnforced(L"Remote_Int"));
  EXPECT_EQ(settings_->GetInt(L"Remote_Int"), 0);
  EXPECT_EQ(settings_->GetString(L"Remote_Text"), L"");
  EXPECT_FALSE(settings_->HasEnforcedDomains());
  EXPECT_TRUE(log_.Contains(L"SettingsIPCReception receive a REMOVE policy command : ", kslogging::Info));
}

TEST_F(SettingsIPCReceptionTest, SynchroniseWritesOnlyValuesThatDiffer) {
  settings_->SetPropertyValueInternal(L"Remote_Text", std::wstring(L"same"), false,
                                      kssettings::PropertyChangedBy::User);
  int textChanges = 0;
  auto connection = settings_->RegisterObserverForProperty(
      L"Remote_Text", [&textChanges](const std::wstring&, const PropertyValue&) { ++textChanges; },
      kssettings::PropertyTrigger::OnChange);

  SettingsIPCContainer values(kPolicy, 0, "");
  values.SetEntry(L"Remote_Text", std::wstring(L"same"), 1);
  // Plain values: neither the converter nor the remoteable bit is asked.
  values.SetEntry(L"Local_Int", int32_t{4}, 0);
  ASSERT_TRUE(Handle(ContainerCommand(kSettingsIPCSynchronise, values)));

  EXPECT_EQ(settings_->GetInt(L"Local_Int"), 4);
  EXPECT_FALSE(settings_->IsPropertyEnforced(L"Local_Int"));
  EXPECT_EQ(textChanges, 0);
  EXPECT_FALSE(settings_->HasEnforcedDomains());
  EXPECT_TRUE(log_.Contains(L"SettingsIPCReception receive a SYNCHRONISE Settings command : ", kslogging::Info));
}

TEST_F(SettingsIPCReceptionTest, CommandsOfOtherClassesOrTypesAreNotHandled) {
  const SettingsIPCContainer policy = Policy(kPolicy, {{L"RemoteInt", int32_t{7}, 1}});
  auto otherClass = ContainerCommand(kSettingsIPCAddPolicy, policy);
  otherClass->SetCommandClass(2);

  EXPECT_FALSE(Handle(nullptr));
  EXPECT_FALSE(Handle(otherClass));
  EXPECT_FALSE(Handle(ContainerCommand(85, policy)));
  EXPECT_FALSE(settings_->HasEnforcedDomains());

  SettingsIPCReception orphan{std::weak_ptr<kssettings::Settings>()};
  EXPECT_FALSE(orphan.HandleIpcCommand(ContainerCommand(kSettingsIPCAddPolicy, policy)));
}

// Each case is a command whose content is refused. A policy is in place
// first; afterwards it must be exactly as before, and so must the registered
// defaults, which live in a domain with the nil UUID.
TEST_F(SettingsIPCReceptionTest, MalformedCommandsAreRefusedWithALogLineAndChangeNothing) {
  ASSERT_TRUE(Handle(ContainerCommand(kSettingsIPCAddPolicy,
                                      Policy(kPolicy, {{L"RemoteInt", int32_t{7}, 1}, {L"RemoteText", L"text", 0}}))));
  const auto withPayload = [](uint8_t type, std::string_view payload) {
    auto command = std::make_shared<BCommand>(type, kSettingsIPCCommandClass);
    command->SetParamBuffer(1, payload);
    return command;
  };
  const SettingsIPCContainer nilPolicy = Policy(boost::uuids::uuid{}, {{L"RemoteText", L"nil", 0}});

  const struct {
    const char* name;
    std::shared_ptr<BCommand> command;
  } cases[] = {
      {"ADD without container", std::make_shared<BCommand>(kSettingsIPCAddPolicy, kSettingsIPCCommandClass)},
      {"UPDATE with bytes that are no container", withPayload(kSettingsIPCUpdatePolicy, "\x01\x09\x01")},
      {"SYNCHRONISE without container", std::make_shared<BCommand>(kSettingsIPCSynchronise, kSettingsIPCCommandClass)},
      {"SYNCHRONISE with a cut-short container", withPayload(kSettingsIPCSynchronise, "\x01\x01\x01\x10\x00")},
      {"REMOVE without UUID", std::make_shared<BCommand>(kSettingsIPCRemovePolicy, kSettingsIPCCommandClass)},
      {"REMOVE with 15 bytes", withPayload(kSettingsIPCRemovePolicy, std::string(15, '\x11'))},
      {"ADD of the nil UUID", ContainerCommand(kSettingsIPCAddPolicy, nilPolicy)},
      {"UPDATE of the nil UUID", ContainerCommand(kSettingsIPCUpdatePolicy, nilPolicy)},
      {"REMOVE of the nil UUID", Remove(boost::uuids::uuid{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    EXPECT_TRUE(Handle(c.command));
    EXPECT_TRUE(log_.Contains(L"command refused", kslogging::Error));
    EXPECT_FALSE(log_.Contains(L"SettingsIPCReception receive a"));
    EXPECT_EQ(settings_->GetInt(L"Remote_Int"), 7);
    EXPECT_TRUE(settings_->IsPropertyEnforced(L"Remote_Int"));
    EXPECT_EQ(settings_->GetString(L"Remote_Text"), L"text");
    EXPECT_EQ(settings_->GetDefaultValue(L"Local_Int"), PropertyValue(int32_t{0}));
    EXPECT_EQ(settings_->GetDefaultValue(L"ProxyPasswordAES"), PropertyValue(std::wstring()));
  }
}

// The command log lines show the whole settings object; a password set by a
// policy or a synchronisation must not reach the log at any level.
TEST_F(SettingsIPCReceptionTest, APasswordValueNeverReachesTheLog) {
  ASSERT_TRUE(Handle(ContainerCommand(kSettingsIPCSynchronise,
                                      Policy(kPolicy, {{L"ProxyPasswordAES", kPassword, 0}}))));
  ASSERT_EQ(settings_->GetString(L"ProxyPasswordAES"), kPassword);
  ASSERT_TRUE(Handle(ContainerCommand(kSettingsIPCAddPolicy, Policy(kPolicy, {{L"ProxyPassword", kPassword, 1},
                                                                             {L"RemoteText", L"visible", 0}}))));
  ASSERT_TRUE(settings_->IsPropertyEnforced(L"ProxyPasswordAES"));

  const std::vector<ksstd::testing::CapturedLine> lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.message.find(kPassword), std::wstring::npos) << "logged: " << ::testing::PrintToString(line.message);
  }
  EXPECT_TRUE(log_.Contains(L"ProxyPasswordAES: <hidden> (enforced)", kslogging::Info));
  // The other values are still shown.
  EXPECT_TRUE(log_.Contains(L"Remote_Text: visible", kslogging::Info));
}

}  // namespace
}  // namespace kshelper::reception_test
