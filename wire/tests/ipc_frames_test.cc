#include "base/testing/tuple_bytes.h"
#include "wire/ipc_frames.h"

#include "base/exception.h"
#include "base/logging.h"
#include "base/stream_data.h"
#include "base/testing/capturing_log.h"
#include "base/testing/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ksprocessconnector {
namespace {

using Bytes = std::vector<uint8_t>;
using ksstd::testing::FromHex;

using ksstd::testing::ToBytes;

// Type 0x21, class 4, parameter 1 = 0x04030201.
ksbcommand::BCommand SampleCommand() {
  ksbcommand::BCommand command(0x21, 4);
  command.SetParamUInt(1, 0x04030201);
  return command;
}

const char kSampleFrame[] =
    "0800 0100 11000000"           // header size 8, version 1, 17 payload bytes
    "21 02"                        // type, two parameters
    "01 04000000 01020304"         // parameter 1
    "FE 01000000 04";              // class

class IpcFramesTest : public ::testing::Test {
 protected:
  void Deliver(const Bytes& bytes) { m_Buffer.Push(bytes.data(), bytes.size(), 0); }
  void Deliver(const char* hex) { Deliver(FromHex(hex)); }

  ksdatacompression::StreamDataBase m_Buffer;
  IpcStructParser m_Parser;
};

TEST_F(IpcFramesTest, WritesHeaderAndWireForm) {
  EXPECT_EQ(ToBytes(MakeIpcFrame(SampleCommand())), FromHex(kSampleFrame));

  uint8_t header[8];
  WriteIpcFrameHeader(header, 0xA1B2C3D4);
  EXPECT_EQ(Bytes(header, header + 8), FromHex("0800 0100 D4C3B2A1"));
}

TEST_F(IpcFramesTest, ReadsExactFrame) {
  Deliver(kSampleFrame);
  ASSERT_EQ(m_Parser.ParseIpcStruct(m_Buffer), IpcStructParser::kCommandReady);
  auto command = m_Parser.TakeCommand();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->GetCommandType(), 0x21);
  EXPECT_EQ(command->GetCommandClass(), 4);
  EXPECT_EQ(std::get<1>(command->GetParamUInt(1)), 0x04030201u);
  EXPECT_EQ(m_Parser.GetPayloadLength(), 17u);
  EXPECT_EQ(m_Buffer.GetSize(), 0u);
  EXPECT_EQ(m_Parser.ParseIpcStruct(m_Buffer), IpcStructParser::kNeedMoreData);
}

TEST_F(IpcFramesTest, VersionIsIgnored) {
  Deliver("0800 0700 02000000 3300");
  ASSERT_EQ(m_Parser.ParseIpcStruct(m_Buffer), IpcStructParser::kCommandReady);
  EXPECT_EQ(m_Parser.TakeCommand()->GetCommandType(), 0x33);
}

TEST_F(IpcFramesTest, SplitFrameCompletesOnLastPiece) {
  const Bytes frame = FromHex(kSampleFrame);
  // 1 byte, the rest of the header, then the payload in three pieces.
  const size_t cuts[] = {0, 1, 8, 9, 20, frame.size()};
  for (size_t i = 1; i < std::size(cuts); ++i) {
    Deliver(Bytes(frame.begin() + cuts[i - 1], frame.begin() + cuts[i]));
    const bool last = i + 1 == std::size(cuts);
    ASSERT_EQ(m_Parser.ParseIpcStruct(m_Buffer),
              last ? IpcStructParser::kCommandReady : IpcStructParser::kNeedMoreData)
        << "after " << cuts[i] << " bytes";
  }
  EXPECT_EQ(*m_Parser.TakeCommand(), SampleCommand());
}

TEST_F(IpcFramesTest, LargeCommandRoundTripsInSmallDeliveries) {
  ksbcommand::BCommand original(7, 4);
  std::string big(100000, 'x');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 31);
  }
  original.SetParamBuffer(3, big);
  const Bytes frame = ToBytes(MakeIpcFrame(original));

  int ready = 0;
  for (size_t at = 0; at < frame.size(); at += 4096) {
    Deliver(Bytes(frame.begin() + at, frame.begin() + std::min(frame.size(), at + 4096)));
    const auto result = m_Parser.ParseIpcStruct(m_Buffer);
    ASSERT_NE(result, IpcStructParser::kMalformed);
    ready += result == IpcStructParser::kCommandReady;
  }
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(*m_Parser.TakeCommand(), original);
}

