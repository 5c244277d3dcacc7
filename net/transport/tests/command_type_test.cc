#include "net/transport/command_type.h"

#include <gtest/gtest.h>

#include <set>

namespace ksasiolib {
namespace {

TEST(CommandTypeTest, NamesKnownCodesAndPrintsOthersAsNumbers) {
  const struct {
    uint16_t code;
    const wchar_t* text;
  } cases[] = {
      {CMD_IDENTIFY, L"CMD_IDENTIFY"},
      {CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED, L"CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED"},
      {CMD_CLOCK_SYNC, L"CMD_CLOCK_SYNC"},
      {20, L"20"},
      {104, L"104"},
      {121, L"121"},
      {0, L"0"},
      {65535, L"65535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandTypeToString(c.code), c.text) << c.code;
  }
}

// The payload rotation decides the bytes on the wire, so the exempt set is
// checked over the whole code range: one code too many or too few garbles
// every such command between peers.
TEST(CommandTypeTest, ExactlyTheStreamAndRoutingTypesTravelUnscrambled) {
  const std::set<unsigned> unscrambled{46, 65, 71, 72, 75, 76, 106, 107, 116, 117, 118, 119};
  for (unsigned code = 0; code <= 0xFFFF; ++code) {
    EXPECT_EQ(NeedsBitScramble(static_cast<uint16_t>(code)), unscrambled.count(code) == 0) << code;
  }
}

TEST(CommandTypeTest, TypeClasses) {
  const struct {
    uint16_t code;
    bool udpControl, dataStream, protectedUdp, streamOrProtected, ackHandler;
  } cases[] = {
      {CMD_DATA, false, false, false, false, true},
      {104, true, false, false, false, true},
      {CMD_UDP_ACK2, true, false, false, false, true},
      {CMD_DATA_STREAM, false, true, false, true, true},
      {CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED, false, true, false, true, true},
      {CMD_DATA_BUCKET_STREAM_ACK, false, false, true, true, true},
      {CMD_SESSIONID, false, false, true, true, true},
      {CMD_UDP_PROTECTEDCCOMMAND, false, false, false, true, true},
      {CMD_ACK, false, false, false, false, false},
      {CMD_RECONNECT_TO_SESSION, false, false, false, false, false},
      {CMD_RECONNECT_TO_SESSION_ANSWER, false, false, false, false, false},
      {0, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(IsUdpControlCommand(c.code), c.udpControl);
    EXPECT_EQ(IsDataStreamCommand(c.code), c.dataStream);
    EXPECT_EQ(IsProtectedUdpCommand(c.code), c.protectedUdp);
    EXPECT_EQ(IsStreamOrProtectedCommand(c.code), c.streamOrProtected);
    EXPECT_EQ(SupportsAckHandler(c.code), c.ackHandler);
  }
}

}  // namespace
}  // namespace ksasiolib
