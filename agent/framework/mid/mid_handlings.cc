#include "agent/framework/mid/mid_handlings.h"

#include "agent/startup/branding.h"
#include "base/string_conversion.h"

#include <utility>

namespace ksvornick {

namespace {

constexpr std::size_t kAdapterAddressLength = ksmid::MIDHandling::kMACPartLength;

// The layout shared by every device MID version.
std::wstring ComposeDeviceMID(ksmid::MIDHandling& handling, const std::wstring& identifier,
                              const std::string& identityText, bool useAdapterAddress) {
  std::wstring adapterAddress;
  if (useAdapterAddress) {
    adapterAddress = handling.GetMACPart();
  }
  adapterAddress = FitMIDField(std::move(adapterAddress), kAdapterAddressLength);

  // The agent vouches for its identity with its own text; other programs
  // built from this code use the hardware's secondary value.
  const std::wstring identityHash = ksbranding::IsAgent()
                                        ? ksmid::MIDHandling::HashText(ksstd::Utf8ToWide(identityText))
                                        : handling.GetHashedFirstAlternative();

  return handling.GetMIDPrefix() + FitMIDField(identifier, kMIDIdentifierLength) + adapterAddress + L"<" +
         identityHash + handling.GetHashedBaseName();
}

}  // namespace

std::wstring FitMIDField(std::wstring text, std::size_t width) {
  text.resize(width, kMIDFiller);
  return text;
}

std::wstring ConvertDeploymentIdentifier(const std::wstring& deploymentId) {
  std::wstring converted;
  converted.reserve(deploymentId.size());
  for (const wchar_t c : deploymentId) {
    if ((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L':') {
      converted.push_back(c);
    } else if (c >= L'A' && c <= L'Z') {
      converted.push_back(static_cast<wchar_t>(c - L'A' + L'a'));
    } else {
      converted.push_back(kMIDFiller);
    }
  }
  return converted;
}

MIDHandlingV0::MIDHandlingV0(std::shared_ptr<ksmid::MACAddressSelection> macSelection,
                             std::shared_ptr<ksmid::IMIDInformation> information, std::wstring identifier,
                             std::string identityText, bool useAdapterAddress)
    : ksmid::MIDHandling(std::move(macSelection), std::move(information)),
      m_Identifier(std::move(identifier)),
      m_IdentityText(std::move(identityText)),
      m_UseAdapterAddress(useAdapterAddress) {}

std::wstring MIDHandlingV0::GetMID() {
  return ComposeDeviceMID(*this, m_Identifier, m_IdentityText, m_UseAdapterAddress);
}

MIDHandlingV2::MIDHandlingV2(std::shared_ptr<ksmid::MACAddressSelection> macSelection,
                             std::shared_ptr<ksmid::IMIDInformation> information, std::wstring identifier,
                             std::string identityText, bool useAdapterAddress)
    : ksmid::MIDHandling(std::move(macSelection), std::move(information)),
      m_Identifier(std::move(identifier)),
      m_IdentityText(std::move(identityText)),
      m_UseAdapterAddress(useAdapterAddress) {}

std::wstring MIDHandlingV2::GetMID() {
  return ComposeDeviceMID(*this, m_Identifier, m_IdentityText, m_UseAdapterAddress);
}

ContainerMIDHandlingV0::ContainerMIDHandlingV0(std::shared_ptr<ksmid::MACAddressSelection> macSelection,
                                               std::shared_ptr<ksmid::IMIDInformation> information,
                                               const std::wstring& deploymentId)
    : ksmid::MIDHandling(std::move(macSelection), std::move(information)),
      // Both container tags have the same length.
      m_DeploymentId(FitMIDField(ConvertDeploymentIdentifier(deploymentId),
                                 kContainerMIDLength - std::wstring(L"container00").size())) {}

std::wstring ContainerMIDHandlingV0::GetMID() { return GetMIDPrefix() + m_DeploymentId; }

MIDHandlingFactory::MIDHandlingFactory(std::wstring machineIdentifier, std::wstring machineIdentifierV2,
                                       std::string identityText, bool useAdapterAddress)
    : m_MachineIdentifier(std::move(machineIdentifier)),
      m_MachineIdentifierV2(std::move(machineIdentifierV2)),
      m_IdentityText(std::move(identityText)),
      m_UseAdapterAddress(useAdapterAddress) {}

std::shared_ptr<ksmid::IMIDHandling> MIDHandlingFactory::CreateMIDHandling(
    std::int32_t version, std::shared_ptr<ksmid::MACAddressSelection> macSelection,
    std::shared_ptr<ksmid::IMIDInformation> information) const {
  switch (version) {
    case 0:
      return std::make_shared<MIDHandlingV0>(std::move(macSelection), std::move(information), m_MachineIdentifier,
                                             m_IdentityText, m_UseAdapterAddress);
    case 1:
      return std::make_shared<MIDHandlingV1>(std::move(macSelection), std::move(information), m_MachineIdentifier,
                                             m_IdentityText, m_UseAdapterAddress);
    case 2:
      return std::make_shared<MIDHandlingV2>(std::move(macSelection), std::move(information), m_MachineIdentifierV2,
                                             m_IdentityText, m_UseAdapterAddress);
    default:
      return nullptr;
  }
}

ContainerMIDHandlingFactory::ContainerMIDHandlingFactory(std::wstring deploymentId)
    : m_DeploymentId(std::move(deploymentId)) {}

std::shared_ptr<ksmid::IMIDHandling> ContainerMIDHandlingFactory::CreateMIDHandling(
    std::int32_t version, std::shared_ptr<ksmid::MACAddressSelection> macSelection,
    std::shared_ptr<ksmid::IMIDInformation> information) const {
  switch (version) {
    case 0:
      return std::make_shared<ContainerMIDHandlingV0>(std::move(macSelection), std::move(information),
                                                      m_DeploymentId);
    case 1:
      return std::make_shared<ContainerMIDHandlingV1>(std::move(macSelection), std::move(information),
                                                      m_DeploymentId);
    default:
      return nullptr;
  }
}

}  // namespace ksvornick
