#include "agent/framework/access/connection_check.h"

#include "agent/framework/access/testing/access_settings.h"
#include "agent/framework/out_of_session_module_manager.h"
#include "agent/framework/testing/fake_out_of_session_module.h"
#include "base/testing/capturing_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ksvornick {
namespace {

using ksclientauthentication::IncomingConnectionCheckResult;
using ksclientauthentication::IncomingConnectionDetails;
using ksclientauthentication::ModuleList;
using ksclientbase::RCAccessControl;
namespace keys = ksclientbase::accesscontrolkeys;

class FakeModuleRegistry final : public ksclientauthentication::IModuleRegistry {
 public:
  explicit FakeModuleRegistry(ModuleList supported) : m_Supported(std::move(supported)) {}
  ModuleList GetSupportedModules() const override { return m_Supported; }
  bool AreModulesSupported(const ModuleList& required, const ModuleList& supported) const override {
    for (const auto module : required) {
      if (std::find(supported.begin(), supported.end(), module) == supported.end()) {
        return false;
      }
    }
    return true;
  }

 private:
  ModuleList m_Supported;
};

const IncomingConnectionCheckResult kAdmitted = IncomingConnectionCheckResult::Admit();
const IncomingConnectionCheckResult kModeDenied =
    IncomingConnectionCheckResult::Deny(0, L"Connection mode not supported!", 9, 8);
const IncomingConnectionCheckResult kModulesDenied =
    IncomingConnectionCheckResult::Deny(10, L"Required modules not supported", 7, 8);
const IncomingConnectionCheckResult kLimitDenied = IncomingConnectionCheckResult::Deny(
    18,
    L"You are trying to establish a Kestrune IoT session but the configured limit of concurrent sessions to this "
    L"device is reached.",
    1, 3);

TEST(ConnectionCheckTest, RulesApplyInOrder) {
  const auto registry = std::make_shared<FakeModuleRegistry>(ModuleList{1, 2});
  struct Case {
    const char* name;
    std::int32_t mode;
    bool withRegistry;
    std::uint64_t flags;
    ModuleList required;
    std::int32_t limit;
    std::int32_t sessionCount;
    IncomingConnectionCheckResult expected;
  };
  const std::vector<Case> cases = {
      {"no limit, many sessions", 10, false, 0, {}, -1, 1000, kAdmitted},
      {"limit 0 refuses the first", 10, false, 0, {}, 0, 1, kLimitDenied},
      {"limit 1, first connection", 10, false, 0, {}, 1, 1, kAdmitted},
      {"limit 1, one session or authentication already", 10, false, 0, {}, 1, 2, kLimitDenied},
      {"limit 2, second connection", 10, false, 0, {}, 2, 2, kAdmitted},
      {"mode 9 before every other rule", 9, true, 0x20, {3}, 0, 5, kModeDenied},
      {"unsupported required module", 10, true, 0x20, {1, 3}, -1, 1, kModulesDenied},
      {"supported required modules", 10, true, 0x20, {1, 2}, 0, 1, kLimitDenied},
      {"flag 0x20 missing", 10, true, 0x1f, {3}, -1, 1, kAdmitted},
      {"no required modules", 10, true, 0x20, {}, -1, 1, kAdmitted},
      {"no registry", 10, false, 0x20, {3}, -1, 1, kAdmitted},
  };
  ksstd::testing::CapturingLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = testing::MakeAccessSettings();
    testing::SetInt(*settings, kConcurrentRSSessionLimitKey, c.limit);
    ConnectionCheckFactory factory(settings, c.sessionCount);
    IncomingConnectionDetails details;
    details.connectionMode = c.mode;
    details.moduleRegistry = c.withRegistry ? registry : nullptr;
    details.connectionFlags = c.flags;
    details.requiredModules = c.required;
    EXPECT_EQ(factory.Create()->CheckConnection(details), c.expected);
  }
  EXPECT_TRUE(log.Contains(L"Incoming connection denied (RemoteSupport), connection mode not supported!",
                           kslogging::Info));
  EXPECT_TRUE(log.Contains(L"Incoming connection denied (RemoteSupport), required modules not supported",
                           kslogging::Info));
}

TEST(ConnectionCheckTest, LimitFollowsTheSettingWhileTheCheckLives) {
  const auto settings = testing::MakeAccessSettings();
  testing::SetInt(*settings, kConcurrentRSSessionLimitKey, 1);
  ConnectionCheckFactory factory(settings, 2);
  IncomingConnectionDetails details;
  details.connectionMode = 10;
  const auto check = factory.Create();
  EXPECT_EQ(check->CheckConnection(details), kLimitDenied);
  testing::SetInt(*settings, kConcurrentRSSessionLimitKey, 3);
  EXPECT_EQ(check->CheckConnection(details), kAdmitted);
  EXPECT_EQ(factory.Create()->CheckConnection(details), kAdmitted);
}

