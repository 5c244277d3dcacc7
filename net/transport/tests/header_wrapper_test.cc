#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/capturing_log.h"
#include "base/testing/hex.h"
#include "net/transport/byte_stream_buffer.h"
#include "net/transport/ccommand.h"
#include "net/transport/tests/transport_test_support.h"
#include "net/transport/command_type.h"

namespace ksasiolib {
namespace {

using testing::Bytes;
using ksstd::testing::FromHex;

Bytes Serialized(const CCommandHeaderWrapper& header) {
  ByteStreamBuffer out;
  EXPECT_TRUE(header.SerializeInto(out));
  EXPECT_EQ(out.Size(), header.SerializedSize());
  return Bytes(out.Data(), out.Data() + out.Size());
}

TEST(HeaderWrapperTest, BuiltHeadersHaveTheirWireLayout) {
  const struct {
    const char* name;
    CCommandHeaderWrapper header;
    const char* hex;
  } cases[] = {
      {"version 1", CCommandHeaderWrapper::Build(CMD_DATA, 300, 5, 7, 3, true, 1), "1724 5A 2C01"},
      {"version 2", CCommandHeaderWrapper::Build(CMD_DATA, 300, 5, 7, 3, true, 2),
       "1130 5A00 2C010000 05000000 07000000 1B000000 18000000"},
      {"version 2 loss-tolerant, no number", CCommandHeaderWrapper::Build(CMD_PING, 0, 0, 9, 4, false, 2),
       "1130 1000 00000000 00000000 09000000 06000000 18000000"},
      {"version 3", CCommandHeaderWrapper::Build(CMD_DATA, 300, 5, 7, 3, true, 3),
       "5633 5A00 2C01 0600 1800 010C 05000000 07000000 0300 0000"},
      {"version 3 loss-tolerant last part", CCommandHeaderWrapper::Build(0x1234, 1, 1, 2, 6, false, 3),
       "5633 3412 0100 0500 1800 010C 01000000 02000000 0200 0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ksstd::testing::LowerHex(Serialized(c.header)), ksstd::testing::LowerHex(FromHex(c.hex)));
  }
}

TEST(HeaderWrapperTest, BuiltHeadersReadBack) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    const auto header = CCommandHeaderWrapper::Build(CMD_MASTERCOMMAND, 1234, 0xA1B2C3D4, 77, 7, true, version);
    EXPECT_EQ(header.GetVersion(), version);
    EXPECT_EQ(header.GetType(), CMD_MASTERCOMMAND);
    EXPECT_EQ(header.GetPayloadLength(), 1234u);
    const bool numbered = version != 1;
    EXPECT_EQ(header.GetCommandNumber(), numbered ? 0xA1B2C3D4 : 0u);
    EXPECT_EQ(header.GetAckNumber(), numbered ? 77u : 0u);
    EXPECT_EQ(header.HasCommandNumber(), numbered);
    EXPECT_EQ(header.HasAckNumber(), numbered);
    EXPECT_EQ(header.IsFirstPart(), numbered);
    EXPECT_EQ(header.IsLastPart(), numbered);
    EXPECT_EQ(header.IsLossTolerant(), numbered);
  }
  EXPECT_EQ(CCommandHeaderWrapper::Build(CMD_DATA, 1, 0, 0, 3, false, 3).GetHeaderLength(), 24u);
  EXPECT_EQ(CCommandHeaderWrapper::Build(CMD_DATA, 1, 0, 0, 3, false, 4).GetVersion(), 0);
  EXPECT_EQ(CCommandHeaderWrapper().GetVersion(), 0);
  EXPECT_EQ(CCommandHeaderWrapper().GetType(), 0);
}

TEST(HeaderWrapperTest, VersionComesFromTheMagic) {
  const struct {
    const char* image;
    int version;
  } cases[] = {
      {"1130 0000 00000000 00000000 00000000 00000000 18000000", 2},
      {"1724 0000 00000000 00000000 00000000 00000000 00000000", 1},
      {"5633 0000 00000000 00000000 00000000 00000000 18000000", 0},  // "V3" is no legacy magic
      {"FFFF 0000 00000000 00000000 00000000 00000000 18000000", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CCommandHeaderWrapper::FromLegacyImage(FromHex(c.image).data()).GetVersion(), c.version) << c.image;
  }
  EXPECT_EQ(CCommandHeaderWrapper::FromCompactImage(FromHex("0000 0000 0000 0000 0000").data()).GetVersion(), 3);
}

TEST(HeaderWrapperTest, SubHeadersShorterThanTheirTableLengthAreRefused) {
  ksstd::testing::CapturingLog log;
  const auto header = CCommandHeaderWrapper::FromCompactImage(FromHex("5633 5A00 0000 0000 0A00").data());
  const Bytes bytes(20, 0xAB);
  const struct {
    uint8_t id;
    std::size_t count;
    bool accepted;
    bool stored;
  } cases[] = {
      {0, 0, true, true},  {0, 5, true, true},    {1, 11, false, false}, {1, 12, true, true},
      {2, 3, false, false}, {2, 4, true, true},   {3, 15, false, false}, {3, 20, true, true},
      {4, 12, true, true},  {5, 1, true, false},  {7, 3, true, false},   {255, 20, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "id " << int(c.id) << " count " << c.count);
    auto copy = header;
    EXPECT_EQ(copy.SetSubHeader(c.id, bytes.data(), c.count), c.accepted);
    const auto& stored = copy.GetSubHeaders();
    const auto found = stored.find(c.id);
    EXPECT_EQ(found != stored.end(), c.stored);
    if (found != stored.end()) {
      EXPECT_EQ(ksstd::ByteArrayTupleSize(found->second), c.count);
    }
  }
  EXPECT_TRUE(log.Contains(L"CCommandHeaderWrapper::SetSubHeader(): invalid subheader length 11 for 1",
                           kslogging::Warning));
}

// A value longer than its id's fixed length can only come from a peer; the
// written entry keeps the length byte true by cutting the value, and the
// header length counts what was written.
TEST(HeaderWrapperTest, WrittenVersion3HeaderIsSelfConsistent) {
  auto header = CCommandHeaderWrapper::Build(CMD_DATA, 2, 1, 2, 3, true, 3);
  const Bytes longer(20, 0x33);
  ASSERT_TRUE(header.SetSubHeader(2, longer.data(), longer.size()));
  ASSERT_TRUE(header.SetSubHeader(0, longer.data(), 3));  // stored, never written
  const Bytes written = Serialized(header);
  EXPECT_EQ(ksstd::testing::LowerHex(written),
            ksstd::testing::LowerHex(FromHex("5633 5A00 0200 0600 1E00 010C 01000000 02000000 0300 0000"
                                             "0204 33333333")));
  EXPECT_EQ(written.size(), 30u);
}

TEST(HeaderWrapperTest, ReceivedVersion2HeaderIsWrittenWithoutItsSkippedTail) {
  const auto header =
      CCommandHeaderWrapper::FromLegacyImage(FromHex("1130 5A00 01000000 02000000 03000000 1B000000 19000000").data());
  EXPECT_EQ(header.GetHeaderLength(), 25u);
  EXPECT_EQ(ksstd::testing::LowerHex(Serialized(header)),
            ksstd::testing::LowerHex(FromHex("1130 5A00 01000000 02000000 03000000 1B000000 18000000")));
}

TEST(HeaderWrapperTest, HeadersThatCannotBeWrittenWriteNothing) {
  const struct {
    const char* name;
    CCommandHeaderWrapper header;
    const wchar_t* log;
  } cases[] = {
      {"empty", CCommandHeaderWrapper(), L"CCommandHeaderWrapper::SerializeInto(): Missing headers"},
      {"unknown magic",
       CCommandHeaderWrapper::FromLegacyImage(FromHex("FFFF 0000 00000000 00000000 00000000 00000000 18000000").data()),
       L"CCommandHeaderWrapper::SerializeInto(): Magic code doesn't match existing versions"},
      {"version 2 payload over the limit", CCommandHeaderWrapper::Build(CMD_DATA, 32769, 0, 0, 3, false, 2),
       L"SerializeInto(): Payload length exceeds the frame limit"},
      {"version 3 payload over the limit", CCommandHeaderWrapper::Build(CMD_DATA, 70000, 0, 0, 3, false, 3),
       L"SerializeInto(): Payload length exceeds the frame limit"},
      {"version 1 payload over the limit", CCommandHeaderWrapper::Build(CMD_DATA, 65536, 0, 0, 3, false, 1),
       L"SerializeInto(): Payload length exceeds the frame limit"},
      {"version 1 type over one byte", CCommandHeaderWrapper::Build(0x100, 1, 0, 0, 3, false, 1),
       L"SerializeInto(): Command type does not fit a version-1 header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    ByteStreamBuffer out;
    EXPECT_FALSE(c.header.SerializeInto(out));
    EXPECT_EQ(out.Size(), 0u);
    EXPECT_EQ(c.header.SerializedSize(), 0u);
    EXPECT_TRUE(log.Contains(c.log, kslogging::Critical));
  }
  EXPECT_FALSE(Serialized(CCommandHeaderWrapper::Build(CMD_DATA, 32768, 0, 0, 3, false, 3)).empty());
}

TEST(HeaderWrapperTest, Describe) {
  EXPECT_EQ(CCommandHeaderWrapper::Build(CMD_DATA, 3, 5, 7, 3, true, 2).Describe(),
            L" MC: 17 48 CT: 90 L: 3 CN: 5 AN: 7 F: 27 O: 24");
  EXPECT_EQ(CCommandHeaderWrapper::Build(CMD_DATA, 3, 5, 7, 3, true, 3).Describe(),
            L" MC: 86 51 CT: 90 L: 3 O: 24 CN: 5 AN: 7 F: 3");
  EXPECT_EQ(CCommandHeaderWrapper::FromCompactImage(FromHex("5633 5A00 0300 0600 0A00").data()).Describe(),
            L" MC: 86 51 CT: 90 L: 3 O: 10");
  EXPECT_EQ(CCommandHeaderWrapper().Describe(), L"");
}

TEST(HeaderWrapperTest, CommandHeaderMagic) {
  const struct {
    std::string bytes;
    bool magic;
  } cases[] = {
      {std::string("\x17\x24", 2), true}, {std::string("\x11\x30\x00", 3), true}, {"V3xyz", true},
      {"V", false},                       {"", false},                            {"GET /", false},
      {std::string("\x24\x17", 2), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCommandHeaderMagic(c.bytes), c.magic) << ksstd::testing::LowerHex(Bytes(c.bytes.begin(), c.bytes.end()));
  }
}

}  // namespace
}  // namespace ksasiolib
