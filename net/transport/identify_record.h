#pragma once

// The identification record that opens a transport session (the payload of
// CMD_IDENTIFY), and the session-number record that answers it
// (CMD_SESSIONID). Both little-endian.
//
// Identify record, 40 bytes (older peers send the first 32):
//   0  uint32 client id (the device id when it fits in 32 bits, else 0)
//   4  uint32 first caller value
//   8  uint32 gateway level (never 0)
//   12 uint32 2
//   16 uint32 protocol level (41 here; 40 or less is too old)
//   20 uint32 capability word (kCapabilityBuddyFeatures: the word at 24 is
//             present; kCapabilitySecondFeatures: the word at 28 is present)
//   24 uint32 supported buddy features
//   28 uint32 second feature word
//   32 int64  full device id
//
// Session-number record: uint16 total length (8, or 24 with a key), uint16
// check value, uint32 session number, then the 16 key bytes when present.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ksasiolib {

inline constexpr std::size_t kIdentifyRecordSize = 40;
inline constexpr std::size_t kOldIdentifyRecordSize = 32;
inline constexpr uint32_t kIdentifyProtocolLevel = 41;
// Peers at this level or below are too old to talk to.
inline constexpr uint32_t kLastUnsupportedProtocolLevel = 40;
inline constexpr uint32_t kCapabilityWord = 0x196FDB;
inline constexpr uint32_t kCapabilitySecondCarrierFlag = 0x400;
inline constexpr uint32_t kCapabilityBuddyFeatures = 0x100;
inline constexpr uint32_t kCapabilitySecondFeatures = 0x4000;

struct IdentifyRecord {
  uint32_t clientId = 0;
  uint32_t firstValue = 0;
  uint32_t gatewayLevel = 0;
  uint32_t fixedTwo = 2;
  uint32_t protocolLevel = 0;
  uint32_t capabilities = 0;
  uint32_t supportedFeaturesBuddy = 0;
  uint32_t secondFeatures = 0;
  int64_t clientId64 = 0;

  bool operator==(const IdentifyRecord&) const = default;
};

// The 40-byte record this device sends. The second carrier flag decides
// whether kCapabilitySecondCarrierFlag is announced.
std::array<unsigned char, kIdentifyRecordSize> BuildIdentifyRecord(int64_t deviceId, uint32_t firstValue,
                                                                   uint32_t gatewayLevel,
                                                                   uint32_t supportedFeaturesBuddy,
                                                                   uint32_t secondFeatures,
                                                                   bool secondCarrierFlag);

// Reads the raw fields of a received record: 40 bytes or more (only the
// first 40 count), or exactly 32 (the full id is then the 32-bit one). None
// for any other size. No field is checked here.
std::optional<IdentifyRecord> ReadIdentifyRecord(const unsigned char* bytes, std::size_t count);

struct ReconnectInfo {
  uint32_t sessionNumber = 0;
  uint16_t checkValue = 0;
  // Empty or exactly 16 bytes.
  std::vector<unsigned char> key;
};

inline constexpr std::size_t kReconnectKeySize = 16;
inline constexpr std::size_t kSessionIdRecordSize = 8;

// The CMD_SESSIONID payload; a key that is not 16 bytes is left out.
std::vector<unsigned char> BuildSessionIdRecord(const ReconnectInfo& info);
// None below 8 bytes. The key is taken only when the length field says 24
// and the payload is exactly that long.
std::optional<ReconnectInfo> ReadSessionIdRecord(const unsigned char* bytes, std::size_t count);

}  // namespace ksasiolib
