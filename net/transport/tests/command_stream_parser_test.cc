#include "net/transport/command_stream_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/testing/hex.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/bit_scramble.h"
#include "net/transport/cmd_buffer.h"
#include "net/transport/command_type.h"
#include "net/transport/tests/transport_test_support.h"

namespace ksasiolib {
namespace {

using testing::Bytes;
using testing::Payload;
using testing::Contents;
using testing::Concat;
using ksstd::testing::FromHex;
using ksstd::testing::LowerHex;

// Parses `bytes` handed over in one piece; an exact-size copy lets the
// address sanitizer catch any read past what was handed over.
int ParseAll(const Bytes& bytes, CCommand& out) {
  CommandStreamParser parser;
  parser.Append(bytes.data(), bytes.size());
  return parser.Parse(out).value();
}

TEST(AsioLibErrorTest, FramingCodesReadAsTheirMessagesAndGapsAsUnknown) {
  EXPECT_STREQ(error::asiolib_category().name(), "AsioLib");
  const boost::system::error_code notEnough = error::NotEnoughData;
  EXPECT_EQ(notEnough.message(), "Not enough data");
  EXPECT_EQ(boost::system::error_code(16, error::asiolib_category()).message(), "Unknown AsioLib-Error: 16");
  EXPECT_EQ(boost::system::error_code(0, error::asiolib_category()).message(), "Unknown AsioLib-Error: 0");
}

TEST(BitScrambleTest, RotatesTheWholePayloadByOneBit) {
  const struct {
    const char* plain;
    const char* scrambled;
  } cases[] = {
      {"01", "80"}, {"0001", "8000"}, {"8000", "4000"}, {"0102 03", "8081 01"}, {"FF00", "7F80"}, {"", ""},
  };
  for (const auto& c : cases) {
    Bytes bytes = FromHex(c.plain);
    BitScramble(bytes.data(), bytes.size());
    EXPECT_EQ(LowerHex(bytes), LowerHex(FromHex(c.scrambled))) << c.plain;
    ASSERT_TRUE(BitDescramble(bytes.data(), bytes.size()));
    EXPECT_EQ(LowerHex(bytes), LowerHex(FromHex(c.plain)));
  }
  EXPECT_FALSE(BitDescramble(nullptr, 1));
}

TEST(CommandStreamParserTest, ReadsEachHeaderVersion) {
  const struct {
    const char* name;
    const char* frame;
    uint16_t type;
    const char* payload;
    int version;
    uint32_t commandNumber;
  } cases[] = {
      // CMD_DATA is rotated in legacy frames: 0x80 0x00 on the wire is 0x00 0x01.
      {"version 1", "1724 5A 0200 8000", CMD_DATA, "0001", 1, 0},
      {"version 1 unrotated type", "1724 2E 0200 8000", CMD_BUDDY, "8000", 1, 0},
      {"version 2", "1130 5A00 02000000 05000000 07000000 1B000000 18000000 8000", CMD_DATA, "0001", 2, 5},
      {"version 2 empty payload", "1130 5A00 00000000 05000000 07000000 1B000000 18000000", CMD_DATA, "", 2, 5},
      {"version 2 with a skipped byte", "1130 5A00 01000000 05000000 07000000 1B000000 19000000 EE 80", CMD_DATA,
       "01", 2, 5},
      {"version 3 without sub-headers is not rotated", "5633 5A00 0200 0600 0A00 8000", CMD_DATA, "8000", 3, 0},
      {"version 3 with numbers", "5633 5A00 0100 0600 1800 010C 09000000 07000000 0300 0000 42", CMD_DATA, "42", 3,
       9},
      {"version 3 unknown sub-header dropped", "5633 5A00 0100 0600 0F00 0703 AABBCC 42", CMD_DATA, "42", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CCommand command;
    ASSERT_EQ(ParseAll(FromHex(c.frame), command), 0);
    EXPECT_EQ(command.GetType(), c.type);
    EXPECT_EQ(LowerHex(Payload(command)), LowerHex(FromHex(c.payload)));
    ASSERT_NE(command.GetHeader(), nullptr);
    EXPECT_EQ(command.GetHeader()->GetVersion(), c.version);
    EXPECT_EQ(command.GetHeader()->GetCommandNumber(), c.commandNumber);
    EXPECT_EQ(command.GetFlags(), 3);
  }
}

TEST(CommandStreamParserTest, PayloadLimitIsInclusive) {
  for (const char* prefix : {"1724 5A", "1130 5A00", "5633 5A00"}) {
    SCOPED_TRACE(prefix);
    const std::string head(prefix);
    const bool v2 = head.rfind("1130", 0) == 0;
    const bool v3 = head.rfind("5633", 0) == 0;
    auto frame = [&](const char* length) {
      return FromHex(head + length + (v2 ? "0000 01000000 00000000 03000000 18000000" : v3 ? "0600 0A00" : ""));
    };
    CommandStreamParser parser;
    const Bytes accepted = frame("0080");  // 32768
    parser.Append(accepted.data(), accepted.size());
    CCommand command;
    EXPECT_EQ(parser.Parse(command), error::NotEnoughData);
    const Bytes payload(32768, 0x5A);
    parser.Append(payload.data(), payload.size());
    ASSERT_FALSE(parser.Parse(command));
    EXPECT_EQ(command.GetLength(), 32768u);
    EXPECT_EQ(ParseAll(frame("0180"), command), error::LengthTooLong);  // 32769
  }
}

// Every header field a peer controls, broken one at a time; none may crash,
// read past the bytes handed over or wait for an unbounded number of bytes.
TEST(CommandStreamParserTest, BrokenHeadersAreRefused) {
  const struct {
    const char* name;
    const char* frame;
    int code;
  } cases[] = {
      {"unknown magic", "FFFF 5A 0000", error::WrongMagicCode},
      {"swapped magic", "2417 5A 0000", error::WrongMagicCode},
      {"lower-case v3", "7633 5A00 0000 0000 0A00", error::WrongMagicCode},
      {"version 1 length", "1724 5A FFFF", error::LengthTooLong},
      {"version 2 length", "1130 5A00 FFFFFFFF 00000000 00000000 00000000 18000000", error::LengthTooLong},
      {"version 2 header length 23", "1130 5A00 00000000 00000000 00000000 00000000 17000000", error::OffsetTooShort},
      {"version 2 header length 0", "1130 5A00 00000000 00000000 00000000 00000000 00000000", error::OffsetTooShort},
      {"version 2 header length 16385", "1130 5A00 00000000 00000000 00000000 00000000 01400000",
       error::OffsetTooLong},
      {"version 2 header length 2^32-1", "1130 5A00 00000000 00000000 00000000 00000000 FFFFFFFF",
       error::OffsetTooLong},
      {"version 3 length", "5633 5A00 0180 0000 0A00", error::LengthTooLong},
      {"version 3 header length 9", "5633 5A00 0000 0000 0900", error::OffsetTooShort},
      {"version 3 header length 0", "5633 5A00 0000 0000 0000", error::OffsetTooShort},
      {"version 3 room for half an entry head", "5633 5A00 0000 0000 0B00 01", error::OffsetTooShort},
      {"sub-header of length 0", "5633 5A00 0000 0000 0C00 0100", error::OffsetTooShort},
      {"sub-header running past the header", "5633 5A00 0100 0000 0E00 010C 0900000007000000 0300 0000 42",
       error::OffsetTooShort},
      {"second sub-header running past the header", "5633 5A00 0000 0000 1200 0204 01020304 0204 0102",
       error::OffsetTooShort},
      {"sub-header 1 of 11 bytes", "5633 5A00 0000 0000 1700 010B 0900000007000000 030000", error::WrongState},
      {"sub-header 3 of 15 bytes", "5633 5A00 0000 0000 1B00 030F 000102030405060708090A0B0C0D0E",
       error::WrongState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = FromHex(c.frame);
    CCommand command(CMD_PING, 1);
    EXPECT_EQ(ParseAll(frame, command), c.code);
    EXPECT_EQ(command.GetType(), CMD_PING);  // untouched

    // The same bytes one at a time: the error comes at the same point, and
    // before it only "Not enough data".
    CommandStreamParser parser;
    int last = 0;
    for (unsigned char byte : frame) {
      parser.Append(&byte, 1);
      last = parser.Parse(command).value();
      if (last != error::NotEnoughData) break;
    }
    EXPECT_EQ(last, c.code);
  }
}

// Every cut of a well-formed stream asks for more bytes; no cut yields a
// command early.
TEST(CommandStreamParserTest, EveryTruncationWaitsForMoreBytes) {
  const char* frames[] = {
      "1724 5A 0300 010203",
      "1130 5A00 02000000 05000000 07000000 1B000000 1A000000 EEEE 8000",
      "5633 5A00 0200 0600 1E00 010C 09000000 07000000 0300 0000 0204 01020304 8000",
  };
  for (const char* hex : frames) {
    SCOPED_TRACE(hex);
    const Bytes frame = FromHex(hex);
    for (std::size_t length = 0; length < frame.size(); ++length) {
      const Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
      CCommand command;
      EXPECT_EQ(ParseAll(cut, command), error::NotEnoughData) << "at " << length;
    }
    CCommand command;
    EXPECT_EQ(ParseAll(frame, command), 0);
  }
}

TEST(CommandStreamParserTest, BytesOneAtATimeYieldOneCommandAtTheEnd) {
  const Bytes frame = FromHex("5633 5A00 0300 0600 1800 010C 09000000 07000000 0300 0000 010203");
  CommandStreamParser parser;
  CCommand command;
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    parser.Append(&frame[i], 1);
    ASSERT_EQ(parser.Parse(command), error::NotEnoughData) << i;
  }
  parser.Append(&frame.back(), 1);
  ASSERT_FALSE(parser.Parse(command));
  EXPECT_EQ(Payload(command), (Bytes{1, 2, 3}));
  EXPECT_EQ(parser.GetState(), 1);
  EXPECT_EQ(parser.Parse(command), error::NotEnoughData);
}

TEST(CommandStreamParserTest, SeveralCommandsInOneAppendComeOutInOrder) {
  const Bytes stream = Concat({FromHex("1724 2E 0100 41"), FromHex("1130 2E00 01000000 01000000 00000000 "
                                                                    "1B000000 18000000 42"),
                               FromHex("5633 2E00 0100 0600 0A00 43")});
  CommandStreamParser parser;
  parser.Append(stream.data(), stream.size());
  for (unsigned char expected : {0x41, 0x42, 0x43}) {
    CCommand command;
    ASSERT_FALSE(parser.Parse(command));
    EXPECT_EQ(Payload(command), Bytes{expected});
  }
  CCommand command;
  EXPECT_EQ(parser.Parse(command), error::NotEnoughData);
  EXPECT_EQ(parser.BufferedSize(), 0u);
}

TEST(CommandStreamParserTest, FramingErrorIsFinalUntilReset) {
  CommandStreamParser parser;
  const Bytes garbage = FromHex("FFFF 1724 2E 0100 41");
  parser.Append(garbage.data(), garbage.size());
  CCommand command;
  EXPECT_EQ(parser.Parse(command), error::WrongMagicCode);
  // A well-formed frame right behind the garbage is not picked up.
  EXPECT_EQ(parser.Parse(command), error::WrongState);
  parser.Reset();
  EXPECT_EQ(parser.BufferedSize(), 0u);
  const Bytes frame = FromHex("1724 2E 0100 41");
  parser.Append(frame.data(), frame.size());
  ASSERT_FALSE(parser.Parse(command));
  EXPECT_EQ(Payload(command), Bytes{0x41});
}

TEST(CommandStreamParserTest, SkipAndDescribe) {
  CommandStreamParser parser;
  EXPECT_EQ(parser.Describe(0), L"State: 1 Header: No header parsed\n" + kslogging::HexDump(nullptr, 0));
  const Bytes bytes = FromHex("0000 1130 5A00 05000000 01000000 02000000 1B000000 18000000 AABB");
  parser.Append(bytes.data(), bytes.size());
  EXPECT_FALSE(parser.Skip(bytes.size() + 1));
  EXPECT_TRUE(parser.Skip(2));
  CCommand command;
  EXPECT_EQ(parser.Parse(command), error::NotEnoughData);
  EXPECT_EQ(parser.GetState(), 5);
  EXPECT_EQ(parser.Describe(1), L"State: 5 Header:  MC: 17 48 CT: 90 L: 5 CN: 1 AN: 2 F: 27 O: 24\n" +
                                    kslogging::HexDump(bytes.data() + 26, 1));
  EXPECT_EQ(parser.Describe(0), L"State: 5 Header:  MC: 17 48 CT: 90 L: 5 CN: 1 AN: 2 F: 27 O: 24\n" +
                                    kslogging::HexDump(bytes.data() + 26, 2));
}

TEST(WriteCommandTest, WritesVersion1FramesThatReadBack) {
  const struct {
    uint16_t type;
    const char* payload;
    const char* frame;
  } cases[] = {
      {CMD_DATA, "0001", "1724 5A 0200 8000"},
      {CMD_DATA_STREAM, "0001", "1724 6B 0200 0001"},
      {CMD_KEEPALIVEBEEP, "", "1724 1B 0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const Bytes payload = FromHex(c.payload);
    const CCommand command(c.type, payload.data(), payload.size());
    ByteStreamBuffer out;
    out.Append("\x99", 1);  // written after what is there
    ASSERT_TRUE(WriteCommand(command, out));
    EXPECT_EQ(LowerHex(Contents(out)), LowerHex(Concat({Bytes{0x99}, FromHex(c.frame)})));
    CCommand back;
    out.Consume(1);
    ASSERT_EQ(ParseAll(Contents(out), back), 0);
    EXPECT_EQ(back.GetType(), c.type);
    EXPECT_EQ(Payload(back), payload);
  }
}

TEST(WriteCommandTest, RefusesWhatAFrameCannotCarry) {
  const struct {
    const char* name;
    CCommand command;
  } cases[] = {
      {"payload over the limit", CCommand(CMD_DATA, 32769)},
      {"type over one byte", CCommand(0x100, 1)},
  };
  for (const auto& c : cases) {
    ByteStreamBuffer out;
    EXPECT_FALSE(WriteCommand(c.command, out)) << c.name;
    EXPECT_EQ(out.Size(), 0u);
  }
}

TEST(WriteCommandFrameTest, EachVersionRoundTripsWithFlagsAndNumbers) {
  const Bytes payload{0x00, 0x01, 0xFE, 0x80};
  for (int version : {1, 2, 3}) {
    for (uint16_t type : {uint16_t{CMD_DATA}, uint16_t{CMD_DATA_STREAM}}) {
      for (uint8_t flags = 0; flags < 8; ++flags) {
        SCOPED_TRACE(::testing::Message() << "version " << version << " type " << type << " flags " << int(flags));
        CCommand command(type, payload.data(), payload.size());
        const auto header = CCommandHeaderWrapper::Build(type, 4, 100 + flags, 200, flags, true, version);
        ByteStreamBuffer out;
        ASSERT_TRUE(WriteCommandFrame(command, header, out));
        CCommand back;
        ASSERT_EQ(ParseAll(Contents(out), back), 0);
        EXPECT_EQ(back.GetType(), type);
        EXPECT_EQ(Payload(back), payload);
        back.UpdateFlagsFromHeader();
        EXPECT_EQ(back.GetFlags(), version == 1 ? 0 : flags);
        EXPECT_EQ(back.GetHeader()->GetCommandNumber(), version == 1 ? 0u : 100u + flags);
        EXPECT_EQ(back.GetHeader()->GetAckNumber(), version == 1 ? 0u : 200u);
        EXPECT_EQ(back.GetHeader()->HasCommandNumber(), version != 1);
      }
    }
  }
}

TEST(WriteCommandFrameTest, ReceivedHeaderWithOddLayoutIsForwardedReadably) {
  // A peer's version-3 header with an overlong sub-header 2 and a version-2
  // header with a tail: written again, both must read back.
  const char* received[] = {
      "5633 5A00 0100 0600 2000 0206 AABBCCDDEEFF 010C 09000000 07000000 0300 0000 42",
      "1130 5A00 01000000 05000000 07000000 1B000000 1C000000 01020304 21",
  };
  for (const char* hex : received) {
    SCOPED_TRACE(hex);
    CCommand command;
    ASSERT_EQ(ParseAll(FromHex(hex), command), 0);
    ByteStreamBuffer out;
    ASSERT_TRUE(WriteCommandFrame(command, *command.GetHeader(), out));
    CCommand again;
    ASSERT_EQ(ParseAll(Contents(out), again), 0);
    EXPECT_EQ(Payload(again), Payload(command));
    EXPECT_EQ(again.GetHeader()->GetCommandNumber(), command.GetHeader()->GetCommandNumber());
  }
}

TEST(WriteCommandFrameTest, RefusesAHeaderThatDoesNotDescribeTheCommand) {
  const CCommand command(CMD_DATA, 4);
  const CCommandHeaderWrapper headers[] = {
      CCommandHeaderWrapper::Build(CMD_DATA, 3, 0, 0, 3, false, 2),
      CCommandHeaderWrapper::Build(CMD_PING, 4, 0, 0, 3, false, 3),
      CCommandHeaderWrapper(),
  };
  for (const auto& header : headers) {
    ByteStreamBuffer out;
    EXPECT_FALSE(WriteCommandFrame(command, header, out));
    EXPECT_EQ(out.Size(), 0u);
  }
}

TEST(AppendPayloadTest, RotatesOnlyWhenAskedAndTheTypeNeedsIt) {
  const Bytes payload{0x00, 0x01};
  const struct {
    uint16_t type;
    bool scramble;
    const char* expected;
  } cases[] = {
      {CMD_DATA, true, "AA 8000"}, {CMD_DATA, false, "AA 0001"}, {CMD_BUDDY, true, "AA 0001"},
  };
  for (const auto& c : cases) {
    Bytes out{0xAA};
    AppendPayload(CCommand(c.type, payload.data(), payload.size()), out, c.scramble);
    EXPECT_EQ(LowerHex(out), LowerHex(FromHex(c.expected))) << c.type << " " << c.scramble;
  }
}

// Fed bytes are parsed where they lie; the parser must copy what it still
// needs before the caller reuses them. Each chunk lives in its own
// exact-size vector and is overwritten once the parser asked for more.
TEST(CommandStreamParserTest, FedChunksAtEverySplitYieldTheSameCommands) {
  Bytes large(300);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i * 7);
  CCommand largeCommand(CMD_BUDDY, large.data(), large.size());
  ByteStreamBuffer largeFrame;
  ASSERT_TRUE(WriteCommand(largeCommand, largeFrame));
  const Bytes stream = Concat({FromHex("1724 2E 0100 41"),
                               FromHex("1130 5A00 01000000 05000000 07000000 1B000000 19000000 EE 80"),
                               Bytes(largeFrame.Data(), largeFrame.Data() + largeFrame.Size()),
                               FromHex("5633 5A00 0100 0600 1800 010C 09000000 07000000 0300 0000 42"),
                               FromHex("1724 2E 0000")});
  const std::vector<Bytes> expected = {Bytes{0x41}, Bytes{0x01}, large, Bytes{0x42}, Bytes{}};
  for (std::size_t first = 0; first <= stream.size(); first += 3) {
    for (std::size_t second = first; second <= stream.size(); ++second) {
      SCOPED_TRACE(std::to_string(first) + "/" + std::to_string(second));
      CommandStreamParser parser;
      std::vector<Bytes> payloads;
      for (auto [from, to] : {std::pair{std::size_t{0}, first}, std::pair{first, second},
                              std::pair{second, stream.size()}}) {
        Bytes chunk(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.begin() + static_cast<std::ptrdiff_t>(to));
        parser.Feed(chunk.data(), chunk.size());
        CCommand command;
        boost::system::error_code error;
        while (!(error = parser.Parse(command))) payloads.push_back(Payload(command));
        ASSERT_EQ(error, error::NotEnoughData);
        std::fill(chunk.begin(), chunk.end(), 0xEE);
      }
      EXPECT_EQ(payloads, expected);
      EXPECT_EQ(parser.BufferedSize(), 0u);
    }
  }
}

TEST(CommandStreamParserTest, FedBytesAfterAFramingErrorOrResetAreKeptOrDropped) {
  Bytes garbage = FromHex("FFFF 1724 2E 0100 41");
  CommandStreamParser parser;
  parser.Feed(garbage.data(), garbage.size());
  CCommand command;
  EXPECT_EQ(parser.Parse(command), error::WrongMagicCode);
  std::fill(garbage.begin(), garbage.end(), 0);
  // What follows the broken magic is still there to be described.
  EXPECT_EQ(parser.BufferedSize(), 6u);
  EXPECT_EQ(parser.Describe(0), L"State: 0 Header: No header parsed\n" +
                                    kslogging::HexDump(FromHex("1724 2E 0100 41").data(), 6));

  // A reset in the middle of fed bytes (a reconnect) drops the rest of them.
  parser.Reset();
  const Bytes two = FromHex("1724 2E 0100 41 1724 2E 0100 42");
  parser.Feed(two.data(), two.size());
  ASSERT_FALSE(parser.Parse(command));
  EXPECT_EQ(Payload(command), Bytes{0x41});
  parser.Reset();
  EXPECT_EQ(parser.BufferedSize(), 0u);
  EXPECT_EQ(parser.Parse(command), error::NotEnoughData);

  // Bytes fed while earlier ones are not used up stay behind them.
  parser.Feed(two.data(), 3);
  parser.Feed(two.data() + 3, two.size() - 3);
  for (unsigned char expected : {0x41, 0x42}) {
    ASSERT_FALSE(parser.Parse(command));
    EXPECT_EQ(Payload(command), Bytes{expected});
  }
}

TEST(CmdBufferTest, SharedBytesAreWrittenInPlaceAndCopiedOnlyBeforeAChange) {
  auto owner = std::make_shared<Bytes>(Bytes{1, 2, 3, 4});
  std::weak_ptr<Bytes> watch = owner;
  SharedBytesCmdBuffer buffer(std::shared_ptr<const void>(owner, owner->data()), owner->data(), owner->size());
  const unsigned char* original = owner->data();
  owner.reset();
  // The buffer keeps the bytes alive and hands them out where they are.
  ASSERT_FALSE(watch.expired());
  buffer.Consume(1);
  EXPECT_EQ(buffer.GetData().first, original + 1);
  EXPECT_EQ(buffer.GetSize(), 3u);
  // Writing into it makes its own copy and leaves the shared bytes alone.
  buffer.GetStream().Append("\x05", 1);
  EXPECT_TRUE(watch.expired());
  const auto [data, size] = buffer.GetData();
  EXPECT_EQ(Bytes(data, data + size), (Bytes{2, 3, 4, 5}));
  buffer.Consume(10);
  EXPECT_EQ(buffer.GetSize(), 0u);
}

TEST(CmdBufferTest, ReceivedBytesBecomeReadableOnlyWhenCommitted) {
  CmdBufferImpl buffer(Bytes{1, 2}.data(), 2);
  unsigned char* room = buffer.PrepareReceive(4);
  room[0] = 3;
  room[1] = 4;
  EXPECT_EQ(buffer.GetSize(), 2u);
  buffer.CommitReceived(9);  // at most the prepared room
  EXPECT_EQ(buffer.GetSize(), 6u);
  buffer.Consume(3);
  const auto [data, size] = buffer.GetData();
  EXPECT_EQ(Bytes(data, data + 2), (Bytes{4, 0}));
  EXPECT_EQ(size, 3u);
  buffer.Consume(100);
  EXPECT_EQ(buffer.GetSize(), 0u);
}

}  // namespace
}  // namespace ksasiolib
