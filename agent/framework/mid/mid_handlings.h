#pragma once

// The agent's machine identifiers (MIDs): the handlings that lay out the
// text of each MID version and the two factories the network sessions ask
// for them, one for ordinary devices and one for an agent that runs as a
// jump target inside a container.
//
// Device MID, 118 characters:
//   tag (9) | identifier (32) | adapter address (12) | "<" |
//   identity hash (32) | hardware hash (32)
// Container MID, 112 characters:
//   tag (11) | converted deployment identifier (101)
// Every field has a fixed width: a short field is filled on the right with
// kMIDFiller, a long one is cut. Missing inputs never fail; their fields
// become filler.
//
// Handlings hold their inputs and never change them, so their text is the
// same for their whole life and any thread may ask for it.

#include "system/machineid/mid_handling.h"
#include "system/machineid/mid_handling_factory.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ksvornick {

inline constexpr wchar_t kMIDFiller = L'~';
inline constexpr std::size_t kDeviceMIDLength = 118;
inline constexpr std::size_t kContainerMIDLength = 112;
inline constexpr std::size_t kMIDIdentifierLength = 32;
inline constexpr std::int32_t kDeviceMIDFlags = 6144;
inline constexpr std::int32_t kContainerMIDFlags = 16384;

// `text` cut or filled on the right with kMIDFiller to `width` characters.
std::wstring FitMIDField(std::wstring text, std::size_t width);

// ASCII letters and digits as their lower-case form, ":" kept, every other
// character replaced by kMIDFiller; the length is unchanged.
std::wstring ConvertDeploymentIdentifier(const std::wstring& deploymentId);

// Versions 0 and 1 of the device MID; they differ only in version and tag.
class MIDHandlingV0 : public ksmid::MIDHandling {
 public:
  MIDHandlingV0(std::shared_ptr<ksmid::MACAddressSelection> macSelection,
                std::shared_ptr<ksmid::IMIDInformation> information, std::wstring identifier,
                std::string identityText, bool useAdapterAddress);

  std::wstring GetMID() override;
  std::int32_t GetMIDVersion() override { return 0; }
  // The tag.
  std::wstring GetMIDPrefix() override { return L"vornick00"; }

 private:
  const std::wstring m_Identifier;
  const std::string m_IdentityText;
  const bool m_UseAdapterAddress;
};

class MIDHandlingV1 : public MIDHandlingV0 {
 public:
  using MIDHandlingV0::MIDHandlingV0;
  std::int32_t GetMIDVersion() override { return 1; }
  std::wstring GetMIDPrefix() override { return L"vornick01"; }
};

// Version 2 is laid out as the earlier versions but built from the device's
// version-2 identifier.
class MIDHandlingV2 : public ksmid::MIDHandling {
 public:
  MIDHandlingV2(std::shared_ptr<ksmid::MACAddressSelection> macSelection,
                std::shared_ptr<ksmid::IMIDInformation> information, std::wstring identifier,
                std::string identityText, bool useAdapterAddress);

  std::wstring GetMID() override;
  std::int32_t GetMIDVersion() override { return 2; }
  std::wstring GetMIDPrefix() override { return L"vornick02"; }

 private:
  const std::wstring m_Identifier;
  const std::string m_IdentityText;
  const bool m_UseAdapterAddress;
};

class ContainerMIDHandlingV0 : public ksmid::MIDHandling {
 public:
  ContainerMIDHandlingV0(std::shared_ptr<ksmid::MACAddressSelection> macSelection,
                         std::shared_ptr<ksmid::IMIDInformation> information, const std::wstring& deploymentId);

  std::wstring GetMID() override;
  std::int32_t GetMIDVersion() override { return 0; }
  std::wstring GetMIDPrefix() override { return L"container00"; }

 private:
  // Converted and fitted to the width left after the tag.
  const std::wstring m_DeploymentId;
};

class ContainerMIDHandlingV1 : public ContainerMIDHandlingV0 {
 public:
  using ContainerMIDHandlingV0::ContainerMIDHandlingV0;
  std::int32_t GetMIDVersion() override { return 1; }
  std::wstring GetMIDPrefix() override { return L"container01"; }
};

// Versions 0, 1 and 2; flags kDeviceMIDFlags.
class MIDHandlingFactory : public ksnetwork::IMIDHandlingFactory {
 public:
  MIDHandlingFactory(std::wstring machineIdentifier, std::wstring machineIdentifierV2, std::string identityText,
                     bool useAdapterAddress);

  std::vector<std::int32_t> GetMIDVersions() const override { return {0, 1, 2}; }
  std::int32_t GetMIDFlags() const override { return kDeviceMIDFlags; }
  std::shared_ptr<ksmid::IMIDHandling> CreateMIDHandling(
      std::int32_t version, std::shared_ptr<ksmid::MACAddressSelection> macSelection,
      std::shared_ptr<ksmid::IMIDInformation> information) const override;

 private:
  const std::wstring m_MachineIdentifier;
  const std::wstring m_MachineIdentifierV2;
  const std::string m_IdentityText;
  const bool m_UseAdapterAddress;
};

// Versions 0 and 1; flags kContainerMIDFlags.
class ContainerMIDHandlingFactory : public ksnetwork::IMIDHandlingFactory {
 public:
  explicit ContainerMIDHandlingFactory(std::wstring deploymentId);

  std::vector<std::int32_t> GetMIDVersions() const override { return {0, 1}; }
  std::int32_t GetMIDFlags() const override { return kContainerMIDFlags; }
  std::shared_ptr<ksmid::IMIDHandling> CreateMIDHandling(
      std::int32_t version, std::shared_ptr<ksmid::MACAddressSelection> macSelection,
      std::shared_ptr<ksmid::IMIDInformation> information) const override;

 private:
  const std::wstring m_DeploymentId;
};

}  // namespace ksvornick
