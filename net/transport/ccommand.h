#pragma once

// The transport command and the header that frames it on a stream.
//
// A CCommand is a value: a 16-bit type code (command_type.h), flag bits, a
// priority word, a marker byte, an owned payload and, once it crossed a
// wire, an owned copy of the header it came with. Copies are deep.
//
// Three header versions frame a command (all fields little-endian, the
// payload follows the header directly, at most kMaxPayloadLength bytes):
//   version 1, 5 bytes:   0x17 0x24, type (8 bits), payload length (16 bits)
//   version 2, 24 bytes:  0x11 0x30, type, payload length, command number,
//                         acknowledged number, legacy flags, header length
//   version 3, 10 bytes + sub-headers: "V3", type, payload length, compact
//                         flags, header length (16 bits each); then entries
//                         of id (1 byte), length (1 byte), value.
// The command's own flag bits (first part 1, last part 2, loss-tolerant 4)
// travel as legacy values 8, 16, 4 and as compact values 2, 4, 1.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_array.h"

namespace ksasiolib {

class ByteStreamBuffer;

// The command's own flag bits.
inline constexpr uint8_t kCommandFirstPart = 1;
inline constexpr uint8_t kCommandLastPart = 2;
inline constexpr uint8_t kCommandLossTolerant = 4;
inline constexpr uint8_t kDefaultCommandFlags = kCommandFirstPart | kCommandLastPart;

// Legacy (version 1 and 2) flag values.
inline constexpr uint32_t kLegacyHasCommandNumber = 1;
inline constexpr uint32_t kLegacyHasAckNumber = 2;
inline constexpr uint32_t kLegacyLossTolerant = 4;
inline constexpr uint32_t kLegacyFirstPart = 8;
inline constexpr uint32_t kLegacyLastPart = 16;

// Compact (version 3) flag values.
inline constexpr uint16_t kCompactLossTolerant = 1;
inline constexpr uint16_t kCompactFirstPart = 2;
inline constexpr uint16_t kCompactLastPart = 4;

// Priority words: the high two bits are the level, 8 selects deflate.
enum GatewayPriority : uint32_t {
  GWP_Undef = 0,
  GWP_BelowNormalRaw = 64,
  GWP_BelowNormalDeflate = 72,
  GWP_StandardRaw = 128,
  GWP_StandardDeflate = 136,
  GWP_AboveNormalRaw = 192,
  GWP_AboveNormalDeflate = 200,
};
inline constexpr uint32_t kDefaultPriority = GWP_StandardDeflate;

// Framing limits; every length read from a peer is checked against them.
inline constexpr uint32_t kMaxPayloadLength = 32768;
inline constexpr uint32_t kLegacyHeaderSize = 24;
inline constexpr uint32_t kMaxLegacyHeaderLength = 16384;
inline constexpr uint32_t kCompactHeaderSize = 10;
inline constexpr uint32_t kShortHeaderSize = 5;
// The version-3 header that a command number and acknowledgement need:
// 10 bytes plus sub-header 1 (2 + 12).
inline constexpr uint32_t kDefaultCompactHeaderLength = 24;

// Sub-header 1 of a version-3 header: command number, acknowledged number,
// legacy low flag bits (uint16) and a zero uint16.
inline constexpr uint8_t kSubHeaderNumbers = 1;

// "GWP_..." for the known words, else "NOOOOOO".
std::wstring PriorityName(uint32_t priority);

// True when `bytes` starts with one of the three header magics.
bool IsCommandHeaderMagic(const unsigned char* bytes, std::size_t count);
bool IsCommandHeaderMagic(std::string_view bytes);

// The fixed length of a known sub-header id, or -1 for ids outside the table.
int SubHeaderFixedLength(uint8_t id);

class CCommandHeaderWrapper {
 public:
  // Builds no header: GetVersion() is 0.
  CCommandHeaderWrapper() = default;

