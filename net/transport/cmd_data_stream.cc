#include "net/transport/cmd_data_stream.h"

#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include "base/byte_array.h"
#include "base/little_endian.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "wire/bcommand.h"

namespace ksasiolib {

using ksstd::LoadLittleEndian;

CCmdDataStream::CCmdDataStream(const CCommand& command) : m_Type(command.GetType()) {
  const auto [length, data] = command.GetData();
  m_Payload = data;
  m_PayloadLength = static_cast<std::size_t>(length);
  Read();
}

CCmdDataStream::CCmdDataStream(const unsigned char* bytes, std::size_t count, uint16_t type)
    : m_Payload(bytes), m_PayloadLength(bytes == nullptr ? 0 : count), m_Type(type) {
  Read();
}

int CCmdDataStream::GetHeaderSize(uint16_t type) {
  switch (type) {
    case CMD_DATA_STREAM: return 12;
    case CMD_DATA_BUCKET_STREAM: return 20;
    case CMD_DATA_STREAM_DOUBLE_LAYERED: return 16;
    case CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED: return 24;
    default: return -1;
  }
}

void CCmdDataStream::ValidityCheck() const {
  const int minimum = GetHeaderSize(m_Type);
  if (minimum < 0) {
    throw CmdDataStreamException("CCmdDataStream::ValidityCheck(): wrong command type: " + std::to_string(m_Type));
  }
  if (m_PayloadLength < static_cast<std::size_t>(minimum)) {
    throw CmdDataStreamException("CCmdDataStream::ValidityCheck(): not enough data: " +
                                 std::to_string(m_PayloadLength));
  }
  if (LoadLittleEndian<uint16_t>(m_Payload) < minimum) {
    throw CmdDataStreamException("CCmdDataStream::ValidityCheck(): not enough data:" +
                                 std::to_string(m_PayloadLength));
  }
}

void CCmdDataStream::AttachedDataValidityCheck() const {
  // In 64 bits: a peer's attached size near 2^32 must not wrap the sum
  // below the payload length.
  if (uint64_t{m_PayloadLength} < uint64_t{m_HeaderLength} + m_AttachedDataSize) {
    throw CmdDataStreamException("CCmdDataStream::AttachedDataValidityCheck(): buffer size (" +
                                 std::to_string(m_PayloadLength) + ") too small. Attached data size: " +
                                 std::to_string(m_AttachedDataSize) + "Header size: " +
                                 std::to_string(m_HeaderLength));
  }
}

void CCmdDataStream::Read() {
  ValidityCheck();
  m_HeaderLength = LoadLittleEndian<uint16_t>(m_Payload);
  m_Flags = LoadLittleEndian<uint16_t>(m_Payload + 2);
  m_PacketId = LoadLittleEndian<uint32_t>(m_Payload + 4);
  m_StreamId = LoadLittleEndian<uint32_t>(m_Payload + 8);
  m_BucketPacketId = m_PacketId;
  switch (m_Type) {
    case CMD_DATA_STREAM:
      if ((m_Flags & kStreamFlagOptionByte) != 0 && m_PayloadLength >= 16) {
        m_OptionByte = m_Payload[12];
      }
      break;
    case CMD_DATA_STREAM_DOUBLE_LAYERED:
      m_AttachedDataSize = LoadLittleEndian<uint32_t>(m_Payload + 12);
      break;
    case CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED:
      m_AttachedDataSize = LoadLittleEndian<uint32_t>(m_Payload + 20);
      [[fallthrough]];
    case CMD_DATA_BUCKET_STREAM:
      m_BucketId = LoadLittleEndian<uint32_t>(m_Payload + 12);
      m_BucketPacketId = LoadLittleEndian<uint32_t>(m_Payload + 16);
      break;
    default: break;
  }
  AttachedDataValidityCheck();
}

namespace {

std::list<CCommand> Split(const ksbcommand::BCommand& command, const unsigned char* routingHeader,
                          std::size_t headerSize, uint8_t preference) {
  const ksstd::ByteArrayTuple serialized = command.Serialize();
  const unsigned char* data = ksstd::ByteArrayTupleData(serialized);
  const std::size_t total = ksstd::ByteArrayTupleSize(serialized);
  const std::size_t room = kMaxBuddyPiecePayload - headerSize;

  auto makePiece = [&](std::size_t offset, std::size_t count) {
    std::vector<unsigned char> payload(routingHeader, routingHeader + headerSize);
    payload.insert(payload.end(), data + offset, data + offset + count);
    return CCommand(CMD_BUDDY, payload.data(), payload.size(), preference);
  };

  std::list<CCommand> pieces;
  if (total <= room) {
    pieces.push_back(makePiece(0, total));
    pieces.back().SetFlags(kDefaultCommandFlags);
    return pieces;
  }
  for (std::size_t offset = 0; offset < total; offset += room) {
    pieces.push_back(makePiece(offset, std::min(room, total - offset)));
    pieces.back().SetFlags(0);
  }
  pieces.front().SetFlags(kCommandFirstPart);
  pieces.back().SetFlags(kCommandLastPart);
  return pieces;
}

}  // namespace

std::list<CCommand> SplitIntoBuddyCommands(const ksbcommand::BCommand& command, const unsigned char* routingHeader) {
  return Split(command, routingHeader, kBuddyRoutingHeaderSize, 0);
}

std::list<CCommand> SplitIntoBuddyCommandsLarge(const ksbcommand::BCommand& command,
                                                const unsigned char* routingHeader) {
  return Split(command, routingHeader, kBuddyRoutingHeaderSizeLarge, 1);
}

}  // namespace ksasiolib
