#include "system/machineid/mid_handling.h"

#include "base/byte_array.h"
#include "base/string_conversion.h"
#include "crypto/legacy/legacy_byte_array_cipher.h"

#include <algorithm>
#include <cctype>

namespace ksmid {

MACAddressSelection::~MACAddressSelection() = default;

ksmidhandling::MACaddress MACAddressSelection::GetMACAddress(std::int32_t version) const {
  const auto found = m_Macs.find(version);
  return found == m_Macs.end() ? ksmidhandling::MACaddress() : found->second;
}

void MACAddressSelection::SetMACAddress(std::int32_t version, const ksmidhandling::MACaddress& mac) {
  m_Macs[version] = mac;
}

MIDInformation::MIDInformation(std::wstring baseName, std::optional<std::wstring> firstAlternativeName,
                               std::optional<std::wstring> secondAlternativeName)
    : m_BaseName(std::move(baseName)),
      m_FirstAlternativeName(std::move(firstAlternativeName)),
      m_SecondAlternativeName(std::move(secondAlternativeName)) {}

std::wstring MIDInformation::GetBaseName() const { return m_BaseName; }

std::optional<std::wstring> MIDInformation::GetFirstAlternativeName() const { return m_FirstAlternativeName; }

std::optional<std::wstring> MIDInformation::GetSecondAlternativeName() const { return m_SecondAlternativeName; }

std::shared_ptr<IMIDInformation> CreateMIDInformation(std::wstring baseName,
                                                      std::optional<std::wstring> firstAlternativeName,
                                                      std::optional<std::wstring> secondAlternativeName) {
  return std::make_shared<MIDInformation>(std::move(baseName), std::move(firstAlternativeName),
                                          std::move(secondAlternativeName));
}

MIDHandling::MIDHandling(std::shared_ptr<MACAddressSelection> macSelection,
                         std::shared_ptr<IMIDInformation> information)
    : m_MacSelection(std::move(macSelection)), m_Information(std::move(information)) {}

std::wstring MIDHandling::GetMACPart() {
  const std::wstring placeholder(kMACPartLength, L'~');
  if (!m_MacSelection) {
    return placeholder;
  }
  const ksmidhandling::MACaddress mac = m_MacSelection->GetMACAddress(GetMIDVersion());
  if (mac.IsZero()) {
    return placeholder;
  }
  std::wstring part = ksmidhandling::MacAddressToString(mac, ksmidhandling::MacSeparator::kNone, false);
  if (part.size() < kMACPartLength) {
    part.insert(0, kMACPartLength - part.size(), L'~');
  }
  part.resize(kMACPartLength);
  return part;
}

std::wstring MIDHandling::HashText(const std::wstring& text) {
  const std::string utf8 = ksstd::WideToUtf8Checked(text, false);
  const std::string upper =
      kslegacyencryption::CalculateMD5Hex(ksstd::ConvertStringToByteArrayTuple(utf8, false));
  std::wstring hash;
  hash.reserve(upper.size());
  for (char c : upper) {
    hash.push_back(static_cast<wchar_t>(std::tolower(static_cast<unsigned char>(c))));
  }
  return hash;
}

std::wstring MIDHandling::GetHashedBaseName() const {
  if (!m_Information) {
    return std::wstring(kHashLength, L'~');
  }
  return HashText(m_Information->GetBaseName());
}

std::wstring MIDHandling::GetHashedFirstAlternative() const {
  if (m_Information) {
    if (const auto name = m_Information->GetFirstAlternativeName()) {
      return HashText(*name);
    }
  }
  return std::wstring(kHashLength, L'~');
}

std::shared_ptr<MACAddressSelection> MIDHandling::GetMACAddressSelection() const { return m_MacSelection; }

}  // namespace ksmid
