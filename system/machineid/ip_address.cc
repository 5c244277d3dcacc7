#include "system/machineid/ip_address.h"

#include "base/string_conversion.h"
#include "crypto/encrypt/crc32.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

namespace ksmidhandling {

namespace {

using NetworkList = std::vector<std::pair<IpAddress, unsigned>>;

// Texts outside ASCII cannot be addresses; dropping them keeps the parse a
// plain failure.
std::string AsciiOf(const std::wstring& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (wchar_t c : text) {
    if (c <= 0 || c > 0x7f) {
      return std::string();
    }
    narrow.push_back(static_cast<char>(c));
  }
  return narrow;
}

std::optional<boost::asio::ip::address_v6> TryParseV6(const std::string& text) {
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address_v6(text, error);
  if (error) {
    return std::nullopt;
  }
  return address;
}

std::optional<boost::asio::ip::address_v4> TryParseV4(const std::string& text) {
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address_v4(text, error);
  if (error) {
    return std::nullopt;
  }
  return address;
}

template <std::size_t N>
bool LeadingBitsEqual(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                      unsigned prefix) {
  prefix = std::min<unsigned>(prefix, N * 8);
  const unsigned wholeBytes = prefix / 8;
  if (!std::equal(a.begin(), a.begin() + wholeBytes, b.begin())) {
    return false;
  }
  const unsigned restBits = prefix % 8;
  if (restBits == 0) {
    return true;
  }
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - restBits));
  return (a[wholeBytes] & mask) == (b[wholeBytes] & mask);
}

NetworkList ParseNetworkList(std::initializer_list<std::pair<const char*, unsigned>> texts) {
  NetworkList list;
  for (const auto& [text, prefix] : texts) {
    list.emplace_back(boost::asio::ip::make_address(text), prefix);
  }
  return list;
}

const NetworkList& SpecialNetworks() {
  // Built once; a function-local static is initialised exactly once even
  // when several threads ask first.
  static const NetworkList list = ParseNetworkList({
      {"10.0.0.0", 8},
      {"172.16.0.0", 12},
      {"127.0.0.1", 8},
      {"192.168.0.0", 16},
      {"169.254.0.0", 16},
      {"0.0.0.0", 8},
      {"fe80::", 10},
      {"fc00::", 7},
      {"::1", 128},
      {"7.0.0.0", 8},
  });
  return list;
}

const NetworkList& ExcludedNetworks() {
  static const NetworkList list = ParseNetworkList({{"7.0.0.0", 8}});
  return list;
}

bool MatchesAny(const IpAddress& address, const NetworkList& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& network) { return AddressMatchesNetwork(address, network.first, network.second); });
}

}  // namespace

IpAddress ParseAddress(const std::wstring& text) {
  const std::string narrow = AsciiOf(text);
  if (auto v6 = TryParseV6(narrow)) {
    return IpAddress(*v6);
  }
  if (auto v4 = TryParseV4(narrow)) {
    return IpAddress(*v4);
  }
  return IpAddress(boost::asio::ip::address_v4::any());
}

std::uint32_t ParseIPv4ToUInt32(const std::wstring& text) {
  if (auto v4 = TryParseV4(AsciiOf(text))) {
    return v4->to_uint();
  }
  return 0;
}

std::wstring IPv4ToString(std::uint32_t address) {
  return ksstd::Utf8ToWide(boost::asio::ip::address_v4(address).to_string());
}

std::uint32_t AddressToUInt32(const IpAddress& address) {
  if (address.is_v4()) {
    return address.to_v4().to_uint();
  }
  const auto bytes = address.to_v6().to_bytes();
  return ksencrypt::CalculateCrc32c(bytes.data(), bytes.size());
}

bool AddressMatchesNetwork(const IpAddress& address, const IpAddress& network, unsigned prefix) {
  if (address.is_v4() != network.is_v4()) {
    return false;
  }
  if (address.is_v4()) {
    return LeadingBitsEqual(address.to_v4().to_bytes(), network.to_v4().to_bytes(), prefix);
  }
  return LeadingBitsEqual(address.to_v6().to_bytes(), network.to_v6().to_bytes(), prefix);
}

bool IsSpecialNetworkAddress(const IpAddress& address) { return MatchesAny(address, SpecialNetworks()); }

bool IsInExcludedNetwork(const IpAddress& address) { return MatchesAny(address, ExcludedNetworks()); }

std::string BracketIPv6Host(const std::string& host) {
  if (TryParseV6(host)) {
    return "[" + host + "]";
  }
  return host;
}

std::wstring FormatEndpoint(const std::wstring& host, std::uint16_t port) {
  return ksstd::Utf8ToWide(BracketIPv6Host(ksstd::WideToUtf8(host))) + L":" + std::to_wstring(port);
}

std::wstring StripPort(const std::wstring& text) {
  if (auto v6 = TryParseV6(AsciiOf(text))) {
    return ksstd::Utf8ToWide(v6->to_string());
  }
  const std::size_t colon = text.rfind(L':');
  std::wstring host = colon == std::wstring::npos ? text : text.substr(0, colon);
  if (host.size() >= 2 && host.front() == L'[' && host.back() == L']') {
    std::wstring inside = host.substr(1, host.size() - 2);
    if (TryParseV6(AsciiOf(inside))) {
      return inside;
    }
  }
  return host;
}

std::optional<std::uint16_t> ParsePort(const std::wstring& text) {
  const std::size_t colon = text.rfind(L':');
  if (colon == std::wstring::npos || TryParseV6(AsciiOf(text))) {
    return std::nullopt;
  }
  const std::string digits = AsciiOf(text.substr(colon + 1));
  // from_chars takes no sign and no blanks, unlike stream-based casts that
  // read "-1" as 65535.
  std::uint16_t port = 0;
  const char* end = digits.data() + digits.size();
  const auto [next, error] = std::from_chars(digits.data(), end, port);
  if (digits.empty() || error != std::errc() || next != end) {
    return std::nullopt;
  }
  return port;
}

std::wstring IPVersionToString(int version) {
  switch (version) {
    case 0:
      return std::wstring();
    case 1:
      return L"v4";
    case 2:
      return L"v6";
    default:
      return std::to_wstring(version);
  }
}

}  // namespace ksmidhandling
