#pragma once

// Random UUIDs and their text forms.
//   format 0: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
//   format 1: 32 hexadecimal digits, no dashes, no braces
//   format 2 (and any other value): 36 characters with dashes, no braces
// Digits are lower-case. Parsing accepts the dashed and undashed forms, each
// optionally in braces, in any letter case; anything else gives the nil UUID.

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <string>

namespace ksstd {

inline constexpr int32_t kUuidBraced = 0;
inline constexpr int32_t kUuidDigitsOnly = 1;
inline constexpr int32_t kUuidDashed = 2;

std::wstring UuidToString(const boost::uuids::uuid& value, int32_t format);
std::string UuidToUtf8String(const boost::uuids::uuid& value, int32_t format);

// Never throw: an empty text or a syntax error gives the nil UUID.
boost::uuids::uuid ParseUuidString(const std::string& text);
boost::uuids::uuid ParseUuidWString(const std::wstring& text);

// Version 4 from a generator made for this call and seeded by the system.
boost::uuids::uuid CreateRandomUuid();
std::wstring CreateRandomUuidWString(int32_t format);
std::string CreateRandomUuidString(int32_t format);
// Version 4 from a per-thread generator, re-seeded every 1,000,000 UUIDs;
// for making many in a row.
boost::uuids::uuid CreateRandomUuidPerThread();

}  // namespace ksstd
