#include "agent/framework/jump_gate_enrollment.h"

#include "agent/framework/ks_network.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "devicemanagement/mdv2/managed_device_company.h"
#include "ipc/secure_network_ipc.h"
#include "settings/agent/machine_settings_registrations.h"
#include "settings/core/settings_interfaces.h"
#include "wire/bcommand.h"

#include <optional>
#include <string>
#include <utility>

namespace ksvornick {

namespace {

constexpr wchar_t kLoggedInKey[] = L"Is_Logged_In";
constexpr std::uint8_t kParamCompanyId = 1;
constexpr std::uint8_t kParamResult = 1;

// The enrolment service's result codes, for the log.
const wchar_t* EnrollErrorCodeToString(std::uint32_t code) {
  switch (code) {
    case 1:
      return L"Command Parsing Failed";
    case 2:
      return L"Internal Error";
    case 3:
      return L"Database Error";
    case 4:
      return L"Forbidden";
    default:
      kslogging::Log(kslogging::Error, L"JumpGateEnrollment::EnrollErrorCodeToString: Unexpected error code");
      return L"Unexpected error code";
  }
}

// The answer's result; an answer without a 4-byte result is no success.
std::optional<std::uint32_t> ResultOf(const ksbcommand::BCommand& answer) {
  const auto [length, value] = answer.GetParamUInt(kParamResult);
  if (length == 0) {
    return std::nullopt;
  }
  return value;
}

void SetFlag(kssettings::ISettings& settings, const wchar_t* key, bool value) {
  settings.SetPropertyValueInternal(key, kssettings::PropertyValue(value), false, kssettings::PropertyChangedBy::Logic);
}

}  // namespace

JumpGateEnrollment::JumpGateEnrollment() = default;

JumpGateEnrollment::~JumpGateEnrollment() = default;

std::shared_ptr<JumpGateEnrollment> JumpGateEnrollment::Create(
    const std::shared_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
    const std::weak_ptr<kssettings::ISettings>& settings) {
  std::shared_ptr<JumpGateEnrollment> enrollment(new JumpGateEnrollment());
  enrollment->m_SecureNetwork = secureNetwork;
  enrollment->m_Settings = settings;
  return enrollment;
}

void JumpGateEnrollment::Start(const std::shared_ptr<MDv2::IManagedDeviceCompany>& managedDevice) {
  {
    std::lock_guard lock(m_Mutex);
    m_ManagedDevice = managedDevice;
  }
  WatchLogin(false);
}

void JumpGateEnrollment::StartUnenrollWatch() { WatchLogin(true); }

void JumpGateEnrollment::WatchLogin(bool unenrollOnly) {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return;
  }
  const std::weak_ptr<JumpGateEnrollment> weakSelf = weak_from_this();
  m_LoginSubscription = settings->RegisterSimpleObserverForProperty(
      kLoggedInKey,
      [weakSelf, unenrollOnly] {
        if (const auto self = weakSelf.lock()) {
          self->OnLoginChanged(unenrollOnly);
        }
      },
      kssettings::PropertyTrigger::Immediately);
}

void JumpGateEnrollment::OnLoginChanged(bool unenrollOnly) {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return;
  }
  const bool loggedIn = settings->GetBool(kLoggedInKey);
  if (unenrollOnly) {
    if (loggedIn) {
      Unenroll();
    } else {
      kslogging::Log(kslogging::Warning,
                     L"JumpGateEnrollment::UnenrollWhenLoggedIn: Client is not logged in (online), cannot uneroll the "
                     L"JumpGate");
    }
    return;
  }
  ksstd::SignalConnection replaced;
  if (loggedIn) {
    std::shared_ptr<MDv2::IManagedDeviceCompany> managedDevice;
    {
      std::lock_guard lock(m_Mutex);
      managedDevice = m_ManagedDevice;
    }
    if (!managedDevice) {
      return;
    }
    const std::weak_ptr<JumpGateEnrollment> weakSelf = weak_from_this();
    replaced = managedDevice->SubscribeChanged([weakSelf] {
      if (const auto self = weakSelf.lock()) {
        self->QueryCompany();
      }
    });
    {
      std::lock_guard lock(m_Mutex);
      std::swap(m_ManagedDeviceSubscription, replaced);
    }
    QueryCompany();
  } else {
    std::lock_guard lock(m_Mutex);
    std::swap(m_ManagedDeviceSubscription, replaced);
  }
  // The replaced subscription ends here, outside the lock.
}

void JumpGateEnrollment::QueryCompany() {
  std::shared_ptr<MDv2::IManagedDeviceCompany> managedDevice;
  {
    std::lock_guard lock(m_Mutex);
    managedDevice = m_ManagedDevice;
  }
  if (!managedDevice) {
    return;
  }
  const std::weak_ptr<JumpGateEnrollment> weakSelf = weak_from_this();
  managedDevice->GetCompanyId([weakSelf](const MDv2::CompanyIdAnswer& answer) {
    const auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    if (answer.state == MDv2::kCompanyIdPresent && answer.companyId != 0) {
      self->Enroll(answer.companyId);
    } else {
      self->Unenroll();
    }
  });
}

