#include "agent/framework/mid_configuration.h"

#include "agent/framework/mid/mid_handlings.h"
#include "agent/framework/vornick_device.h"
#include "base/log_format.h"
#include "settings/core/settings_interfaces.h"
#include "system/machineid/mid_handling_factory.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace ksvornick {

namespace {

constexpr char kJumpTargetDeviceType[] = "JumpTarget";

std::wstring ReadString(const std::shared_ptr<kssettings::ISettings>& settings, const wchar_t* key) {
  if (!settings || !settings->IsPropertyRegistered(key)) {
    return {};
  }
  return settings->GetString(key);
}

}  // namespace

MIDConfiguration::MIDConfiguration(std::weak_ptr<kssettings::ISettings> machineSettings, Registration registration)
    : m_MachineSettings(std::move(machineSettings)), m_Registration(std::move(registration)) {}

MIDConfiguration::~MIDConfiguration() = default;

bool MIDConfiguration::Setup(IVornickDevice& device) { return Configure(device); }

bool MIDConfiguration::Configure(const std::shared_ptr<IVornickDevice>& device) {
  if (!device) {
    throw std::logic_error("nn_checked nullable is null");
  }
  return Configure(*device);
}

bool MIDConfiguration::Configure(IVornickDevice& device) {
  std::shared_ptr<ksnetwork::IMIDHandlingFactory> factory;
  if (device.GetDeviceTypeName() == kJumpTargetDeviceType) {
    const std::shared_ptr<kssettings::ISettings> settings = m_MachineSettings.lock();
    const std::wstring deploymentId = ReadString(settings, L"CompanyDeploymentID");
    // Only required to be present: it ties the deployment to this container.
    const std::wstring attractionGuid = ReadString(settings, L"MIDAttractionGUID");
    if (deploymentId.empty() || attractionGuid.empty()) {
      kslogging::Log(kslogging::Error,
                     L"[Vornick] CompanyDeploymentID and/or MIDAttractionGUID missing for JumpTarget!");
      return false;
    }
    factory = std::make_shared<ContainerMIDHandlingFactory>(deploymentId);
  } else {
    const bool useAdapterAddress = device.UsesAdapterAddress();
    std::string identityText = device.GetIdentityText();
    std::wstring identifierV2 = device.GetMachineIdentifierV2();
    std::wstring identifier = device.GetMachineIdentifier();
    factory = std::make_shared<MIDHandlingFactory>(std::move(identifier), std::move(identifierV2),
                                                   std::move(identityText), useAdapterAddress);
  }
  m_Factory = factory;
  if (m_Registration) {
    m_Registration(std::move(factory));
  } else {
    ksnetwork::RegisterMIDHandlingFactory(std::move(factory));
  }
  return true;
}

std::shared_ptr<ksnetwork::IMIDHandlingFactory> MIDConfiguration::GetFactory() const { return m_Factory; }

std::shared_ptr<MIDConfiguration> CreateMIDConfiguration(std::weak_ptr<kssettings::ISettings> machineSettings) {
  return std::make_shared<MIDConfiguration>(std::move(machineSettings));
}

}  // namespace ksvornick
