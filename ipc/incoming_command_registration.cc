#include "ipc/incoming_command_registration.h"

#include "base/io_service.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <exception>
#include <utility>

namespace ksinterprocessbase {
namespace {

constexpr const char* kClientIdOfSessionKey = "ClientIdOfSession_64";
constexpr const char* kClientIdKey = "ClientID_64";
constexpr const char* kLoggedInKey = "Is_Logged_In";
constexpr const wchar_t* kRegisterName = L"IncomingCommandRegistration::Register";
constexpr const wchar_t* kCallbackName = L"IncomingCommandRegistration::Register[bcmdCallbackRegistration]";

std::wstring CommandText(const ksbcommand::BCommand& command) {
  return L"CC=" + std::to_wstring(static_cast<int>(command.GetCommandClass())) +
         L" CT=" + std::to_wstring(static_cast<int>(command.GetCommandType()));
}

}  // namespace

std::shared_ptr<IncomingCommandRegistration> IncomingCommandRegistration::Create(
    uint8_t commandClass, int32_t expectedSenderId, std::shared_ptr<IncomingCommandCallback> incomingCommandCbWrapper,
    std::shared_ptr<CriticalProblemCallback> criticalProblemDetectedCbWrapper,
    const std::weak_ptr<IOnlineStateSettings>& settings, std::shared_ptr<ISecureNetworkIPC> registrar,
    std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory) {
  if (commandClass < 1 || commandClass > 155) {
    kslogging::Log(kslogging::Error, L"IncomingCommandRegistration::Create: invalid commandclass %1%",
                   static_cast<int>(commandClass));
    return nullptr;
  }
  if (!incomingCommandCbWrapper || !*incomingCommandCbWrapper) {
    kslogging::Log(kslogging::Error, L"IncomingCommandRegistration::Create: incomingCommandCbWrapper is null");
    return nullptr;
  }
  if (!criticalProblemDetectedCbWrapper || !*criticalProblemDetectedCbWrapper) {
    kslogging::Log(kslogging::Error,
                   L"IncomingCommandRegistration::Create: criticalProblemDetectedCbWrapper is null");
    return nullptr;
  }
  // Without a registrar no attempt could ever succeed; say so now rather
  // than after a minute of retries.
  if (!registrar) {
    kslogging::Log(kslogging::Error, L"IncomingCommandRegistration::Create: registrar is null");
    return nullptr;
  }
  return std::make_shared<IncomingCommandRegistration>(
      Private{}, commandClass, expectedSenderId, std::move(incomingCommandCbWrapper),
      std::move(criticalProblemDetectedCbWrapper), settings, std::move(registrar), std::move(timerFactory));
}

IncomingCommandRegistration::IncomingCommandRegistration(Private, uint8_t commandClass, int32_t expectedSenderId,
                                                         std::shared_ptr<IncomingCommandCallback> incomingCommand,
                                                         std::shared_ptr<CriticalProblemCallback> criticalProblem,
                                                         std::weak_ptr<IOnlineStateSettings> settings,
                                                         std::shared_ptr<ISecureNetworkIPC> registrar,
                                                         std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory)
    : m_CommandClass(commandClass),
      m_ExpectedSenderId(expectedSenderId),
      m_IncomingCommand(std::move(incomingCommand)),
      m_CriticalProblem(std::move(criticalProblem)),
      m_Settings(std::move(settings)),
      m_Registrar(std::move(registrar)),
      m_TimerFactory(std::move(timerFactory)) {}

IncomingCommandRegistration::~IncomingCommandRegistration() {
  try {
    Stop();
  } catch (const std::exception&) {
    // A destructor must not throw; the subscriptions and the handle go with
    // the object anyway.
  }
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> timer;
  {
    std::lock_guard lock(m_TimerMutex);
    timer = std::move(m_RetryTimer);
  }
  // Its pending wait completes as aborted and finds this object gone.
  timer.reset();
}

void IncomingCommandRegistration::Start() {
  m_Started.store(true);
  kslogging::Log(kslogging::Info, L"IncomingCommandRegistration::Start: registering for ready state properties");
  auto settings = m_Settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Error, L"IncomingCommandRegistration::Start settings is null");
    return;
  }
  std::weak_ptr<IncomingCommandRegistration> weak = weak_from_this();
  auto changed = [weak] {
    if (auto self = weak.lock()) {
      self->KestruneOnlineStateChanged(true);
    }
  };
  ksstd::SignalConnection clientId = settings->SubscribeToChanges(kClientIdOfSessionKey, changed);
  ksstd::SignalConnection loggedIn = settings->SubscribeToChanges(kLoggedInKey, changed);
  {
    std::lock_guard lock(m_SubscriptionMutex);
    m_ClientIdSubscription = std::move(clientId);
    m_LoggedInSubscription = std::move(loggedIn);
  }
  KestruneOnlineStateChanged(false);
}

void IncomingCommandRegistration::Stop() {
  m_Started.store(false);
  kslogging::Log(kslogging::Info, L"IncomingCommandRegistration::Stop: disconnecting ready state properties");
  ksstd::SignalConnection clientId;
  ksstd::SignalConnection loggedIn;
  {
    std::lock_guard lock(m_SubscriptionMutex);
    clientId = std::move(m_ClientIdSubscription);
    loggedIn = std::move(m_LoggedInSubscription);
  }
  clientId.Disconnect();
  loggedIn.Disconnect();
  UnregisterIncomingCommands();
}

bool IncomingCommandRegistration::IsKestruneOnline() const {
  auto settings = m_Settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Error, L"IncomingCommandRegistration::IsKestruneOnline settings is null");
    return false;
  }
  int64_t clientId = settings->GetInt64(kClientIdOfSessionKey);
  if (clientId == 0) {
    clientId = settings->GetInt64(kClientIdKey);
  }
  return settings->GetBool(kLoggedInKey) && clientId > 0;
}