void JumpGateEnrollment::Enroll(CompanyId companyId) {
  const CompanyId current = m_CompanyId.Get();
  if (current != 0 && current == companyId) {
    return;
  }
  if (current != 0) {
    kslogging::Log(kslogging::Warning,
                   L"JumpGateEnrollment::Enroll: company ID [%1%] - Already enrolled for company id [%2%], unenrolling",
                   companyId, current);
    Unenroll();
  }
  if (!m_SecureNetwork) {
    return;
  }
  ksbcommand::BCommand request(kEnrollType, kCommandClass);
  request.SetParamUInt(kParamCompanyId, companyId);
  const std::weak_ptr<JumpGateEnrollment> weakSelf = weak_from_this();
  m_SecureNetwork->SendBCommandToPalliskID(
      kspalliskid::PalliskID(kServiceDeviceId), request,
      [weakSelf, companyId](const boost::system::error_code& error, const ksbcommand::BCommand& answer) {
        if (const auto self = weakSelf.lock()) {
          self->HandleEnrollAnswer(companyId, static_cast<bool>(error), ksstd::Utf8ToWide(error.message()), answer);
        }
      });
}

void JumpGateEnrollment::HandleEnrollAnswer(CompanyId companyId, bool failed, const std::wstring& error,
                                            const ksbcommand::BCommand& answer) {
  if (failed) {
    kslogging::Log(kslogging::Error, L"JumpGateEnrollment::Enroll: company ID [%1%] - Request failed: %2%", companyId,
                   error);
    return;
  }
  const std::optional<std::uint32_t> result = ResultOf(answer);
  if (result != std::optional<std::uint32_t>(0)) {
    const wchar_t* text = EnrollErrorCodeToString(result.value_or(0));
    kslogging::Log(kslogging::Error, L"JumpGateEnrollment::Enroll: Company ID [%1%] - Received error: [%2%]",
                   companyId, text);
    return;
  }
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings || m_CompanyId.Get() == companyId) {
    return;
  }
  m_CompanyId.Set(companyId);
  SetFlag(*settings, MachineSettings::kAccessGatewayEnrolled, true);
  SetFlag(*settings, MachineSettings::kAccessGatewayConfigDataAllocated, true);
  SetFlag(*settings, MachineSettings::kAccessGatewayEndpointDataAllocated, true);
  kslogging::Log(kslogging::Info, L"JumpGateEnrollment::Enroll: company ID [%1%] - Device is enrolled as JumpGate",
                 companyId);
}

void JumpGateEnrollment::Unenroll() {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return;
  }
  if (!settings->GetBool(MachineSettings::kAccessGatewayEnrolled)) {
    kslogging::Log(kslogging::Info, L"JumpGateEnrollment::UnenrollWhenLoggedIn: JumpGate device already unenrolled");
    return;
  }
  if (!m_SecureNetwork) {
    return;
  }
  const std::weak_ptr<JumpGateEnrollment> weakSelf = weak_from_this();
  m_SecureNetwork->SendBCommandToPalliskID(
      kspalliskid::PalliskID(kServiceDeviceId), ksbcommand::BCommand(kUnenrollType, kCommandClass),
      [weakSelf](const boost::system::error_code& error, const ksbcommand::BCommand& answer) {
        if (const auto self = weakSelf.lock()) {
          self->HandleUnenrollAnswer(static_cast<bool>(error), ksstd::Utf8ToWide(error.message()), answer);
        }
      });
}

void JumpGateEnrollment::HandleUnenrollAnswer(bool failed, const std::wstring& error,
                                              const ksbcommand::BCommand& answer) {
  if (failed) {
    kslogging::Log(kslogging::Error, L"JumpGateEnrollment::Unenroll: Request failed: %1%", error);
    return;
  }
  const std::optional<std::uint32_t> result = ResultOf(answer);
  if (result != std::optional<std::uint32_t>(0)) {
    kslogging::Log(kslogging::Error, L"JumpGateEnrollment::Unenroll: Received error with code [%1%]",
                   result ? std::to_wstring(*result) : std::wstring(L"missing"));
    return;
  }
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return;
  }
  m_CompanyId.Set(0);
  SetFlag(*settings, MachineSettings::kAccessGatewayEnrolled, false);
  kslogging::Log(kslogging::Info, L"JumpGateEnrollment::Unenroll: Device is unenrolled");
}

void JumpGateEnrollment::StartUnenrollmentWatch() { StartUnenrollWatch(); }

void JumpGateEnrollment::StartEnrollmentWatch(const std::shared_ptr<MDv2::IManagedDeviceModule>& module) {
  const auto managedDevice = std::dynamic_pointer_cast<MDv2::IManagedDeviceCompany>(module);
  if (!managedDevice) {
    kslogging::Log(kslogging::Error,
                   L"JumpGateEnrollment::Start: The device management reports no company. JumpGate cannot be enrolled.");
    return;
  }
  Start(managedDevice);
}

ksstd::SignalConnection JumpGateEnrollment::SubscribeEnrollmentState(StateCallback callback) {
  return m_CompanyId.SubscribeChanged([callback = std::move(callback)](const CompanyId& oldId, const CompanyId& newId) {
    callback(static_cast<std::int32_t>(oldId), static_cast<std::int32_t>(newId));
  });
}

}  // namespace ksvornick
