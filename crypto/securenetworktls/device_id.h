#pragma once

// Device IDs as DNS names, the form in which certificates and handshakes name
// a device: the decimal number, a dot and the domain of the ID's kind.
//
// The secure network's own device-ID type lives above this layer, so names
// are built from and parsed into the small kind-and-number value below.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kssecurenetworktls::Certificate {

// Deployment constants; peers compare them byte for byte.
inline constexpr std::string_view kClientDomain = "client.kestrune.com";
inline constexpr std::string_view kServerDomain = "server.kestrune.com";

// The largest number that names one of the vendor's servers.
inline constexpr std::int64_t kLastServerNumber = 99999;

enum class PalliskIDKind : std::uint8_t {
  Client = 0,
  Server = 1,
};

struct PalliskIDName {
  PalliskIDKind kind = PalliskIDKind::Client;
  std::int64_t number = 0;

  // Server up to 99999 (signed comparison), Client from 100000 on.
  static PalliskIDName FromNumber(std::int64_t number);

  friend bool operator==(const PalliskIDName&, const PalliskIDName&) = default;
};

// Writes the domain of `kind`; a kind other than Client or Server writes
// nothing.
void WriteDomain(std::ostream& out, PalliskIDKind kind);

// "<number>.<domain of the kind>".
std::string PalliskIDToFqdn(const PalliskIDName& id);
// Shorthand for PalliskIDToFqdn(PalliskIDName::FromNumber(number)).
std::string PalliskIDToFqdn(std::int64_t number);

// The inverse of PalliskIDToFqdn for IDs from 1 up to 2^63-1; the kind comes
// from the domain. Fails with PalliskIDParsingError ("failed to parse FQDN",
// "leading zero on FQDN", "non-matching domain on FQDN", each followed by the
// text) for anything else, negative numbers included.
ksresult::Result<PalliskIDName> PalliskIDFromFqdn(std::string_view fqdn);

}  // namespace kssecurenetworktls::Certificate
