#pragma once

// The per-version machine identifier (MID) computations and what they are
// made of. Each MID version has a handling; the agent framework supplies the
// concrete versions, which put a fixed prefix, texts of the agent, the MAC
// part and the hashed names together. This file holds the shared parts: the
// MAC chosen for each version, the names that are hashed, and the
// operations that turn them into fixed-width MID fragments.

#include "system/machineid/mac_address.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ksmid {

// The MAC address used for each MID version. The network sessions derive a
// selection that fills the map once, in its constructor, and keeps each
// version's choice stable across restarts; afterwards it is only read, from
// any thread.
class MACAddressSelection {
 public:
  virtual ~MACAddressSelection() = 0;

  // The MAC stored for exactly this version; the zero MAC when there is none.
  ksmidhandling::MACaddress GetMACAddress(std::int32_t version) const;

 protected:
  MACAddressSelection() = default;
  // For the derived constructor only.
  void SetMACAddress(std::int32_t version, const ksmidhandling::MACaddress& mac);

 private:
  std::map<std::int32_t, ksmidhandling::MACaddress> m_Macs;
};

// The names hashed into the MID. Immutable.
class IMIDInformation {
 public:
  virtual ~IMIDInformation() = default;
  virtual std::wstring GetBaseName() const = 0;
  virtual std::optional<std::wstring> GetFirstAlternativeName() const = 0;
  virtual std::optional<std::wstring> GetSecondAlternativeName() const = 0;
};

class MIDInformation : public IMIDInformation {
 public:
  MIDInformation(std::wstring baseName, std::optional<std::wstring> firstAlternativeName,
                 std::optional<std::wstring> secondAlternativeName);

  std::wstring GetBaseName() const override;
  std::optional<std::wstring> GetFirstAlternativeName() const override;
  std::optional<std::wstring> GetSecondAlternativeName() const override;

 private:
  const std::wstring m_BaseName;
  const std::optional<std::wstring> m_FirstAlternativeName;
  const std::optional<std::wstring> m_SecondAlternativeName;
};

std::shared_ptr<IMIDInformation> CreateMIDInformation(std::wstring baseName,
                                                      std::optional<std::wstring> firstAlternativeName,
                                                      std::optional<std::wstring> secondAlternativeName);

class IMIDHandling {
 public:
  virtual ~IMIDHandling() = default;
  virtual std::wstring GetMID() = 0;
  virtual std::int32_t GetMIDVersion() = 0;
  virtual std::wstring GetMIDPrefix() = 0;
};

// Base of the concrete MID versions. Never fails for lack of inputs: a
// missing MAC or name gives a placeholder of "~" of the same width.
class MIDHandling : public IMIDHandling {
 public:
  static constexpr std::size_t kMACPartLength = 12;
  static constexpr std::size_t kHashLength = 32;

  // `information` may be empty.
  MIDHandling(std::shared_ptr<MACAddressSelection> macSelection, std::shared_ptr<IMIDInformation> information);

  // Twelve lower-case hexadecimal digits of the MAC chosen for this
  // handling's version, or twelve "~" when there is none.
  std::wstring GetMACPart();
  // 32 lower-case hexadecimal digits of the MD5 digest of the UTF-8 form of
  // `text`; a text that is not valid Unicode is hashed as no bytes.
  static std::wstring HashText(const std::wstring& text);
  // HashText of the base name; 32 "~" without an information object.
  std::wstring GetHashedBaseName() const;
  // HashText of the first alternative name; 32 "~" when there is none.
  std::wstring GetHashedFirstAlternative() const;
  std::shared_ptr<MACAddressSelection> GetMACAddressSelection() const;

 private:
  const std::shared_ptr<MACAddressSelection> m_MacSelection;
  const std::shared_ptr<IMIDInformation> m_Information;
};

}  // namespace ksmid
