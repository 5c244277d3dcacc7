#pragma once

// The stream header at the start of the four data-stream command types
// (little-endian):
//   CMD_DATA_STREAM (12):  header length (2), flags (2), packet id (4),
//                          stream id (4); an option byte at 12 when the
//                          flags have kStreamFlagOptionByte and the payload
//                          has at least 16 bytes
//   CMD_DATA_STREAM_DOUBLE_LAYERED (16): the same, then attached size (4)
//   CMD_DATA_BUCKET_STREAM (20): the first 12, then bucket id (4) and
//                          bucket packet id (4)
//   CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED (24): those, then attached size
// The data starts at the header length; in the double-layered types its
// first (attached size) bytes are attached data.
//
// CCmdDataStream reads and checks that header. It refers to the command's
// bytes without owning them and must not outlive them.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "base/exception.h"

namespace ksbcommand {
class BCommand;
}

namespace ksasiolib {

class CCommand;

// Last packet of a measurement burst.
inline constexpr uint16_t kStreamFlagBurstEnd = 0x10;
// CMD_DATA_STREAM carries an option byte.
inline constexpr uint16_t kStreamFlagOptionByte = 0x100;

class CmdDataStreamException : public ksstd::CException {
 public:
  explicit CmdDataStreamException(std::string message) : ksstd::CException(std::move(message)) {}
};

class CCmdDataStream {
 public:
  // Both throw CmdDataStreamException for a wrong type or a bad header.
  explicit CCmdDataStream(const CCommand& command);
  CCmdDataStream(const unsigned char* bytes, std::size_t count, uint16_t type);

  // The minimum header of a stream type, -1 for other types.
  static int GetHeaderSize(uint16_t type);

  uint32_t GetStreamId() const { return m_StreamId; }
  uint16_t GetFlags() const { return m_Flags; }
  uint32_t GetSequenceNumber() const { return m_PacketId; }
  // The packet id for the types without buckets.
  uint32_t GetBucketPacketId() const { return m_BucketPacketId; }
  std::optional<uint32_t> GetBucketId() const { return m_BucketId; }
  // The attached data size; 0 for the types without it.
  uint32_t GetLayerValue() const { return m_AttachedDataSize; }
  uint16_t GetHeaderLength() const { return m_HeaderLength; }
  std::optional<uint32_t> GetOptionByte() const { return m_OptionByte; }
  uint16_t GetType() const { return m_Type; }
  const unsigned char* GetPayload() const { return m_Payload; }
  std::size_t GetPayloadLength() const { return m_PayloadLength; }

 private:
  void Read();
  void ValidityCheck() const;
  void AttachedDataValidityCheck() const;

  const unsigned char* m_Payload = nullptr;
  std::size_t m_PayloadLength = 0;
  uint16_t m_Type = 0;
  uint32_t m_PacketId = 0;
  uint32_t m_StreamId = 0;
  uint16_t m_Flags = 0;
  uint32_t m_BucketPacketId = 0;
  std::optional<uint32_t> m_BucketId;
  uint32_t m_AttachedDataSize = 0;
  uint16_t m_HeaderLength = 0;
  std::optional<uint32_t> m_OptionByte;
};

// The largest payload of one CMD_BUDDY piece.
inline constexpr std::size_t kMaxBuddyPiecePayload = 32768;
inline constexpr std::size_t kBuddyRoutingHeaderSize = 24;
inline constexpr std::size_t kBuddyRoutingHeaderSizeLarge = 48;

// Splits the serialised command into CMD_BUDDY commands, each payload the
// routing header followed by at most (32768 - header size) bytes of the
// command. One piece carries the flags first|last; several carry first on
// the first, last on the last and none in between. The header must hold
// exactly 24 (respectively 48) bytes.
std::list<CCommand> SplitIntoBuddyCommands(const ksbcommand::BCommand& command, const unsigned char* routingHeader);
std::list<CCommand> SplitIntoBuddyCommandsLarge(const ksbcommand::BCommand& command,
                                                const unsigned char* routingHeader);

}  // namespace ksasiolib
