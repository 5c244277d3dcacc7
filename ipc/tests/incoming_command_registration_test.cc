#include "ipc/incoming_command_registration.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ksinterprocessbase {
namespace {

using kssecurenetwork::SecureNetworkData;

constexpr uint8_t kClass = 25;
constexpr int32_t kSender = 27;

class FakeSettings : public IOnlineStateSettings {
 public:
  bool GetBool(const std::string& key) const override {
    std::lock_guard lock(m_Mutex);
    return m_Bools.count(key) != 0 && m_Bools.at(key);
  }
  int64_t GetInt64(const std::string& key) const override {
    std::lock_guard lock(m_Mutex);
    return m_Ints.count(key) != 0 ? m_Ints.at(key) : 0;
  }
  ksstd::SignalConnection SubscribeToChanges(const std::string& key, std::function<void()> changed) override {
    std::lock_guard lock(m_Mutex);
    return m_Signals[key].Connect(std::move(changed));
  }

  void SetBool(const std::string& key, bool value) {
    {
      std::lock_guard lock(m_Mutex);
      m_Bools[key] = value;
    }
    Notify(key);
  }
  void SetInt(const std::string& key, int64_t value) {
    {
      std::lock_guard lock(m_Mutex);
      m_Ints[key] = value;
    }
    Notify(key);
  }

 private:
  void Notify(const std::string& key) { m_Signals[key](); }

  mutable std::mutex m_Mutex;
  std::map<std::string, bool> m_Bools;
  std::map<std::string, int64_t> m_Ints;
  std::map<std::string, ksstd::DirectSignal<std::function<void()>>> m_Signals;
};

// A registrar whose registrations succeed or fail on demand and whose
// handles report when they are dropped.
class FakeRegistrar : public ISecureNetworkIPC {
 public:
  void SendBCommandToPalliskID(const kspalliskid::PalliskID&, const ksbcommand::BCommand&, SendCallback) override {}
  void SendToPalliskIDWithContext(const kspalliskid::PalliskID&, kssecurenetwork::Commands::PayloadType,
                                  const ksstd::ByteArrayTuple&, SendCallback, const kssecurenetwork::Context&) override {}
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterCommandClassCallback(uint8_t, DataCallback) override {
    return nullptr;
  }
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterSenderCallback(const kspalliskid::PalliskID&,
                                                                                DataCallback) override {
    return nullptr;
  }
  std::shared_ptr<NetworkCallbackHandleBase> RegisterBCommandCallback(uint8_t commandClass,
                                                                      DataCallback callback) override {
    std::lock_guard lock(m_Mutex);
    ++attempts;
    if (!succeed) {
      return nullptr;
    }
    registeredClass = commandClass;
    this->callback = std::move(callback);
    ++live;
    struct Handle : NetworkCallbackHandleBase {
      explicit Handle(FakeRegistrar* owner) : NetworkCallbackHandleBase({}), owner(owner) {}
      ~Handle() override {
        std::lock_guard lock(owner->m_Mutex);
        --owner->live;
      }
      FakeRegistrar* owner;
    };
    return std::make_shared<Handle>(this);
  }

  void Deliver(uint64_t sender, uint8_t commandClass) {
    SecureNetworkData data;
    data.sender = kspalliskid::PalliskID(sender);
    data.command = ksbcommand::BCommand(3, commandClass);
    DataCallback target;
    {
      std::lock_guard lock(m_Mutex);
      target = callback;
    }
    target(std::move(data));
  }

