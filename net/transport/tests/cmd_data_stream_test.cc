#include "net/transport/cmd_data_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "wire/bcommand.h"

namespace ksasiolib {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Header(std::size_t size, uint16_t headerLength, uint16_t flags = 0) {
  Bytes bytes(size, 0);
  if (size >= 2) ksstd::StoreLittleEndian<uint16_t>(&bytes[0], headerLength);
  if (size >= 4) ksstd::StoreLittleEndian<uint16_t>(&bytes[2], flags);
  for (std::size_t i = 4; i < size; ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

Bytes With32(Bytes bytes, std::size_t offset, uint32_t value) {
  ksstd::StoreLittleEndian<uint32_t>(&bytes[offset], value);
  return bytes;
}

TEST(CmdDataStreamTest, BadHeadersAreRefusedWithTheirText) {
  const struct {
    const char* name;
    uint16_t type;
    Bytes payload;
    std::string text;
  } cases[] = {
      {"not a stream type", CMD_DATA, Header(40, 12), "CCmdDataStream::ValidityCheck(): wrong command type: 90"},
      {"stream of 11 bytes", CMD_DATA_STREAM, Header(11, 12), "CCmdDataStream::ValidityCheck(): not enough data: 11"},
      {"empty payload", CMD_DATA_BUCKET_STREAM, Bytes{}, "CCmdDataStream::ValidityCheck(): not enough data: 0"},
      {"header length below minimum", CMD_DATA_STREAM, Header(12, 10),
       "CCmdDataStream::ValidityCheck(): not enough data:12"},
      {"bucket header length 19", CMD_DATA_BUCKET_STREAM, Header(40, 19),
       "CCmdDataStream::ValidityCheck(): not enough data:40"},
      {"attached data beyond the payload", CMD_DATA_STREAM_DOUBLE_LAYERED, With32(Header(115, 16), 12, 100),
       "CCmdDataStream::AttachedDataValidityCheck(): buffer size (115) too small. Attached data size: 100Header "
       "size: 16"},
      {"header length beyond the payload", CMD_DATA_STREAM, Header(20, 21),
       "CCmdDataStream::AttachedDataValidityCheck(): buffer size (20) too small. Attached data size: 0Header size: "
       "21"},
      // 0xFFFFFFF0 + 24 wraps to 8 in 32 bits, which would pass a 32-bit check.
      {"attached size that wraps", CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED, With32(Header(40, 24), 20, 0xFFFFFFF0),
       "CCmdDataStream::AttachedDataValidityCheck(): buffer size (40) too small. Attached data size: "
       "4294967280Header size: 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CCommand command(c.type, c.payload.data(), c.payload.size());
    try {
      CCmdDataStream header(command);
      ADD_FAILURE() << "accepted";
    } catch (const CmdDataStreamException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    // The same through the raw-buffer constructor.
    EXPECT_THROW(CCmdDataStream(c.payload.data(), c.payload.size(), c.type), CmdDataStreamException);
  }
}

TEST(CmdDataStreamTest, FieldsOfEachType) {
  Bytes stream = With32(With32(Header(16, 12, 0x100), 4, 0x11), 8, 0x22);
  stream[12] = 0x9C;
  Bytes stream15(stream.begin(), stream.begin() + 15);
  Bytes noOptionFlag = stream;
  noOptionFlag[3] = 0;
  noOptionFlag[2] = 0x10;
  const Bytes layered = With32(With32(With32(Header(30, 16), 4, 0x11), 8, 0x22), 12, 14);
  const Bytes bucket = With32(With32(With32(With32(Header(20, 20, 0x10), 4, 0x11), 8, 0x22), 12, 0x33), 16, 0x44);
  const Bytes bucketLayered =
      With32(With32(With32(With32(With32(Header(24, 24), 4, 0x11), 8, 0x22), 12, 0x33), 16, 0x44), 20, 0);
  const struct {
    const char* name;
    uint16_t type;
    Bytes payload;
    uint16_t flags;
    uint32_t bucketPacketId;
    std::optional<uint32_t> bucketId;
    uint32_t layer;
    uint16_t headerLength;
    std::optional<uint32_t> option;
  } cases[] = {
      {"stream with option byte", CMD_DATA_STREAM, stream, 0x100, 0x11, std::nullopt, 0, 12, 0x9C},
      {"option announced, 15 bytes", CMD_DATA_STREAM, stream15, 0x100, 0x11, std::nullopt, 0, 12, std::nullopt},
      {"option not announced", CMD_DATA_STREAM, noOptionFlag, 0x10, 0x11, std::nullopt, 0, 12, std::nullopt},
      {"double layered", CMD_DATA_STREAM_DOUBLE_LAYERED, layered, 0, 0x11, std::nullopt, 14, 16, std::nullopt},
      {"bucket", CMD_DATA_BUCKET_STREAM, bucket, 0x10, 0x44, 0x33, 0, 20, std::nullopt},
      {"bucket double layered", CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED, bucketLayered, 0, 0x44, 0x33, 0, 24,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CCommand command(c.type, c.payload.data(), c.payload.size());
    CCmdDataStream header(command);
    EXPECT_EQ(header.GetSequenceNumber(), 0x11u);
    EXPECT_EQ(header.GetStreamId(), 0x22u);
    EXPECT_EQ(header.GetFlags(), c.flags);
    EXPECT_EQ(header.GetBucketPacketId(), c.bucketPacketId);
    EXPECT_EQ(header.GetBucketId(), c.bucketId);
    EXPECT_EQ(header.GetLayerValue(), c.layer);
    EXPECT_EQ(header.GetHeaderLength(), c.headerLength);
    EXPECT_EQ(header.GetOptionByte(), c.option);
  }
}

TEST(CmdDataStreamTest, MinimumHeaderSizes) {
  EXPECT_EQ(CCmdDataStream::GetHeaderSize(CMD_DATA_STREAM), 12);
  EXPECT_EQ(CCmdDataStream::GetHeaderSize(CMD_DATA_STREAM_DOUBLE_LAYERED), 16);
  EXPECT_EQ(CCmdDataStream::GetHeaderSize(CMD_DATA_BUCKET_STREAM), 20);
  EXPECT_EQ(CCmdDataStream::GetHeaderSize(CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED), 24);
  EXPECT_EQ(CCmdDataStream::GetHeaderSize(CMD_DATA_BUCKET_STREAM_ACK), -1);
}

// A command whose serialised form is exactly `size` bytes: type, count 1,
// parameter id, 4-byte length, value.
ksbcommand::BCommand CommandOfSerializedSize(std::size_t size) {
  ksbcommand::BCommand command(5);
  Bytes value(size - 7);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<unsigned char>(i * 7);
  command.SetParamBuffer(1, value.data(), value.size());
  return command;
}

TEST(BuddySplitTest, PiecesCarryTheRoutingHeaderAndTheCommandInOrder) {
  const struct {
    const char* name;
    bool large;
    std::size_t serialized;
    std::vector<std::size_t> pieceSizes;
    std::vector<uint8_t> flags;
  } cases[] = {
      {"fits one piece", false, 32744, {32768}, {3}},
      {"one byte more", false, 32745, {32768, 25}, {1, 2}},
      {"three pieces", false, 65489, {32768, 32768, 25}, {1, 0, 2}},
      {"exactly two pieces", false, 65488, {32768, 32768}, {1, 2}},
      {"small", false, 100, {124}, {3}},
      {"large header fits", true, 32720, {32768}, {3}},
      {"large header two pieces", true, 32721, {32768, 49}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t headerSize = c.large ? 48 : 24;
    Bytes routingHeader(headerSize);
    for (std::size_t i = 0; i < headerSize; ++i) routingHeader[i] = static_cast<unsigned char>(0xA0 + i);
    const ksbcommand::BCommand command = CommandOfSerializedSize(c.serialized);
    ASSERT_EQ(command.GetSerializedSize(), c.serialized);
    const auto pieces = c.large ? SplitIntoBuddyCommandsLarge(command, routingHeader.data())
                                : SplitIntoBuddyCommands(command, routingHeader.data());
    ASSERT_EQ(pieces.size(), c.pieceSizes.size());
    Bytes joined;
    std::size_t i = 0;
    for (const CCommand& piece : pieces) {
      EXPECT_EQ(piece.GetType(), CMD_BUDDY);
      EXPECT_EQ(piece.GetLength(), c.pieceSizes[i]);
      EXPECT_EQ(piece.GetFlags(), c.flags[i]);
      EXPECT_EQ(piece.GetLargeHeaderPreference(), c.large ? 1 : 0);
      Bytes payload;
      piece.ReadBytes(payload, 0, 0);
      EXPECT_TRUE(std::equal(routingHeader.begin(), routingHeader.end(), payload.begin()));
      joined.insert(joined.end(), payload.begin() + headerSize, payload.end());
      ++i;
    }
    const ksstd::ByteArrayTuple serialized = command.Serialize();
    EXPECT_EQ(joined, ksstd::ByteArrayTupleToVector(serialized));
  }
}

}  // namespace
}  // namespace ksasiolib
