#include "agent/framework/opt_out_manager.h"

#include "agent/framework/statistics/device_id.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "ipc/configuration_hub_interface.h"
#include "ipc/secure_network_ipc.h"
#include "settings/core/settings_interfaces.h"
#include "statistics/core/client_statistics_configuration.h"
#include "wire/bcommand.h"

#include <algorithm>
#include <utility>

namespace ksoptout {

namespace {

constexpr wchar_t kOptOutDeviceKey[] = L"OptOutDevice";
constexpr wchar_t kClientIdOfSessionKey[] = L"ClientIdOfSession_64";

constexpr std::uint8_t kParamResult = 1;
constexpr std::uint8_t kParamClientId = 3;
constexpr std::uint8_t kParamOptOutFlag = 4;

}  // namespace

OptOutManager::OptOutManager() = default;

OptOutManager::~OptOutManager() = default;

std::shared_ptr<OptOutManager> OptOutManager::Create(
    const std::shared_ptr<ksclientstatistics::IClientStatisticsConfiguration>& statisticsConfiguration,
    const std::shared_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
    const std::weak_ptr<kssettings::ISettings>& settings,
    const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub) {
  std::shared_ptr<OptOutManager> manager(new OptOutManager());
  manager->m_StatisticsConfiguration = statisticsConfiguration;
  manager->m_SecureNetwork = secureNetwork;
  manager->m_Settings = settings;
  manager->m_Hub = hub;
  manager->Init();
  return manager;
}

void OptOutManager::Init() {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return;
  }
  const std::weak_ptr<OptOutManager> weakSelf = weak_from_this();
  // Called at once with the present value, before the connection is stored:
  // nothing in the handler needs it.
  ksstd::SignalConnection connection = settings->RegisterSimpleObserverForProperty(
      kOptOutDeviceKey,
      [weakSelf] {
        const std::shared_ptr<OptOutManager> self = weakSelf.lock();
        if (!self) {
          return;
        }
        const std::shared_ptr<kssettings::ISettings> current = self->m_Settings.lock();
        if (!current) {
          return;
        }
        const bool optedOut = current->IsPropertyRegistered(kOptOutDeviceKey) && current->GetBool(kOptOutDeviceKey);
        self->SetOptOut(optedOut ? 1 : 0, [](std::int32_t result) {
          kslogging::Log(kslogging::Warning, L"OptOutManager::[]ResultCB: Send message result %1%", result);
        });
      },
      kssettings::PropertyTrigger::Immediately);
  std::lock_guard lock(m_Mutex);
  m_OptOutSubscription = std::move(connection);
}

void OptOutManager::SetOptOut(OptOutState state, ResultFunction result) {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (state == 0) {
    if (m_StatisticsConfiguration) {
      m_StatisticsConfiguration->SetOptOut(false);
    }
    if (result) {
      result(0);
    }
    return;
  }
  if (!settings) {
    return;
  }
  if (ksvornickstatistics::ReadDeviceId(*settings) != 0) {
    SendCommand(state, std::move(result));
    return;
  }
  // No client ID yet: the report waits for the session's ID.
  const std::weak_ptr<OptOutManager> weakSelf = weak_from_this();
  ksstd::SignalConnection connection = settings->RegisterSimpleObserverForProperty(
      kClientIdOfSessionKey,
      [weakSelf, state, result] {
        if (const std::shared_ptr<OptOutManager> self = weakSelf.lock()) {
          self->SendCommand(state, result);
        }
      },
      kssettings::PropertyTrigger::OnChange);
  {
    std::lock_guard lock(m_Mutex);
    std::swap(m_PendingClientIdSubscription, connection);
  }
  // The replaced subscription ends here, outside the lock.
}

ksbcommand::BCommand OptOutManager::BuildReport(OptOutState state, std::int64_t clientId) {
  ksbcommand::BCommand command(kCommandType, kCommandClass);
  if (state == 1 || state == 2) {
    command.SetParamInt(kParamOptOutFlag, state == 1 ? 0 : 1);
  }
  command.SetParamCompactInteger(kParamClientId, std::max<std::int64_t>(clientId, 0));
  return command;
}

void OptOutManager::SendCommand(OptOutState state, ResultFunction result) {
  ksstd::SignalConnection pending;
  {
    std::lock_guard lock(m_Mutex);
    std::swap(pending, m_PendingClientIdSubscription);
  }
  pending.Disconnect();

  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings || !m_SecureNetwork) {
    return;
  }
  const std::uint64_t clientId = ksvornickstatistics::ReadDeviceId(*settings);
  const ksbcommand::BCommand report =
      BuildReport(state, clientId > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(clientId));
  const std::shared_ptr<OptOutManager> self = shared_from_this();
  m_SecureNetwork->SendBCommandToPalliskID(
      kspalliskid::PalliskID(kDestination), report,
      [self, result = std::move(result)](const boost::system::error_code& error, const ksbcommand::BCommand& answer) {
        self->HandleAnswer(static_cast<bool>(error), ksstd::Utf8ToWide(error.message()), answer, result);
      });
}

void OptOutManager::HandleAnswer(bool failed, const std::wstring& error, const ksbcommand::BCommand& answer,
                                 const ResultFunction& result) {
  const auto report = [&](std::int32_t value) {
    if (result) {
      result(value);
    }
  };
  if (failed) {
    kslogging::Log(kslogging::Error, L"OptOutManager::SendCommand: Send message failed %1%", error);
    report(1);
    return;
  }
  const auto [length, code] = answer.GetParamUInt(kParamResult);
  if (length == 0) {
    // An answer without a result is no acceptance.
    kslogging::Log(kslogging::Warning, L"OptOutManager::SendCommand: Send message result %1%",
                   L"(missing)");
    report(1);
    return;
  }
  if (code != 0) {
    kslogging::Log(kslogging::Warning, L"OptOutManager::SendCommand: Send message result %1%", code);
    report(static_cast<std::int32_t>(code));
    return;
  }
  if (m_Hub) {
    m_Hub->SetDecisionDataValue({{kOptOutDecisionDataItem, ksconfiguration::TypedValue::Int32(1)}});
  }
  if (m_StatisticsConfiguration) {
    m_StatisticsConfiguration->SetOptOut(true);
  }
  report(0);
}

}  // namespace ksoptout