  std::mutex m_Mutex;
  bool succeed = true;
  int attempts = 0;
  int live = 0;
  uint8_t registeredClass = 0;
  DataCallback callback;
};

class IncomingCommandRegistrationTest : public ::testing::Test {
 protected:
  std::shared_ptr<IncomingCommandRegistration> Make(uint8_t commandClass = kClass) {
    return IncomingCommandRegistration::Create(commandClass, kSender, m_Incoming, m_Critical, m_Settings, m_Registrar,
                                               std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(m_Timers));
  }
  void GoOnline() {
    m_Settings->SetInt("ClientID_64", 4711);
    m_Settings->SetBool("Is_Logged_In", true);
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<FakeSettings> m_Settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeRegistrar> m_Registrar = std::make_shared<FakeRegistrar>();
  std::shared_ptr<ksstd::testing::FakeTimerQueue> m_Timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  std::vector<uint64_t> m_Received;
  std::vector<std::wstring> m_Problems;
  std::shared_ptr<IncomingCommandCallback> m_Incoming = std::make_shared<IncomingCommandCallback>(
      [this](const SecureNetworkData& data) { m_Received.push_back(data.sender.value); });
  std::shared_ptr<CriticalProblemCallback> m_Critical =
      std::make_shared<CriticalProblemCallback>([this](const std::wstring& problem) { m_Problems.push_back(problem); });
};

TEST_F(IncomingCommandRegistrationTest, CreateRefusesInvalidArguments) {
  EXPECT_TRUE(Make(1));
  EXPECT_TRUE(Make(155));
  for (const uint8_t invalid : {0, 156}) {
    EXPECT_FALSE(Make(invalid));
    EXPECT_TRUE(m_Log.Contains(
        L"IncomingCommandRegistration::Create: invalid commandclass " + std::to_wstring(invalid), kslogging::Error));
  }
  EXPECT_FALSE(IncomingCommandRegistration::Create(kClass, kSender, nullptr, m_Critical, m_Settings, m_Registrar));
  EXPECT_TRUE(m_Log.Contains(L"IncomingCommandRegistration::Create: incomingCommandCbWrapper is null"));
  EXPECT_FALSE(IncomingCommandRegistration::Create(kClass, kSender, m_Incoming, nullptr, m_Settings, m_Registrar));
  EXPECT_TRUE(m_Log.Contains(L"IncomingCommandRegistration::Create: criticalProblemDetectedCbWrapper is null"));
  EXPECT_EQ(m_Registrar->attempts, 0);
}

// Registered exactly while logged in with a client ID; the registration
// ends when the device goes offline and comes back with it.
TEST_F(IncomingCommandRegistrationTest, FollowsTheOnlineState) {
  auto registration = Make();
  registration->Start();
  EXPECT_EQ(m_Registrar->attempts, 0);

  m_Settings->SetBool("Is_Logged_In", true);  // no client ID yet
  EXPECT_EQ(m_Registrar->attempts, 0);
  m_Settings->SetInt("ClientIdOfSession_64", 4711);
  EXPECT_EQ(m_Registrar->attempts, 1);
  EXPECT_EQ(m_Registrar->live, 1);
  EXPECT_EQ(m_Registrar->registeredClass, kClass);
  EXPECT_TRUE(m_Log.Contains(
      L"IncomingCommandRegistration::KestruneOnlineStateChanged: Kestrune-Onlinestate changed to online"));

  // A further change while registered registers nothing more.
  m_Settings->SetBool("Is_Logged_In", true);
  EXPECT_EQ(m_Registrar->attempts, 1);

  m_Settings->SetBool("Is_Logged_In", false);
  EXPECT_EQ(m_Registrar->live, 0);
  m_Settings->SetBool("Is_Logged_In", true);
  EXPECT_EQ(m_Registrar->attempts, 2);
  EXPECT_EQ(m_Registrar->live, 1);

  registration->Stop();
  EXPECT_EQ(m_Registrar->live, 0);
  // Unsubscribed: changes no longer register.
  m_Settings->SetBool("Is_Logged_In", false);
  m_Settings->SetBool("Is_Logged_In", true);
  EXPECT_EQ(m_Registrar->attempts, 2);
}

TEST_F(IncomingCommandRegistrationTest, PassesOnOnlyTheClassAndSenderItWaitsFor) {
  GoOnline();
  auto registration = Make();
  registration->Start();
  ASSERT_EQ(m_Registrar->live, 1);
  m_Registrar->Deliver(kSender, kClass);
  m_Registrar->Deliver(kSender + 1, kClass);
  m_Registrar->Deliver(kSender, kClass + 1);
  EXPECT_EQ(m_Received, std::vector<uint64_t>{kSender});
  EXPECT_TRUE(m_Log.Contains(L"Received command from unexpected magicPalliskID", kslogging::Error));
  EXPECT_TRUE(m_Log.Contains(L"Received command with unexpected class", kslogging::Error));

  // A notification still on its way after the object went is dropped.
  registration.reset();
  m_Registrar->Deliver(kSender, kClass);
  EXPECT_EQ(m_Received.size(), 1u);
}

TEST_F(IncomingCommandRegistrationTest, GivesUpAfterThirtyRetriesAndReportsIt) {
  m_Registrar->succeed = false;
  GoOnline();
  auto registration = Make();
  registration->Start();
  for (int attempt = 1; attempt <= 31; ++attempt) {
    ASSERT_EQ(m_Registrar->attempts, attempt);
    m_Timers->Advance(std::chrono::seconds(2) - std::chrono::milliseconds(1));
    ASSERT_EQ(m_Registrar->attempts, attempt);
    m_Timers->Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(m_Registrar->attempts, 31);
  ASSERT_EQ(m_Problems.size(), 1u);
  EXPECT_EQ(m_Problems[0],
            L"IncomingCommandRegistration::Register : Couldn't register for incoming commands after 30 retries, "
            L"can't receive notifications");
  EXPECT_TRUE(m_Log.Contains(m_Problems[0], kslogging::Critical));

  // The episode has ended: a new online change starts a fresh one.
  m_Registrar->succeed = true;
  m_Settings->SetBool("Is_Logged_In", true);
  EXPECT_EQ(m_Registrar->live, 1);
}

TEST_F(IncomingCommandRegistrationTest, OneEpisodeAtATimeAndStopEndsIt) {
  m_Registrar->succeed = false;
  GoOnline();
  auto registration = Make();
  registration->Start();
  ASSERT_EQ(m_Registrar->attempts, 1);
  m_Settings->SetBool("Is_Logged_In", true);
  EXPECT_EQ(m_Registrar->attempts, 1);
  EXPECT_TRUE(m_Log.Contains(L"registration already running", kslogging::Verbose));

  registration->Stop();
  m_Timers->Advance(std::chrono::seconds(2));
  EXPECT_TRUE(m_Log.Contains(L"IncomingCommandRegistration::Register: Stopped during registration"));
  m_Timers->Advance(std::chrono::seconds(10));
  EXPECT_EQ(m_Registrar->attempts, 1);
  EXPECT_TRUE(m_Problems.empty());
}

// Destroyed while a retry waits: the wait ends without touching the object.
TEST_F(IncomingCommandRegistrationTest, DestructionDuringTheRetryWait) {
  m_Registrar->succeed = false;
  GoOnline();
  auto registration = Make();
  registration->Start();
  registration.reset();
  m_Timers->Advance(std::chrono::seconds(4));
  EXPECT_EQ(m_Registrar->attempts, 1);
}

TEST_F(IncomingCommandRegistrationTest, SettingsGoneCountsAsOffline) {
  auto registration = Make();
  m_Settings.reset();
  registration->Start();
  EXPECT_TRUE(m_Log.Contains(L"IncomingCommandRegistration::Start settings is null", kslogging::Error));
  EXPECT_EQ(m_Registrar->attempts, 0);
}

}  // namespace
}  // namespace ksinterprocessbase