  // Builds a header of `version` (1, 2 or 3; anything else leaves it empty).
  //
  // `flags` are the command's own bits (GetFlags(): first part 1, last part
  // 2, loss-tolerant 4) for every version; the builder converts them to the
  // legacy or compact positions, so a reader gets the same bits back from
  // either version. Legacy value 2 (acknowledged number) is always set and
  // value 1 when `carriesCommandNumber`; version 3 carries the numbers and
  // those two bits in sub-header 1. The header length is always the one
  // that matches the bytes written (24 for versions 2 and 3; see
  // SerializeInto): a different `headerLength` would make the frame
  // unreadable, so the argument is accepted and not used.
  static CCommandHeaderWrapper Build(uint16_t type, uint32_t payloadLength, uint32_t commandNumber,
                                     uint32_t ackNumber, uint8_t flags, bool carriesCommandNumber, int version,
                                     [[maybe_unused]] uint32_t headerLength = 0);
  // A 24-byte version-1/2 field image (version 1 leaves the last 16 bytes 0).
  static CCommandHeaderWrapper FromLegacyImage(const unsigned char* image);
  // The 10-byte version-3 field image.
  static CCommandHeaderWrapper FromCompactImage(const unsigned char* image);
  // The 5 bytes of a version-1 header, held as a legacy set.
  static CCommandHeaderWrapper FromShortImage(const unsigned char* image);

  CCommandHeaderWrapper(const CCommandHeaderWrapper& other);
  CCommandHeaderWrapper& operator=(const CCommandHeaderWrapper& other);
  CCommandHeaderWrapper(CCommandHeaderWrapper&&) noexcept = default;
  CCommandHeaderWrapper& operator=(CCommandHeaderWrapper&&) noexcept = default;

  // 3 with a compact set; 2 or 1 by the legacy magic; 0 otherwise.
  int GetVersion() const;
  uint16_t GetType() const;
  uint32_t GetPayloadLength() const;
  uint32_t GetHeaderLength() const;
  uint32_t GetCommandNumber() const;
  uint32_t GetAckNumber() const;
  bool HasCommandNumber() const;
  bool HasAckNumber() const;
  bool IsFirstPart() const;
  bool IsLastPart() const;
  bool IsLossTolerant() const;
  // The raw flag word of the present set (legacy or compact positions).
  uint32_t GetRawFlags() const;

  // Stores a sub-header. Known ids need at least their fixed length (a
  // shorter value is logged and refused); longer values are kept whole.
  // Unknown ids are accepted and dropped.
  bool SetSubHeader(uint8_t id, const unsigned char* bytes, std::size_t count);
  const std::map<uint8_t, ksstd::ByteArrayTuple>& GetSubHeaders() const { return m_SubHeaders; }

  // Appends the header's wire form. Version 3 writes sub-headers 1-4 with
  // exactly their fixed length (a longer stored value is cut) and a header
  // length that counts what was written; version 2 writes 24 bytes and the
  // header length 24. Refuses (false, nothing written, level-400 line) with
  // no usable set, a payload length above the frame limit, or a version-1
  // type that does not fit its one byte.
  bool SerializeInto(ByteStreamBuffer& out) const;
  // The number of bytes SerializeInto writes (0 when it would refuse).
  std::size_t SerializedSize() const;

  // " MC: 17 36 CT: ..." for diagnostics; empty without a set.
  std::wstring Describe() const;

 private:
  struct LegacyFields {
    unsigned char magic[2] = {0, 0};
    uint16_t type = 0;
    uint32_t payloadLength = 0;
    uint32_t commandNumber = 0;
    uint32_t ackNumber = 0;
    uint32_t flags = 0;
    uint32_t headerLength = 0;
  };
  struct CompactFields {
    unsigned char magic[2] = {0, 0};
    uint16_t type = 0;
    uint16_t payloadLength = 0;
    uint16_t flags = 0;
    uint16_t headerLength = 0;
  };

  const unsigned char* NumbersSubHeader() const;
  uint16_t CompactLowFlags() const;
  bool WritableBy(std::wstring* reason) const;

