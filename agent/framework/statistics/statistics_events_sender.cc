#include "agent/framework/statistics_events_sender.h"

#include "agent/framework/statistics/device_id.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "settings/core/settings_interfaces.h"
#include "statistics/core/client_statistics_configuration.h"
#include "statistics/core/statistics_guard.h"
#include "statistics/proto/common_statistics.pb.h"
#include "statistics/proto/iot_statistics.pb.h"

#include <chrono>
#include <limits>
#include <utility>

namespace ksvornickstatistics {

namespace {

namespace common = statisticsevents::ks::common;
namespace iot = statisticsevents::ks::iot;

bool IsKind(std::int32_t kind) { return kind >= 0 && kind < StatisticsEventsSender::kEventKinds; }

template <typename Message>
void FillStart(Message& message, const std::string& branding, const std::string& version, const std::string& deviceType,
               const std::string& package, const std::string& model, const std::string& os, std::int32_t cpu) {
  message.set_product_branding(branding);
  message.set_package_version_number(version);
  message.set_device_type_name(deviceType);
  message.set_package_name(package);
  message.set_model_name(model);
  message.set_os_version(os);
  message.set_cpu_arch(cpu >= 1 && cpu <= 7 ? static_cast<iot::IotCpuArch>(cpu) : iot::IOT_CPU_ARCH_UNKNOWN);
}

}  // namespace

std::int32_t StatisticsEventsSender::BuildCpuArchitecture() {
#if defined(__x86_64__)
  return 6;
#elif defined(__aarch64__)
  return 5;
#elif defined(__i386__)
  return 7;
#elif defined(__ARM_ARCH_7A__) && defined(__ARM_PCS_VFP)
  return 1;
#elif defined(__ARM_ARCH_7A__)
  return 2;
#elif defined(__ARM_ARCH_5TE__) && defined(__ARM_PCS_VFP)
  return 4;
#elif defined(__ARM_ARCH_5TE__)
  return 3;
#else
  return 0;
#endif
}

ksprotobufstatistics::StatisticsEventIdentifier StatisticsEventsSender::EventIdentity(std::int32_t kind) {
  switch (kind) {
    case kStartEvent:
      return {"STRT", "IOT", "STAT"};
    case kManagementEvent:
      return {"MNG", "IOT", "STAT"};
    case kMigrationEvent:
      return {"MGRMDV2", "IOT", "STAT"};
    case kAugmentedSessionEvent:
      return {"AUGSES", "IOT", "STAT"};
    case kJumpGateEvent:
      return {"ACTV", "JPG", "STAT"};
    default:
      return {};
  }
}

StatisticsEventsSender::StatisticsEventsSender() = default;

std::shared_ptr<StatisticsEventsSender> StatisticsEventsSender::Create(
    const std::weak_ptr<kssettings::ISettings>& machineSettings,
    const std::shared_ptr<ksprotobufstatistics::StatisticsGuard>& guard,
    const std::weak_ptr<ksclientstatistics::IClientStatisticsConfiguration>& configuration,
    ksprotobufstatistics::StatisticsSender send) {
  std::shared_ptr<StatisticsEventsSender> sender(new StatisticsEventsSender());
  sender->m_MachineSettings = machineSettings;
  sender->m_Guard = guard;
  sender->m_Configuration = configuration;
  sender->m_Send = std::move(send);
  sender->Initialize();
  return sender;
}

void StatisticsEventsSender::Initialize() {
  m_CpuArchitecture = BuildCpuArchitecture();
  const std::shared_ptr<ksclientstatistics::IClientStatisticsConfiguration> configuration = m_Configuration.lock();
  if (!configuration) {
    kslogging::Log(kslogging::Error, L"statisticsConfiguration is null.");
    return;
  }
  const std::weak_ptr<StatisticsEventsSender> weakSelf = weak_from_this();
  for (std::int32_t kind = 0; kind < kEventKinds; ++kind) {
    // Subscribed outside the lock: an enabled event calls back at once.
    ksstd::SignalConnection connection = configuration->SubscribeEventEnabled(
        EventIdentity(kind),
        [weakSelf, kind](bool enabled) {
          if (const std::shared_ptr<StatisticsEventsSender> self = weakSelf.lock()) {
            self->OnEnabled(kind, enabled);
          }
        },
        true);
    std::lock_guard lock(m_Mutex);
    m_Entries[kind].subscription = std::move(connection);
  }
}

StatisticsEventsSender::~StatisticsEventsSender() {
  if (m_Guard) {
    try {
      m_Guard->Flush();
      m_Guard->Release();
    } catch (const std::exception& error) {
      kslogging::Log(kslogging::Error, L"[StatisticsSender]: Releasing the statistics failed: %1%", ksstd::Utf8ToWide(error.what()));
    }
  }
  for (Entry& entry : m_Entries) {
    entry.subscription.Disconnect();
  }
}

void StatisticsEventsSender::OnEnabled(std::int32_t kind, bool enabled) {
  if (!IsKind(kind)) {
    return;
  }
  Values values;
  {
    std::lock_guard lock(m_Mutex);
    Entry& entry = m_Entries[kind];
    entry.enabled = enabled;
    if (!enabled || !entry.pending) {
      return;
    }
    entry.pending = false;
    values = m_Values;
  }
  Send(kind, values);
}

void StatisticsEventsSender::SendEvent(std::int32_t kind) {
  if (!IsKind(kind)) {
    return;
  }
  Values values;
  {
    std::lock_guard lock(m_Mutex);
    Entry& entry = m_Entries[kind];
    if (!entry.enabled) {
      entry.pending = true;
      return;
    }
    values = m_Values;
  }
  Send(kind, values);
}

void StatisticsEventsSender::Send(std::int32_t kind, const Values& values) {
  const std::shared_ptr<kssettings::ISettings> settings = m_MachineSettings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Error, L"[StatisticsSender]: No settings object!");
    return;
  }
  if (!m_Send) {
    return;
  }
  const std::uint64_t deviceId = ReadDeviceId(*settings);
  const auto fillGeneric = [&](common::GenericCoreData* generic) {
    generic->set_pallisk_id(deviceId);
    generic->set_is_device_managed_v2(values.isDeviceManagedV2);
  };
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const ksprotobufstatistics::StatisticsEventIdentifier identity = EventIdentity(kind);
  switch (kind) {
    case kStartEvent: {
      iot::IotStartStatistics message;
      fillGeneric(message.mutable_generic_information());
      FillStart(message, values.productBranding, values.packageVersionNumber, values.deviceTypeName,
                values.packageName, values.modelName, values.osVersion, m_CpuArchitecture);
      message.set_is_device_managed(values.isDeviceManaged);
      m_Send(identity, message, now);
      break;
    }
    case kManagementEvent: {
      iot::IotManageStatistics message;
      fillGeneric(message.mutable_generic_information());
      message.set_device_type_name(values.deviceTypeName);
      // The record's 32-bit field cannot carry larger IDs; the generic block
      // has the full one.
      message.set_device_id(deviceId <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(deviceId)
                                                                                 : 0);
      message.set_is_device_managed(values.isDeviceManaged);
      m_Send(identity, message, now);
      break;
    }
    case kMigrationEvent: {
      iot::IotMigratedToMDv2Statistics message;
      fillGeneric(message.mutable_generic_information());
      FillStart(message, values.productBranding, values.packageVersionNumber, values.deviceTypeName,
                values.packageName, values.modelName, values.osVersion, m_CpuArchitecture);
      m_Send(identity, message, now);
      break;
    }
    case kAugmentedSessionEvent: {
      iot::IotAugmentRCSessionEventStatistics message;
      fillGeneric(message.mutable_generic_information());
      message.set_device_type_name(values.deviceTypeName);
      message.set_is_listening_for_invitations(values.isListeningForInvitations);
      m_Send(identity, message, now);
      break;
    }
    case kJumpGateEvent: {
      common::JumpGateActivation message;
      fillGeneric(message.mutable_generic_information());
      message.set_package_version_number(values.packageVersionNumber);
      message.set_device_type_name(values.deviceTypeName);
      message.set_os_version(values.osVersion);
      message.set_jump_gate_available(values.jumpGateAvailable);
      message.set_jump_gate_enrolled(values.jumpGateEnrolled);
      m_Send(identity, message, now);
      break;
    }
    default:
      break;
  }
}

