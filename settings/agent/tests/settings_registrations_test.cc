#include "settings/agent/settings_registrations.h"

#include "settings/agent/client_settings_keys.h"
#include "settings/agent/testing/registration_check.h"
#include "settings/clientbase/access_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace ksvornick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SettingsRegistrationsTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearSettingsRegistrations(); }
  void TearDown() override { ClearSettingsRegistrations(); }

  RegistrationContext Context() { return RegistrationContext{recorder, recorder}; }

  testing::RecordingRegistration recorder;
};

// Each built-in registration covers its group's keys, and stands back as
// soon as the owning subsystem takes the point over.
TEST_F(SettingsRegistrationsTest, BuiltInRegistrationRunsOnlyWhileThePointIsEmpty) {
  struct Case {
    RegistrationPoint point;
    const wchar_t* key;
  };
  const Case cases[] = {
      {RegistrationPoint::KeepAlive, kClientIdKey},
      {RegistrationPoint::KeepAlive, kClientIcKey},
      {RegistrationPoint::Logging, kLogLevelKey},
      {RegistrationPoint::Version, kPreviousVersionKey},
      {RegistrationPoint::ServerAccessControl, ksclientbase::accesscontrolkeys::kType},
      {RegistrationPoint::ConnectionMode, ksclientsettings::kuseUDP},
      {RegistrationPoint::Client, ksclientsettings::kMsgBoxDefaultTimeout},
      {RegistrationPoint::CustomConfiguration, ksclientsettings::kCustomConfigurationUrl},
      {RegistrationPoint::RemoteControl, ksclientsettings::kTile_Size2},
      {RegistrationPoint::Hook, ksclientsettings::kEnableHooks},
      {RegistrationPoint::Password, ksclientsettings::kOptionsPasswordHash},
      {RegistrationPoint::ServiceInstallation, ksclientsettings::kService_Installation_Status},
      {RegistrationPoint::SessionRecording, ksclientsettings::kAutoRecord_IncomingRemoteControl_Enabled},
      {RegistrationPoint::ServerEnvironment, L"UseTestMasterKeys"},
      {RegistrationPoint::Update, ksclientsettings::kUpdateVersion},
      {RegistrationPoint::WakeOnLan, ksclientsettings::kWol_Mode},
      {RegistrationPoint::Proxy, L"ProxyPasswordAES"},
      {RegistrationPoint::MachineId, L"MIDVersion"},
      {RegistrationPoint::Language, L"LastSelectedLanguage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RegistrationPointName(c.point));
    ClearSettingsRegistrations();
    testing::RecordingRegistration builtIn;
    EXPECT_TRUE(UsesBuiltInRegistration(c.point));
    RunSettingsRegistrations(c.point, RegistrationContext{builtIn, builtIn});
    EXPECT_NE(builtIn.Find(c.key), nullptr);
    EXPECT_THAT(builtIn.DuplicateKeys(), IsEmpty());

    AddSettingsRegistration(c.point, "owner", [](const RegistrationContext& context) {
      context.properties.RegisterProperty(L"OwnerKey", kssettings::PropertyValue(true), 1);
    });
    testing::RecordingRegistration owned;
    EXPECT_FALSE(UsesBuiltInRegistration(c.point));
    RunSettingsRegistrations(c.point, RegistrationContext{owned, owned});
    EXPECT_THAT(owned.Keys(), ElementsAre(L"OwnerKey"));
  }
}

TEST_F(SettingsRegistrationsTest, FunctionsRunInOrderAddedAndANameIsReplacedInPlace) {
  auto registering = [](const wchar_t* key) {
    return [key](const RegistrationContext& context) {
      context.properties.RegisterProperty(key, kssettings::PropertyValue(int32_t{0}), 1);
    };
  };
  AddSettingsRegistration(RegistrationPoint::Proxy, "first", registering(L"A"));
  AddSettingsRegistration(RegistrationPoint::Proxy, "second", registering(L"B"));
  AddSettingsRegistration(RegistrationPoint::Proxy, "first", registering(L"C"));
  AddSettingsRegistration(RegistrationPoint::Http, "other", registering(L"D"));

  EXPECT_THAT(GetSettingsRegistrationNames(RegistrationPoint::Proxy), ElementsAre("first", "second"));
  RunSettingsRegistrations(RegistrationPoint::Proxy, Context());
  EXPECT_THAT(recorder.Keys(), ElementsAre(L"C", L"B"));

  EXPECT_TRUE(RemoveSettingsRegistration(RegistrationPoint::Proxy, "first"));
  EXPECT_FALSE(RemoveSettingsRegistration(RegistrationPoint::Proxy, "first"));
  EXPECT_FALSE(RemoveSettingsRegistration(RegistrationPoint::Hook, "first"));
  EXPECT_THAT(GetSettingsRegistrationNames(RegistrationPoint::Proxy), ElementsAre("second"));
  // A point without functions and without a built-in registration does nothing.
  testing::RecordingRegistration untouched;
  RunSettingsRegistrations(RegistrationPoint::Presentation, RegistrationContext{untouched, untouched});
  EXPECT_THAT(untouched.Keys(), IsEmpty());
}

TEST_F(SettingsRegistrationsTest, EmptyFunctionIsRefused) {
  EXPECT_THROW(AddSettingsRegistration(RegistrationPoint::Proxy, "none", RegistrationFunction()),
               std::invalid_argument);
  EXPECT_THAT(GetSettingsRegistrationNames(RegistrationPoint::Proxy), IsEmpty());
}

TEST_F(SettingsRegistrationsTest, ExceptionOfAFunctionPropagates) {
  AddSettingsRegistration(RegistrationPoint::Client, "throws",
                          [](const RegistrationContext&) { throw std::runtime_error("broken"); });
  EXPECT_THROW(RunSettingsRegistrations(RegistrationPoint::Client, Context()), std::runtime_error);
}

TEST_F(SettingsRegistrationsTest, ContextReachesTheFunctions) {
  std::wstring seenVersion;
  AddSettingsRegistration(RegistrationPoint::Update, "update",
                          [&seenVersion](const RegistrationContext& context) {
                            seenVersion = context.versionText;
                          });
  RegistrationContext context{recorder, recorder, 1, L"15.2.7", false};
  RunSettingsRegistrations(RegistrationPoint::Update, context);
  EXPECT_EQ(seenVersion, L"15.2.7");

  // The built-in keep-alive registration marks the client ID differently for
  // the application types that announce themselves.
  struct Case {
    bool applicationType;
    kssettings::PropertyFlags flags;
  };
  for (const Case& c : {Case{false, 0x40440000001}, Case{true, 0x40440000061}}) {
    testing::RecordingRegistration keepAlive;
    RunSettingsRegistrations(RegistrationPoint::KeepAlive,
                             RegistrationContext{keepAlive, keepAlive, 1, L"", c.applicationType});
    ASSERT_NE(keepAlive.Find(kClientIdKey), nullptr);
    EXPECT_EQ(keepAlive.Find(kClientIdKey)->flags, c.flags);
  }
}

TEST(RegistrationCheckTest, ReportsEveryRepeatedKeyOnce) {
  testing::RecordingRegistration recorder;
  recorder.RegisterProperty(L"A", kssettings::PropertyValue(int32_t{1}), 1);
  recorder.RegisterProperty(L"B", kssettings::PropertyValue(int32_t{1}), 1);
  recorder.RegisterProperty(L"A", kssettings::PropertyValue(int32_t{2}), 1);
  recorder.RegisterProperty(L"A", kssettings::PropertyValue(int32_t{3}), 1);
  recorder.SetVerifyFunctionForProperty(L"B", nullptr);
  recorder.SetVerifyFunctionForProperty(L"B", nullptr);
  recorder.SetVerifyOnLoadFunctionForProperty(L"C", nullptr);
  EXPECT_THAT(recorder.DuplicateKeys(), ElementsAre(L"A", L"B"));
}

}  // namespace
}  // namespace ksvornick