  LegacyFields m_Legacy;
  bool m_HasLegacy = false;
  CompactFields m_Compact;
  bool m_HasCompact = false;
  std::map<uint8_t, ksstd::ByteArrayTuple> m_SubHeaders;
};

class CCommand {
 public:
  // Type 0, no payload, preference 2.
  CCommand();
  // Payload copied from `bytes` (write position at `length`), or zero-filled
  // when `bytes` is null (write position 0).
  CCommand(uint16_t type, const void* bytes, uint64_t length, uint8_t largeHeaderPreference);
  CCommand(uint16_t type, const void* bytes, uint64_t length);
  CCommand(uint16_t type, uint64_t length, uint8_t largeHeaderPreference);
  CCommand(uint16_t type, uint64_t length);

  CCommand(const CCommand& other);
  CCommand& operator=(const CCommand& other);
  // The source is left an empty command (type 0, no payload, no header,
  // flags 3, priority 136); its preference and marker stay.
  CCommand(CCommand&& other) noexcept;
  CCommand& operator=(CCommand&& other) noexcept;
  ~CCommand();

  // New type and payload (copied, or zero-filled when `bytes` is null),
  // priority 136 and flags 3; keeps the header, preference and marker.
  void Assign(uint16_t type, const void* bytes, uint64_t length);
  // Assign with the header's type and payload length, then the header
  // replaces the attached one. Flags stay 3 (see UpdateFlagsFromHeader).
  // `bytes` must hold the header's payload length.
  void AssignFromHeader(CCommandHeaderWrapper header, const void* bytes);

  uint16_t GetType() const { return m_Type; }
  uint64_t GetLength() const { return m_Length; }
  // (length - offset, payload + offset); the pointer is null without a
  // payload. Throws ksstd::CException("Accessing non-allocated data") for an
  // offset beyond the length.
  std::pair<uint64_t, const unsigned char*> GetData(uint64_t offset = 0) const;
  std::pair<uint64_t, unsigned char*> GetData(uint64_t offset = 0);

  bool HasRoom(uint64_t offset, uint64_t count) const;
  bool Append(const void* bytes, uint64_t count);
  // offset + count, or 0 when it does not fit.
  uint64_t WriteAt(const void* bytes, uint64_t count, uint64_t offset);
  // Appends payload bytes [offset, offset + count) (count 0: the rest).
  // Throws ksstd::CException("Not enough bytes to copy") past the end.
  void ReadBytes(std::vector<unsigned char>& out, uint64_t offset, uint64_t count) const;
  void CopyToStream(ByteStreamBuffer& out, uint64_t offset, uint64_t count) const;

  uint8_t GetFlags() const { return m_Flags; }
  void SetFlags(uint8_t flags) { m_Flags = flags; }
  void ClearFlags(uint8_t mask) { m_Flags = static_cast<uint8_t>(m_Flags & ~mask); }
  bool IsLossTolerant() const { return (m_Flags & kCommandLossTolerant) != 0; }

  uint32_t GetPriority() const { return m_Priority; }
  void SetPriority(uint32_t priority) { m_Priority = priority; }
  std::wstring GetPriorityName() const { return PriorityName(m_Priority); }

  uint8_t GetMarker() const { return m_Marker; }
  void SetMarker(uint8_t marker) { m_Marker = marker; }

  uint8_t GetLargeHeaderPreference() const { return m_LargeHeaderPreference; }
  const CCommandHeaderWrapper* GetHeader() const { return m_Header.get(); }
  void SetHeader(CCommandHeaderWrapper header);
  // With a header: it is version 3. Without: the preference is not 0.
  bool HasLargeHeader() const;
  // Replaces flag bits 0-2 by the attached header's bits.
  void UpdateFlagsFromHeader();

  // Writes "CCMD: ..." at level 100 when that level is logged.
  void ToString() const;

 private:
  void ResetPayload(const void* bytes, uint64_t length);
  void CheckRange(uint64_t offset, uint64_t count) const;

  uint16_t m_Type = 0;
  uint8_t m_Flags = kDefaultCommandFlags;
  uint64_t m_WritePosition = 0;
  uint64_t m_Length = 0;
  uint8_t m_LargeHeaderPreference = 2;
  uint32_t m_Priority = kDefaultPriority;
  uint8_t m_Marker = 0;
  std::unique_ptr<unsigned char[]> m_Payload;
  std::unique_ptr<CCommandHeaderWrapper> m_Header;
};

}  // namespace ksasiolib