void IncomingCommandRegistration::KestruneOnlineStateChanged(bool log) {
  const bool online = IsKestruneOnline();
  if (log && kslogging::ShouldLog(kslogging::Info)) {
    kslogging::Log(kslogging::Info,
                   L"IncomingCommandRegistration::KestruneOnlineStateChanged: Kestrune-Onlinestate changed to %1%",
                   online ? L"online" : L"offline");
  }
  if (!online) {
    UnregisterIncomingCommands();
    return;
  }
  bool startEpisode = false;
  bool alreadyRunning = false;
  {
    std::lock_guard lock(m_RegistrationMutex);
    if (m_Registration) {
      return;
    }
    if (m_RegistrationRunning) {
      alreadyRunning = true;
    } else {
      m_RegistrationRunning = true;
      startEpisode = true;
    }
  }
  if (alreadyRunning) {
    kslogging::Log(kslogging::Verbose,
                   L"IncomingCommandRegistration::KestruneOnlineStateChanged: registration already running");
  }
  if (startEpisode) {
    Register(boost::system::error_code(), 0);
  }
}

void IncomingCommandRegistration::EndEpisode() {
  std::lock_guard lock(m_RegistrationMutex);
  m_RegistrationRunning = false;
}

void IncomingCommandRegistration::Register(const boost::system::error_code& error, int retryCount) {
  if (error == boost::asio::error::operation_aborted) {
    kslogging::Log(kslogging::Info, L"%1%: Delay-Timer cancelled from outside, leaving retry loop (retry count = %2%)",
                   kRegisterName, retryCount);
    EndEpisode();
    return;
  }
  if (!m_Started.load()) {
    kslogging::Log(kslogging::Info, L"%1%: Stopped during registration", kRegisterName);
    EndEpisode();
    return;
  }

  std::weak_ptr<IncomingCommandRegistration> weak = weak_from_this();
  std::shared_ptr<NetworkCallbackHandleBase> handle =
      m_Registrar->RegisterBCommandCallback(m_CommandClass, [weak](kssecurenetwork::SecureNetworkData notification) {
        auto self = weak.lock();
        if (!self) {
          kslogging::Log(kslogging::Error, L"%1%: weakThis expired", kCallbackName);
          return;
        }
        self->FilterNotification(notification);
      });
  if (handle) {
    {
      std::lock_guard lock(m_RegistrationMutex);
      m_Registration = std::move(handle);
      m_RegistrationRunning = false;
    }
    kslogging::Log(kslogging::Info, L"%1%: Registered successfully for incoming commands (after %2% retries)",
                   kRegisterName, retryCount);
    return;
  }

  kslogging::Log(kslogging::Info, L"%1%: RegisterBCommandCallback failed", kRegisterName);
  if (retryCount > kMaxRetries - 1) {
    const std::wstring problem = std::wstring(kRegisterName) + L" : Couldn't register for incoming commands after " +
                                 std::to_wstring(retryCount) + L" retries, can't receive notifications";
    kslogging::Log(kslogging::Critical, L"%1%", problem);
    EndEpisode();
    (*m_CriticalProblem)(problem);
    return;
  }
  kslogging::Log(kslogging::Info, L"%1%: Couldn't register for incoming commands (retry count = %2%), waiting %3% seconds",
                 kRegisterName, retryCount, kRetryDelaySeconds);
  std::lock_guard lock(m_TimerMutex);
  if (!m_RetryTimer) {
    if (!m_TimerFactory) {
      m_TimerFactory = std::make_unique<ksasyncwrapper::AsioSteadyTimerFactory>(ksasyncwrapper::GetBasicIOService());
    }
    m_RetryTimer = m_TimerFactory->Create();
  }
  m_RetryTimer->ExpiresAfter(std::chrono::seconds(kRetryDelaySeconds));
  m_RetryTimer->AsyncWait([weak, retryCount](const boost::system::error_code& waitError) {
    // Runs on a pool worker, which must not see an exception.
    try {
      if (auto self = weak.lock()) {
        self->Register(waitError, retryCount + 1);
      }
    } catch (const std::exception& exception) {
      kslogging::Log(kslogging::Error, L"IncomingCommandRegistration::Register: %1%",
                     ksstd::Utf8ToWide(exception.what()));
    }
  });
}

void IncomingCommandRegistration::UnregisterIncomingCommands() {
  std::shared_ptr<NetworkCallbackHandleBase> handle;
  {
    std::lock_guard lock(m_RegistrationMutex);
    handle = std::move(m_Registration);
  }
  if (handle) {
    kslogging::Log(kslogging::Info,
                   L"IncomingCommandRegistration::UnregisterIncomingCommands: Unregistering incoming commands");
    // Dropped outside the mutex: ending a registration may call out.
    handle.reset();
  }
}

void IncomingCommandRegistration::FilterNotification(const kssecurenetwork::SecureNetworkData& notification) const {
  kslogging::Log(kslogging::Verbose, L"%1%: Received notification with command %2%", kCallbackName,
                 CommandText(notification.command));
  if (notification.command.GetCommandClass() != m_CommandClass) {
    kslogging::Log(kslogging::Error, L"%1%: Received command with unexpected class %2%", kCallbackName,
                   CommandText(notification.command));
    return;
  }
  // A negative expected ID can match no device.
  if (m_ExpectedSenderId < 0 || notification.sender.value != static_cast<uint64_t>(m_ExpectedSenderId)) {
    kslogging::Log(kslogging::Error, L"%1%: Received command from unexpected magicPalliskID", kCallbackName);
    return;
  }
  (*m_IncomingCommand)(notification);
}

}  // namespace ksinterprocessbase
