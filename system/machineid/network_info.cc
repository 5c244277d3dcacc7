#include "system/machineid/network_info.h"

#include "base/log_format.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/ip/address.hpp>
#include <net/if.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <map>

namespace ksmidhandling {

namespace {

std::uint32_t HostOrderIPv4(const std::array<std::uint8_t, 16>& bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// Unsigned decimal digits only, within 32 bits: "-1" and "+1" are not read.
std::optional<std::uint32_t> ParseDecimalUInt32(const std::wstring& text) {
  std::string digits;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') {
      return std::nullopt;
    }
    digits.push_back(static_cast<char>(c));
  }
  std::uint32_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [next, error] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || error != std::errc() || next != end) {
    return std::nullopt;
  }
  return value;
}

IpAddress ToIpAddress(const InterfaceAddress& item) {
  if (item.family == AddressFamily::kIPv4) {
    return IpAddress(boost::asio::ip::address_v4(HostOrderIPv4(item.address)));
  }
  boost::asio::ip::address_v6::bytes_type bytes;
  std::copy(item.address.begin(), item.address.end(), bytes.begin());
  return IpAddress(boost::asio::ip::address_v6(bytes, 0));
}

}  // namespace

bool NetworkEntry::IsValid() const { return address != 0 && prefix >= 1 && prefix <= 32 && !mac.IsZero(); }

std::uint32_t NetworkEntry::GetBroadcastAddress() const {
  const unsigned hostBits = (32u - prefix) % 32u;
  return address | ((std::uint32_t{1} << hostBits) - 1);
}

std::wstring NetworkEntryToString(const NetworkEntry& entry) {
  return std::to_wstring(entry.address) + L";" + std::to_wstring(entry.prefix) + L";" +
         MacAddressToString(entry.mac, MacSeparator::kNone, true);
}

std::optional<NetworkEntry> ParseNetworkEntry(const std::wstring& text) {
  std::vector<std::wstring> parts;
  boost::split(parts, text, boost::is_any_of(L";"), boost::token_compress_on);
  if (parts.size() != 3) {
    return std::nullopt;
  }
  const auto address = ParseDecimalUInt32(parts[0]);
  const auto prefix = ParseDecimalUInt32(parts[1]);
  if (!address || !prefix || *prefix >= 33) {
    return std::nullopt;
  }
  NetworkEntry entry;
  entry.address = *address;
  entry.prefix = static_cast<std::uint8_t>(*prefix);
  entry.mac = ParseMacAddress(parts[2]);
  return entry;
}

WakeOnLanPacket BuildWakeOnLanPacket(const NetworkEntry& entry) {
  WakeOnLanPacket packet;
  std::fill_n(packet.begin(), 6, 0xFF);
  for (std::size_t copy = 0; copy < 16; ++copy) {
    std::copy(entry.mac.GetBytes().begin(), entry.mac.GetBytes().end(), packet.begin() + 6 + copy * 6);
  }
  return packet;
}

NetworkInfo::NetworkInfo() : m_Source(CreateSystemInterfaceSource()) {}

NetworkInfo::NetworkInfo(std::shared_ptr<IInterfaceSource> source) : m_Source(std::move(source)) {}

std::vector<NetworkEntry> NetworkInfo::GetNetworks() const {
  const InterfaceListing listing = m_Source->ListInterfaces();
  if (listing.error != 0) {
    kslogging::Log(kslogging::Error, L"NetworkInfo: Unable to enumerate interfaces");
    return {};
  }
  std::map<std::string, NetworkEntry> byName;
  for (const InterfaceAddress& item : listing.items) {
    const bool upOrBroadcast = (item.flags & IFF_UP) != 0 || item.hasBroadcast;
    if (item.family != AddressFamily::kIPv4 || (item.flags & IFF_LOOPBACK) != 0 || !upOrBroadcast ||
        !item.netmask) {
      continue;
    }
    const auto mac = m_Source->GetHardwareAddress(item.name);
    if (!mac) {
      kslogging::Log(kslogging::Error, L"NetworkInfo: Unable to get MAC from %1%", item.name);
      continue;
    }
    NetworkEntry entry;
    entry.address = HostOrderIPv4(item.address);
    // A netmask is leading ones; counting them from the top gives 0 for 0.
    entry.prefix = static_cast<std::uint8_t>(std::countl_one(HostOrderIPv4(*item.netmask)));
    entry.mac = *mac;
    byName[item.name] = entry;
  }
  std::vector<NetworkEntry> networks;
  for (const auto& [name, entry] : byName) {
    if (entry.mac.IsZero()) {
      continue;
    }
    if (entry.IsValid()) {
      networks.push_back(entry);
    } else {
      kslogging::Log(kslogging::Warning, L"NetworkInfo::AddNetwork %1%", NetworkEntryToString(entry));
    }
  }
  return networks;
}

std::vector<IpAddress> NetworkInfo::LocalIPAddresses(AddressFamilyFilter filter) const {
  const InterfaceListing listing = m_Source->ListInterfaces();
  if (listing.error != 0) {
    kslogging::Log(kslogging::Error, L"LocalIPAddresses: getifaddrs failed with error cose %1%", listing.error);
    return {};
  }
  std::vector<IpAddress> addresses;
  for (const InterfaceAddress& item : listing.items) {
    if (item.family == AddressFamily::kOther || (item.flags & IFF_UP) == 0 || (item.flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    if ((filter == kIPv4Only && item.family != AddressFamily::kIPv4) ||
        (filter == kIPv6Only && item.family != AddressFamily::kIPv6)) {
      continue;
    }
    IpAddress address = ToIpAddress(item);
    if (!address.is_unspecified()) {
      addresses.push_back(address);
    }
  }
  return addresses;
}

std::vector<std::wstring> NetworkInfo::LocalIPv4AddressStrings() const {
  std::vector<std::wstring> texts;
  for (const IpAddress& address : LocalIPAddresses(kIPv4Only)) {
    texts.push_back(IPv4ToString(address.to_v4().to_uint()));
  }
  return texts;
}

std::wstring JoinLocalIPv4Addresses(std::size_t maxCount, const NetworkInfo& info) {
  std::vector<std::wstring> texts = info.LocalIPv4AddressStrings();
  if (maxCount != 0 && maxCount < texts.size()) {
    texts.resize(maxCount);
  }
  std::wstring joined;
  for (const std::wstring& text : texts) {
    if (!joined.empty()) {
      joined += L",";
    }
    joined += text;
  }
  return joined;
}

std::uint32_t GetPrimaryLocalIPv4(const NetworkInfo& info) {
  std::uint32_t last = 0;
  for (const std::wstring& text : info.LocalIPv4AddressStrings()) {
    const std::uint32_t address = ParseIPv4ToUInt32(text);
    if (!IsInExcludedNetwork(IpAddress(boost::asio::ip::address_v4(address)))) {
      return address;
    }
    last = address;
  }
  return last;
}

}  // namespace ksmidhandling