TEST(ConnectionCheckTest, WithoutSettingsNoLimitApplies) {
  auto settings = testing::MakeAccessSettings();
  testing::SetInt(*settings, kConcurrentRSSessionLimitKey, 0);
  ConnectionCheckFactory factory(settings, 5);
  const auto limiter = SessionLimiter::Create(settings);
  ASSERT_TRUE(limiter);
  settings.reset();
  EXPECT_FALSE(SessionLimiter::Create(std::weak_ptr<kssettings::ISettings>()));
  IncomingConnectionDetails details;
  details.connectionMode = 10;
  EXPECT_EQ(factory.Create()->CheckConnection(details), kAdmitted);
  // A limiter made earlier keeps its last limit.
  EXPECT_TRUE(limiter->IsLimitExceeded(1));
}

// Records which module types are asked for; holds the application channel
// module or not.
class FakeModuleManager final : public IOutOfSessionModuleManager {
 public:
  void SetModuleConfiguration(OutOfSessionModuleFactories&&) override {}
  bool AddFactory(OutOfSessionModuleType, const OutOfSessionModuleFactoryFunction&) override { return false; }
  OutOfSessionModuleStates StartModules(const std::vector<OutOfSessionModuleType>&) override { return {}; }
  void ShutdownModules() override {}
  std::int64_t GetShutdownGraceSeconds() override { return 0; }
  OutOfSessionModuleStates GetModuleStates() override { return {}; }
  std::shared_ptr<IOutOfSessionModuleConsumer> GetModule(OutOfSessionModuleType type) override {
    if (type == OutOfSessionModuleType::RemoteScreenAppCommunication && withAppChannel) {
      return std::make_shared<testing::FakeModuleConsumer>(type);
    }
    return nullptr;
  }
  bool withAppChannel = false;
};

RCAccessControl CustomRecord(RCAccessControl::Access viewDesktop) {
  RCAccessControl record(RCAccessControl::Custom);
  record.SetAllowPartnerViewDesktop(viewDesktop);
  return record;
}

TEST(ConfirmationImpossibleCheckerTest, ConfirmationNeedsTheApplicationChannel) {
  struct Case {
    const char* name;
    RCAccessControl record;
    std::int32_t settingsType;
    std::int32_t settingsViewDesktop;
    bool impossibleWithoutChannel;
  };
  const std::vector<Case> cases = {
      {"confirm all", RCAccessControl(RCAccessControl::ConfirmAll), 0, 0, true},
      {"full access", RCAccessControl(RCAccessControl::FullAccess), 1, 1, false},
      {"custom, view after confirmation", CustomRecord(RCAccessControl::AfterConfirmation), 0, 0, true},
      {"custom, view allowed", CustomRecord(RCAccessControl::Allowed), 1, 1, false},
      {"undefined, settings confirm all", RCAccessControl(RCAccessControl::Undefined), 1, 0, true},
      {"undefined, settings custom with view confirmation", RCAccessControl(RCAccessControl::Undefined), 3, 1, true},
      {"undefined, settings custom without", RCAccessControl(RCAccessControl::Undefined), 3, 0, false},
      {"undefined, settings full access", RCAccessControl(RCAccessControl::Undefined), 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = testing::MakeAccessSettings();
    testing::SetInt(*settings, keys::kType, c.settingsType);
    testing::SetInt(*settings, keys::kAllowPartnerViewDesktop, c.settingsViewDesktop);
    const auto manager = std::make_shared<FakeModuleManager>();
    ConfirmationImpossibleChecker checker(settings, manager);
    EXPECT_EQ(checker.IsConfirmationImpossible(false, c.record), c.impossibleWithoutChannel);
    manager->withAppChannel = true;
    EXPECT_FALSE(checker.IsConfirmationImpossible(true, c.record));
  }
}

TEST(ConfirmationImpossibleCheckerTest, ImpossibleWhenADependencyIsGone) {
  auto settings = testing::MakeAccessSettings();
  auto manager = std::make_shared<FakeModuleManager>();
  manager->withAppChannel = true;
  const RCAccessControl fullAccess(RCAccessControl::FullAccess);
  ConfirmationImpossibleChecker withoutManager(settings, std::weak_ptr<IOutOfSessionModuleManager>());
  EXPECT_TRUE(withoutManager.IsConfirmationImpossible(false, fullAccess));
  ConfirmationImpossibleChecker checker(settings, manager);
  settings.reset();
  EXPECT_TRUE(checker.IsConfirmationImpossible(false, fullAccess));
}

}  // namespace
}  // namespace ksvornick
