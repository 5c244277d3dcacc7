#include "net/udp/udp_cmd_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/testing/capturing_log.h"
#include "base/testing/hex.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/command_type.h"
#include "net/udp/tests/udp_test_support.h"

namespace ksasiolib {
namespace {

using ksstd::testing::FromHex;
using testing::Bytes;
using testing::BytesOf;
using testing::MakeCommand;
using testing::PayloadOf;
using testing::Received;
using testing::Wire;

TEST(UdpCmdBufferTest, HeaderFieldsReachTheWireAndComeBack) {
  const struct {
    const char* name;
    uint32_t globalId;
    uint32_t ackId;
    uint16_t connectionId;
    uint8_t flags;
    bool lossControlled, unsequenced, firstPart, lastPart, firstOfPair, secondOfPair;
  } cases[] = {
      {"zeros", 0, 0, 0, 0, false, false, false, false, false, false},
      {"whole message", 1, 2, 3, 3, false, false, true, true, false, false},
      {"first part", 7, 0, 9, 1, false, false, true, false, false, false},
      {"last part", 7, 0, 9, 2, false, false, false, true, false, false},
      {"unsequenced", 0, 5, 0xFFFF, 4 | 3, false, true, true, true, false, false},
      {"loss-controlled", 0xFFFFFFFF, 0xFFFFFFFE, 0x8001, 8 | 3, true, false, true, true, false, false},
      {"first of pair", 0x01020304, 0x05060708, 0x090A, 16 | 8 | 3, true, false, true, true, true, false},
      {"second of pair", 0x01020304, 0x05060708, 0x090A, 32 | 8 | 3, true, false, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpCmdBufferPlc sent;
    sent.Serialize(MakeCommand(CMD_UDP_HEARTBEAT, {}, 0));
    sent.SetGlobalId(PacketId(c.globalId));
    sent.SetAckId(PacketId(c.ackId));
    sent.SetUdpConnectionId(c.connectionId);
    sent.AddFlags(c.flags);
    const Bytes wire = Wire(sent);
    ASSERT_EQ(wire.size(), 16u);
    EXPECT_EQ(wire[0], c.globalId & 0xFF);
    EXPECT_EQ(wire[3], c.globalId >> 24);
    EXPECT_EQ(wire[4], c.ackId & 0xFF);
    EXPECT_EQ(wire[8], c.connectionId & 0xFF);
    EXPECT_EQ(wire[9], c.connectionId >> 8);
    EXPECT_EQ(wire[10], c.flags);

    auto got = Received(wire);
    EXPECT_EQ(got->GetGlobalId(), c.globalId);
    EXPECT_EQ(got->GetAckId(), c.ackId);
    EXPECT_EQ(got->GetUdpConnectionId(), c.connectionId);
    EXPECT_TRUE(got->HasUdpConnectionId(c.connectionId));
    EXPECT_FALSE(got->HasUdpConnectionId(static_cast<uint16_t>(c.connectionId + 1)));
    EXPECT_EQ(got->GetFlags(), c.flags);
    EXPECT_EQ(got->IsLossControlled(), c.lossControlled);
    EXPECT_EQ(got->IsUnsequenced(), c.unsequenced);
    EXPECT_EQ(got->IsFirstPart(), c.firstPart);
    EXPECT_EQ(got->IsLastPart(), c.lastPart);
    EXPECT_EQ(got->IsFirstOfMeasurementPair(), c.firstOfPair);
    EXPECT_EQ(got->IsSecondOfMeasurementPair(), c.secondOfPair);

    boost::system::error_code error;
    const CCommand command = got->ParseCCommand(error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(command.GetType(), CMD_UDP_HEARTBEAT);
    EXPECT_EQ(command.GetFlags(), c.flags);
  }
}

TEST(UdpCmdBufferTest, DatagramsHaveTheDocumentedBytes) {
  const struct {
    const char* name;
    uint16_t type;
    std::string payload;
    uint8_t flags;
    std::string wire;
  } cases[] = {
      // A data stream payload travels as it is.
      {"data stream unrotated", CMD_DATA_STREAM, "abc", 3, "04030201 08070605 3412 03 1724 6B 0300 616263"},
      // Every other payload is rotated right by one bit: "abc" -> B0 B1 31.
      {"ack packets rotated", CMD_UDP_ACKPACKETS, "abc", 3, "04030201 08070605 3412 03 1724 6F 0300 B0B131"},
      {"empty payload", CMD_UDP_HEARTBEAT, "", 0, "04030201 08070605 3412 00 1724 6C 0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpCmdBufferPlc buffer;
    EXPECT_EQ(buffer.Serialize(MakeCommand(c.type, BytesOf(c.payload), c.flags)), c.flags);
    buffer.SetGlobalId(PacketId(0x01020304));
    buffer.SetAckId(PacketId(0x05060708));
    buffer.SetUdpConnectionId(0x1234);
    EXPECT_EQ(Wire(buffer), FromHex(c.wire));
    EXPECT_EQ(buffer.GetSize(), FromHex(c.wire).size());
    EXPECT_EQ(buffer.GetSendBuffers().second, FromHex(c.wire).size() - kUdpPacketHeaderSize);
  }
}

TEST(UdpCmdBufferTest, UnsetGlobalIdIsZeroOnTheWire) {
  UdpCmdBufferPlc buffer;
  buffer.Serialize(MakeCommand(CMD_UDPPING, BytesOf("x")));
  buffer.SetGlobalId(PacketId(77));
  buffer.SetGlobalId(PacketId::Unset());
  buffer.AddFlags(kUdpFlagUnsequenced);
  const Bytes wire = Wire(buffer);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), Bytes(4, 0));
}

TEST(UdpCmdBufferTest, SerialisingAndParsingRestoresTheCommand) {
  std::vector<unsigned char> large(kMaxPayloadLength);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i * 7 + 1);
  const struct {
    const char* name;
    uint16_t type;
    Bytes payload;
    uint8_t flags;
  } cases[] = {
      {"scrambled code", CMD_UDP_RESENDPACKETS, BytesOf("\x01\x80\xff\x00 resend"), 3},
      {"unscrambled code", CMD_DATA_BUCKET_STREAM, BytesOf("\x01\x80\xff\x00 bucket"), 3 | kUdpFlagLossControlled},
      {"single byte", CMD_BUDDY, {0x81}, 1},
      {"empty payload", CMD_UDP_HEARTBEAT, {}, 2},
      {"largest payload", CMD_DATA_STREAM, large, 3},
      {"largest scrambled payload", CMD_UDP_FLUSHSENDBUFFER, large, 3 | kUdpFlagUnsequenced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpCmdBufferPlc sent;
    sent.Serialize(MakeCommand(c.type, c.payload, c.flags));
    auto got = Received(Wire(sent));
    boost::system::error_code error;
    const CCommand command = got->ParseCCommand(error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(command.GetType(), c.type);
    EXPECT_EQ(PayloadOf(command), c.payload);
    EXPECT_EQ(command.GetFlags(), c.flags);
    EXPECT_EQ(got->GetCCmdType(), c.type);
    EXPECT_EQ(got->PeekCCmdType(), c.type);
  }
}

TEST(UdpCmdBufferTest, CommandsTheShortHeaderCannotCarryAreRefused) {
  ksstd::testing::CapturingLog log;
  const struct {
    const char* name;
    uint16_t type;
    std::size_t length;
  } cases[] = {
      {"payload above the frame limit", CMD_DATA_STREAM, kMaxPayloadLength + 1},
      // 70000 would wrap the 16-bit length to 4464 and cut the command.
      {"payload past 16 bits", CMD_DATA_STREAM, 70000},
      {"code above one byte", 0x170, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpCmdBufferPlc buffer;
    buffer.Serialize(CCommand(c.type, c.length));
    EXPECT_EQ(buffer.GetSize(), kUdpPacketHeaderSize);
    EXPECT_EQ(buffer.GetCCmdType(), 0);
    UdpCmdBufferPlcProtected wrapped;
    wrapped.Serialize(CCommand(c.type, c.length));
    EXPECT_EQ(wrapped.GetSize(), kUdpProtectedHeaderSize);
  }
  EXPECT_TRUE(log.Contains(L"UdpCmdBuffer::Serialize(): ", 400));
}

// A CMD_SESSIONID travels wrapped: 11-byte packet header, the outer
// code-112 short header with the inner length + 9, the protected number,
// then the inner command with its own header and rotated payload.
TEST(UdpCmdBufferTest, ProtectedCommandIsWrappedAndUnwrapsByDroppingTheOuterHeader) {
  UdpCmdBufferPlcProtected sent;
  EXPECT_EQ(sent.Serialize(MakeCommand(CMD_SESSIONID, BytesOf("abc"))), 3);
  sent.SetGlobalId(PacketId(0x11));
  sent.SetAckId(PacketId(0x22));
  sent.SetUdpConnectionId(0x0102);
  sent.AddFlags(kUdpFlagLossControlled);
  sent.SetProtectedNumber(PacketId(0xA1B2C3D4));
  EXPECT_EQ(sent.GetCCmdType(), CMD_UDP_PROTECTEDCCOMMAND);
  EXPECT_EQ(sent.PeekCCmdType(), CMD_UDP_PROTECTEDCCOMMAND);
  EXPECT_TRUE(sent.IsProtected());
  EXPECT_EQ(sent.GetPoolIndex(), 2);
  EXPECT_EQ(sent.GetProtectedNumber(), 0xA1B2C3D4u);
  EXPECT_EQ(sent.GetSendBuffers().first[0].second, kUdpProtectedHeaderSize);
  const Bytes wire = Wire(sent);
  EXPECT_EQ(wire, FromHex("11000000 22000000 0201 0B"
                          "1724 70 0C00 D4C3B2A1"
                          "1724 36 0300 B0B131"));
  EXPECT_EQ(sent.GetSize(), wire.size());

  auto got = Received(wire);
  EXPECT_EQ(got->GetCCmdType(), CMD_UDP_PROTECTEDCCOMMAND);
  EXPECT_FALSE(got->IsProtected());
  EXPECT_EQ(got->GetProtectedNumber(), 0xA1B2C3D4u);
  EXPECT_TRUE(got->IsLossControlled());
  got->Consume(kUdpProtectedHeaderSize);
  EXPECT_EQ(got->GetSize(), wire.size() - 9);
  boost::system::error_code error;
  const CCommand inner = got->ParseCCommand(error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(inner.GetType(), CMD_SESSIONID);
  EXPECT_EQ(PayloadOf(inner), BytesOf("abc"));
  EXPECT_EQ(inner.GetFlags(), 3 | kUdpFlagLossControlled);
}

TEST(UdpCmdBufferTest, ProtectedNumberIsReadOnlyFromACode112CommandLongEnoughToHoldIt) {
  const struct {
    const char* name;
    std::string commandPart;
    bool unset;
    uint32_t value;
  } cases[] = {
      {"code 112 with a number", "1724 70 0400 78563412", false, 0x12345678},
      {"code 112 cut inside the number", "1724 70 0400 785634", true, 0},
      {"code 112 without payload", "1724 70 0000", true, 0},
      {"other code", "1724 6F 0400 78563412", true, 0},
      {"no command at all", "", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes datagram(kUdpPacketHeaderSize, 0);
    const Bytes part = FromHex(c.commandPart);
    datagram.insert(datagram.end(), part.begin(), part.end());
    auto got = Received(datagram);
    EXPECT_EQ(got->GetProtectedNumber().IsUnset(), c.unset);
    EXPECT_EQ(got->GetProtectedNumber(), c.value);
  }
  // An ordinary buffer has nowhere to keep a protected number.
  UdpCmdBufferPlc ordinary;
  ordinary.Serialize(MakeCommand(CMD_DATA_STREAM, BytesOf("abcd")));
  ordinary.SetProtectedNumber(PacketId(9));
  EXPECT_TRUE(ordinary.GetProtectedNumber().IsUnset());
  EXPECT_EQ(Wire(ordinary).size(), kUdpPacketHeaderSize + 5 + 4);
}

TEST(UdpCmdBufferTest, OnlyTheWrappedKindsCountAsProtected) {
  const struct {
    uint16_t type;
    bool isProtected;
  } cases[] = {
      {CMD_SESSIONID, true},
      // The wrapper itself is not of the protected class.
      {CMD_UDP_PROTECTEDCCOMMAND, false},
      {CMD_DATA_STREAM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    UdpCmdBufferPlc buffer;
    buffer.Serialize(MakeCommand(c.type, BytesOf("x")));
    EXPECT_EQ(buffer.IsProtected(), c.isProtected);
  }
}

TEST(UdpCmdBufferTest, BrokenDatagramsAreRefusedWithTheFramingError) {
  ksstd::testing::CapturingLog log;
  const struct {
    const char* name;
    std::string datagram;
    error::AsioLibError expected;
  } cases[] = {
      {"empty datagram", "", error::NotEnoughData},
      {"shorter than the packet header", "0100000002000000 03", error::NotEnoughData},
      {"packet header only", "0100000002000000 0300 03", error::NotEnoughData},
      {"short header cut", "0100000002000000 0300 03 1724 6F", error::NotEnoughData},
      {"payload length past the end", "0100000002000000 0300 03 1724 6B 0500 61626364", error::NotEnoughData},
      {"wrong magic", "0100000002000000 0300 03 1725 6B 0100 61", error::WrongMagicCode},
      {"payload length above the limit", "0100000002000000 0300 03 1724 6B 0180 00", error::LengthTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Received(FromHex(c.datagram));
    boost::system::error_code error;
    const CCommand command = got->ParseCCommand(error);
    EXPECT_EQ(error, error::make_error_code(c.expected));
    EXPECT_EQ(command.GetType(), 0);
    EXPECT_EQ(command.GetLength(), 0u);
  }
  EXPECT_TRUE(log.Contains(L"DatagramParser::ParseCCommand(): State: ", 70));
}

// Every cut of a valid datagram is refused, and random damage to one is
// either refused or yields a command that lies within the datagram.
TEST(UdpCmdBufferTest, TruncatedAndDamagedDatagramsNeverParseBeyondTheirBytes) {
  std::mt19937 random(20261218);
  for (uint16_t type : {CMD_DATA_STREAM, CMD_UDP_ACKPACKETS, CMD_UDP_PROTECTEDCCOMMAND}) {
    Bytes payload(1 + random() % 300);
    for (auto& b : payload) b = static_cast<unsigned char>(random());
    UdpCmdBufferPlc sent;
    sent.Serialize(MakeCommand(type, payload));
    const Bytes wire = Wire(sent);
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << "type " << type << " cut at " << cut);
      boost::system::error_code error;
      const CCommand command = Received(Bytes(wire.begin(), wire.begin() + cut))->ParseCCommand(error);
      EXPECT_EQ(error, error::make_error_code(error::NotEnoughData));
      EXPECT_EQ(command.GetType(), 0);
    }
    for (int round = 0; round < 200; ++round) {
      Bytes damaged = wire;
      for (int flips = 1 + random() % 3; flips > 0; --flips) {
        damaged[random() % damaged.size()] ^= static_cast<unsigned char>(1 + random() % 255);
      }
      damaged.resize(random() % (damaged.size() + 1));
      boost::system::error_code error;
      const CCommand command = Received(damaged)->ParseCCommand(error);
      if (!error) {
        EXPECT_LE(command.GetLength() + kUdpPacketHeaderSize + kShortHeaderSize, damaged.size());
      } else {
        EXPECT_EQ(command.GetType(), 0);
      }
    }
  }
}

TEST(UdpCmdBufferTest, ReceiveSequenceScattersHeaderAndDataArea) {
  UdpCmdBufferPlcProtected wrapped;
  const UdpReceiveBuffers parts = wrapped.PrepareReceiveBuffers(100);
  EXPECT_EQ(parts[0].second, kUdpProtectedHeaderSize);
  EXPECT_EQ(parts[1].second, 80u);

  UdpCmdBufferPlc buffer;
  EXPECT_EQ(buffer.GetCapacity(), kUdpSmallBufferCapacity);
  EXPECT_THROW(buffer.PrepareReceiveBuffers(kUdpPacketHeaderSize), std::exception);
  EXPECT_THROW(buffer.PrepareReceive(100), std::exception);
  const UdpReceiveBuffers small = buffer.PrepareReceiveBuffers(40);
  EXPECT_EQ(small[0].second, kUdpPacketHeaderSize);
  EXPECT_EQ(small[1].second, 29u);

  // Commits never count more than the header plus the prepared room.
  const struct {
    std::size_t received;
    std::size_t size;
  } commits[] = {{0, kUdpPacketHeaderSize}, {10, kUdpPacketHeaderSize}, {11, 11}, {30, 30}, {40, 40}, {500, 40}};
  for (const auto& c : commits) {
    SCOPED_TRACE(c.received);
    buffer.PrepareReceiveBuffers(40);
    buffer.CommitReceived(c.received);
    EXPECT_EQ(buffer.GetSize(), c.size);
  }
  // A large receive area moves the buffer into the large class.
  buffer.PrepareReceiveBuffers(kUdpLargeBufferCapacity);
  EXPECT_EQ(buffer.GetCapacity(), kUdpLargeBufferCapacity);

  // Consume counts the header: nothing goes up to the header size.
  auto got = Received(FromHex("00000000 00000000 0000 03 1724 6B 0300 616263"));
  got->Consume(kUdpPacketHeaderSize);
  EXPECT_EQ(got->GetSize(), 19u);
  got->Consume(kUdpPacketHeaderSize + 2);
  EXPECT_EQ(got->GetSize(), 17u);
}

TEST(UdpCmdBufferTest, PeeksAtShortCommandPartsLogAndAnswerNothing) {
  ksstd::testing::CapturingLog log;
  auto got = Received(FromHex("00000000 00000000 0000 03 1724 6B 0300 616263"));
  ASSERT_NE(got->PeekCCmdBuffer(3), nullptr);
  EXPECT_EQ(got->PeekCCmdBuffer(3)[2], 'c');
  EXPECT_EQ(got->PeekCCmdBuffer(4), nullptr);
  EXPECT_TRUE(log.Contains(L"UdpCmdBuffer::PeekCCmdBuffer(): output sequence too short", 300));
  const auto [payload, length] = got->GetPayload();
  EXPECT_EQ(Bytes(payload, payload + length), BytesOf("abc"));

  auto cut = Received(FromHex("00000000 00000000 0000 03 1724 6B 03"));
  EXPECT_EQ(cut->GetCCmdType(), 0);
  EXPECT_EQ(cut->PeekCCmdType(), 0);
  EXPECT_TRUE(log.Contains(L"UdpCmdBuffer::PeekCCmdType(): output sequence too short", 300));
  EXPECT_EQ(cut->PeekCCmdBuffer(0), nullptr);
  EXPECT_EQ(cut->GetPayload().second, 0u);
}

TEST(UdpCmdBufferTest, SendCacheIsForSequencedLossControlledPacketsOutsideTheDirectPath) {
  const struct {
    uint8_t flags;
    bool resend;
    bool needsCache;
  } cases[] = {
      {kUdpFlagLossControlled, false, true},
      {kUdpFlagLossControlled, true, false},
      {kUdpFlagLossControlled | kUdpFlagUnsequenced, false, false},
      {0, false, false},
      {kUdpFlagUnsequenced, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.flags) << " resend " << c.resend);
    UdpCmdBufferPlc buffer;
    buffer.Serialize(MakeCommand(CMD_DATA_STREAM, BytesOf("x"), 0));
    buffer.AddFlags(c.flags);
    buffer.SetResend(c.resend);
    EXPECT_EQ(buffer.NeedsSendCache(), c.needsCache);
  }
}

TEST(UdpCmdBufferTest, ResetClearsEverythingButTheCapacity) {
  UdpCmdBufferPlcProtected buffer;
  buffer.Serialize(CCommand(CMD_SESSIONMODE, 2000));
  buffer.SetGlobalId(PacketId(5));
  buffer.SetProtectedNumber(PacketId(6));
  buffer.AddFlags(kUdpFlagLossControlled);
  buffer.SetResend(true);
  int calls = 0;
  buffer.SetCallbacks([&](const boost::system::error_code&) { ++calls; },
                      [&](const boost::system::error_code&) { ++calls; });
  buffer.SetValues({1, 2});
  buffer.SetFlagValue(4);
  ASSERT_TRUE(buffer.GetOnSent());
  EXPECT_EQ(buffer.GetCapacity(), kUdpLargeBufferCapacity);

  buffer.Reset();
  EXPECT_FALSE(buffer.GetOnSent());
  EXPECT_FALSE(buffer.GetOnAcknowledged());
  EXPECT_FALSE(buffer.IsResend());
  EXPECT_EQ(Wire(buffer), Bytes(kUdpProtectedHeaderSize, 0));
  EXPECT_TRUE(buffer.GetValues().empty());
  EXPECT_EQ(buffer.GetFlagValue(), 0);
  EXPECT_EQ(buffer.GetCapacity(), kUdpLargeBufferCapacity);
  EXPECT_EQ(calls, 0);

  buffer.Serialize(MakeCommand(CMD_SESSIONMODE, BytesOf("y")));
  buffer.SetGlobalId(PacketId(5));
  buffer.ClearHeader();
  EXPECT_EQ(buffer.GetGlobalId(), 0u);
  EXPECT_EQ(buffer.GetSize(), kUdpProtectedHeaderSize + 6);
  const Bytes wire = Wire(buffer);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 20), Bytes(20, 0));
}

}  // namespace
}  // namespace ksasiolib