#define KS_STORE(member)           \
  std::lock_guard lock(m_Mutex); \
  m_Values.member = value

void StatisticsEventsSender::SetDeviceTypeName(const std::string& value) { KS_STORE(deviceTypeName); }
void StatisticsEventsSender::SetModelName(const std::string& value) { KS_STORE(modelName); }
void StatisticsEventsSender::SetOsVersion(const std::string& value) { KS_STORE(osVersion); }
void StatisticsEventsSender::SetPackageName(const std::string& value) { KS_STORE(packageName); }
void StatisticsEventsSender::SetProductBranding(const std::string& value) { KS_STORE(productBranding); }
void StatisticsEventsSender::SetPackageVersionNumber(const std::string& value) { KS_STORE(packageVersionNumber); }
void StatisticsEventsSender::SetIsDeviceManaged(bool value) { KS_STORE(isDeviceManaged); }
void StatisticsEventsSender::SetIsDeviceManagedV2(bool value) { KS_STORE(isDeviceManagedV2); }
void StatisticsEventsSender::SetIsListeningForInvitations(bool value) { KS_STORE(isListeningForInvitations); }
void StatisticsEventsSender::SetJumpGateAvailable(bool value) { KS_STORE(jumpGateAvailable); }
void StatisticsEventsSender::SetJumpGateEnrolled(bool value) { KS_STORE(jumpGateEnrolled); }

#undef KS_STORE

void StatisticsEventsSender::SetStartStatistics(const StartStatistics& values) {
  SetModelName(values.hardwareModel);
  SetOsVersion(values.osName);
  SetDeviceTypeName(values.deviceTypeName);
  SetPackageName(values.packageName);
  SetPackageVersionNumber(values.agentVersion);
  SetProductBranding(values.executableName);
  SetIsDeviceManaged(values.managed);
  SetIsDeviceManagedV2(values.managedV2);
  SetJumpGateAvailable(values.agentlessAccess);
}

}  // namespace ksvornickstatistics