TEST_F(IpcFramesTest, TwoFramesInOneDeliveryGiveTwoCommands) {
  ksbcommand::BCommand second(0x22);
  second.SetParamByte(9, 0xEE);
  Bytes both = FromHex(kSampleFrame);
  const Bytes more = ToBytes(MakeIpcFrame(second));
  both.insert(both.end(), more.begin(), more.end());
  Deliver(both);

  ASSERT_EQ(m_Parser.ParseIpcStruct(m_Buffer), IpcStructParser::kCommandReady);
  EXPECT_EQ(*m_Parser.TakeCommand(), SampleCommand());
  ASSERT_EQ(m_Parser.ParseIpcStruct(m_Buffer), IpcStructParser::kCommandReady);
  EXPECT_EQ(*m_Parser.TakeCommand(), second);
  EXPECT_EQ(m_Parser.ParseIpcStruct(m_Buffer), IpcStructParser::kNeedMoreData);
}

TEST_F(IpcFramesTest, EmptyPayloadGivesEmptyCommand) {
  Deliver("0800 0100 00000000");
  ASSERT_EQ(m_Parser.ParseIpcStruct(m_Buffer), IpcStructParser::kCommandReady);
  auto command = m_Parser.TakeCommand();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->GetCommandType(), 0);
  EXPECT_TRUE(command->GetParams().empty());
}

TEST_F(IpcFramesTest, WrongHeaderSizeLogsDumpAndConsumesNothing) {
  ksstd::testing::CapturingLog log;
  const Bytes stream = FromHex("0900 0100 02000000 2100");
  Deliver(stream);

  EXPECT_EQ(m_Parser.ParseIpcStruct(m_Buffer), IpcStructParser::kMalformed);
  EXPECT_EQ(m_Buffer.GetSize(), stream.size());
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kslogging::Critical);
  EXPECT_EQ(lines[0].message,
            L"IpcStructParser::ParseIpcStruct() Received wrong data size=9, expected 8. Dump:\r\n" +
                kslogging::HexDump(stream.data(), stream.size()));
}

// Every malformed stream ends the connection, and the parser stays failed: the
// frame boundaries are lost, so nothing after the fault can be trusted.
struct MalformedCase {
  const char* name;
  const char* stream;
  const wchar_t* logged;
};

const MalformedCase kMalformed[] = {
    {"wrong header size", "0900 0100 02000000 2100", L"Received wrong data size=9, expected 8"},
    {"zero header size", "0000", L"Received wrong data size=0, expected 8"},
    // Refused from the header alone, before the payload is waited for.
    {"payload above the limit", "0800 0100 01000004", L"Payload length 67108865 exceeds the limit 67108864"},
    {"payload length of 4 GiB - 1", "0800 0100 FFFFFFFF", L"Payload length 4294967295 exceeds the limit"},
    // Parameter 1 announces 4 bytes, the payload ends after 2.
    {"truncated command", "0800 0100 09000000 21 01 01 04000000 0102", L"is not one command, size=9, parsed=0"},
    {"only a type byte", "0800 0100 01000000 21", L"is not one command, size=1, parsed=0"},
    // A valid command followed by a stray byte inside the same frame.
    {"trailing byte", "0800 0100 03000000 21 00 FF", L"is not one command, size=3, parsed=2"},
};

TEST_F(IpcFramesTest, MalformedStreamsAreRefused) {
  for (const MalformedCase& c : kMalformed) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    ksdatacompression::StreamDataBase buffer;
    IpcStructParser parser;
    const Bytes stream = FromHex(c.stream);
    buffer.Push(stream.data(), stream.size(), 0);

    EXPECT_EQ(parser.ParseIpcStruct(buffer), IpcStructParser::kMalformed);
    EXPECT_FALSE(parser.TakeCommand());
    EXPECT_TRUE(log.Contains(c.logged, kslogging::Critical));

    const Bytes good = FromHex(kSampleFrame);
    buffer.Push(good.data(), good.size(), 0);
    EXPECT_EQ(parser.ParseIpcStruct(buffer), IpcStructParser::kMalformed);
    EXPECT_FALSE(parser.TakeCommand());
  }
}

TEST_F(IpcFramesTest, PayloadAtTheLimitIsAwaited) {
  Deliver("0800 0100 00000004");
  EXPECT_EQ(m_Parser.ParseIpcStruct(m_Buffer), IpcStructParser::kNeedMoreData);
  EXPECT_EQ(m_Parser.GetState(), IpcStructParser::kExpectPayload);
}

TEST_F(IpcFramesTest, RefusesToFrameOversizedCommand) {
  // Borrowed, so the 64 MiB are not copied into the command.
  const std::vector<char> big(kMaxIpcPayloadLength, 0);
  ksbcommand::BCommand command(1);
  command.SetParamRawString(1, big.data(), big.size());
  EXPECT_THROW(MakeIpcFrame(command), ksstd::CException);
}

}  // namespace
}  // namespace ksprocessconnector
