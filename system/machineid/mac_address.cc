#include "system/machineid/mac_address.h"

#include "base/exception.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <cwctype>
#include <vector>

namespace ksmidhandling {

namespace {

[[noreturn]] void ThrowMacParseError() { throw ksstd::CException(std::string("MACaddress: parse error")); }

int HexDigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') {
    return c - L'0';
  }
  if (c >= L'A' && c <= L'F') {
    return c - L'A' + 10;
  }
  return -1;
}

// The whole part must be hexadecimal digits: reading only a leading run of
// digits would turn "FG" into 0x0F and accept a misspelt address.
std::uint8_t ParseMacByte(std::wstring_view part) {
  if (part.empty()) {
    ThrowMacParseError();
  }
  unsigned value = 0;
  for (wchar_t c : part) {
    const int digit = HexDigitValue(c);
    if (digit < 0) {
      ThrowMacParseError();
    }
    value = value * 16 + static_cast<unsigned>(digit);
    if (value >= 256) {
      ThrowMacParseError();
    }
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

MACaddress::MACaddress(const std::uint8_t* bytes) { std::copy_n(bytes, kSize, m_Bytes.begin()); }

bool MACaddress::IsZero() const {
  return std::all_of(m_Bytes.begin(), m_Bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool MACaddress::HasSameVendorPrefix(const MACaddress& other) const {
  return std::equal(m_Bytes.begin(), m_Bytes.begin() + 3, other.m_Bytes.begin());
}

std::wstring MacAddressToString(const MACaddress& mac, MacSeparator separator, bool upperCase) {
  const wchar_t* digits = upperCase ? L"0123456789ABCDEF" : L"0123456789abcdef";
  wchar_t between = 0;
  if (separator == MacSeparator::kColon) {
    between = L':';
  } else if (separator == MacSeparator::kDash) {
    between = L'-';
  }
  std::wstring text;
  text.reserve(17);
  for (std::size_t i = 0; i < MACaddress::kSize; ++i) {
    if (i != 0 && between != 0) {
      text.push_back(between);
    }
    const std::uint8_t byte = mac.GetBytes()[i];
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

MACaddress ParseMacAddress(const std::wstring& text) {
  if (text.empty()) {
    return MACaddress();
  }
  std::wstring upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return std::towupper(c); });
  if (upper.size() != 17 && upper.size() != 12) {
    ThrowMacParseError();
  }
  std::vector<std::wstring> parts;
  boost::split(parts, upper, boost::is_any_of(L":-"));

  MACaddress::Bytes bytes{};
  if (parts.size() == MACaddress::kSize) {
    for (std::size_t i = 0; i < MACaddress::kSize; ++i) {
      bytes[i] = ParseMacByte(parts[i]);
    }
  } else if (parts.size() == 1 && parts[0].size() == 2 * MACaddress::kSize) {
    const std::wstring_view digits(parts[0]);
    for (std::size_t i = 0; i < MACaddress::kSize; ++i) {
      bytes[i] = ParseMacByte(digits.substr(2 * i, 2));
    }
  } else {
    ThrowMacParseError();
  }
  return MACaddress(bytes);
}

}  // namespace ksmidhandling
