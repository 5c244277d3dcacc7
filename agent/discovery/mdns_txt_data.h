#pragma once

// What one DNS-SD announcement of the device says, and the TXT records made
// from it. The publisher owns the data; the certifier keeps a copy to check
// what a peer claims to have seen.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ksrandom {
class IRandomSource;
}

namespace ksdiscovery {

inline constexpr char kServiceProvider[] = "Vornick";
inline constexpr char kServiceType[] = "_kestrune._tcp.";
inline constexpr char kDomain[] = "local.";
inline constexpr char kProtocolVersion[] = "2";
inline constexpr char kRestrictedRecord[] = "Info=Device can not be assigned to an account!";
inline constexpr std::size_t kTokenLength = 16;
// The setting that holds the device ID.
inline constexpr wchar_t kClientIdSettingKey[] = L"ClientID_64";

using UuidBytes = std::array<std::uint8_t, 16>;

struct MDNSTXTData {
  // 0 or less: no valid device ID.
  std::int64_t clientId = 0;
  std::string serviceProvider;
  std::string contentVendor;
  // The session password as UTF-8: a secret, never logged.
  std::string rasToken;
  std::string token;
  UuidBytes uuid{};
  // True while the full announcement is on the network; not part of the
  // comparison.
  bool published = false;
};

// Compares everything but the published flag.
bool operator==(const MDNSTXTData& left, const MDNSTXTData& right);

// The seven records of the full announcement, in their fixed order.
std::vector<std::string> BuildTXTRecords(const MDNSTXTData& data);
// The single record announced while the device must not be assigned.
std::vector<std::string> RestrictedTXTRecords();
// 36 characters, lower-case hexadecimal, dashes after bytes 4, 6, 8 and 10.
std::string UuidText(const UuidBytes& uuid);

// 16 characters of the 62-character token alphabet.
std::string NewToken(ksrandom::IRandomSource& random);
// A random version-4 UUID (variant bits 10).
UuidBytes NewUuid(ksrandom::IRandomSource& random);

}  // namespace ksdiscovery
