#include "crypto/lowleveltls/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/testing/hex.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/tests/message_samples.h"

namespace kslowleveltls::Messages {
namespace {

using ksstd::testing::FromHex;
using LowLevel::Bytes;

template <typename T>
Handshake Made(T message) {
  auto record = Handshake::Create(std::move(message));
  EXPECT_TRUE(record.HasValue()) << record.GetError();
  return std::move(record).Value();
}

std::vector<Handshake> OneOfEachKind() {
  std::vector<Handshake> records;
  records.push_back(Made(testing::SampleClientHello()));
  records.push_back(Made(testing::SampleServerHello()));
  records.push_back(Made(testing::SampleHelloRetryRequest()));
  records.push_back(Made(testing::SampleEncryptedExtensions()));
  records.push_back(Made(testing::SampleCertificateRequest()));
  records.push_back(Made(testing::SampleCertificate()));
  records.push_back(Made(testing::SampleCertificateVerify()));
  records.push_back(Made(testing::SampleFinished()));
  return records;
}

TEST(HandshakeRecordTest, EveryKindRoundTripsThroughItsFrame) {
  struct Expected {
    std::size_t kind;
    std::uint8_t type;
  };
  const Expected expected[] = {{Handshake::kClientHello, 1},         {Handshake::kServerHello, 2},
                               {Handshake::kHelloRetryRequest, 2},   {Handshake::kEncryptedExtensions, 8},
                               {Handshake::kCertificateRequest, 13}, {Handshake::kCertificate, 11},
                               {Handshake::kCertificateVerify, 15},  {Handshake::kFinished, 20}};
  const auto records = OneOfEachKind();
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Handshake& sent = records[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(sent.GetKind(), expected[i].kind);
    ASSERT_GE(sent.GetBytes().size(), 4u);
    EXPECT_EQ(sent.GetBytes()[0], expected[i].type);
    EXPECT_EQ(sent.GetBytes().size() - 4,
              (std::size_t{sent.GetBytes()[1]} << 16) | (std::size_t{sent.GetBytes()[2]} << 8) | sent.GetBytes()[3]);

    const auto received = Handshake::Deserialize(sent.GetBytes());
    ASSERT_TRUE(received.HasValue()) << received.GetError();
    EXPECT_EQ(received.Value().GetBytes(), sent.GetBytes());
    EXPECT_TRUE(received.Value().HoldsEqualMessage(sent));
  }
}

TEST(HandshakeRecordTest, RefusesBrokenFramesAndForeignTypes) {
  struct Case {
    const char* input;
    ErrorCode code;
    const char* text;
  };
  // Frame errors carry no context; foreign types name their number.
  const Case cases[] = {
      {"", ErrorCode::DecodeError, "type"},
      {"01", ErrorCode::DecodeError, "data"},
      {"01 000005 aabbcc", ErrorCode::DecodeError, "data"},
      {"14 000000 00", ErrorCode::DecodeError, "remaining data"},
      {"04 000000", ErrorCode::UnexpectedMessage, "message type: 4"},
      {"18 000001 01", ErrorCode::UnexpectedMessage, "message type: 24"},
      {"fe 000000", ErrorCode::UnexpectedMessage, "message type: 254"},
      {"00 000000", ErrorCode::UnexpectedMessage, "message type: 0"},
  };
  for (const Case& c : cases) {
    const auto result = Handshake::Deserialize(FromHex(c.input));
    ASSERT_TRUE(result.HasError()) << c.input;
    EXPECT_EQ(result.GetError(), MakeError(c.code, c.text)) << c.input;
  }
}

// A received record must keep the bytes it was decoded from, which need not
// be the engine's own encoding: the transcript hash covers what the peer
// sent.
TEST(HandshakeRecordTest, KeepsTheReceivedBytesRatherThanAReencoding) {
  // Extensions in an order of the peer's choosing, one of them foreign.
  const Bytes reordered = FromHex(
      "0303"
      "0000000000000000000000000000000000000000000000000000000000000000"
      "00"
      "1301"
      "00"
      "0014"
      "0033 0006 001d 0002 abcd"
      "002b 0002 0304"
      "000a 0000");
  const Bytes frame = testing::Frame(2, reordered);
  const auto received = Handshake::Deserialize(frame);
  ASSERT_TRUE(received.HasValue()) << received.GetError();
  EXPECT_EQ(received.Value().GetBytes(), frame);
  const auto rebuilt = Handshake::Create(*received.Value().Get<ServerHello>());
  ASSERT_TRUE(rebuilt.HasValue());
  EXPECT_NE(rebuilt.Value().GetBytes(), frame);
}

TEST(HandshakeRecordTest, CopiesAreDeepAndMovesLeaveTheSourceEmpty) {
  Handshake original = Made(testing::SampleClientHello());
  const Bytes originalBytes = original.GetBytes();

  Handshake copy(original);
  ASSERT_EQ(copy.GetKind(), Handshake::kClientHello);
  EXPECT_NE(copy.Get<ClientHello>(), original.Get<ClientHello>());
  EXPECT_EQ(*copy.Get<ClientHello>(), *original.Get<ClientHello>());
  EXPECT_EQ(copy.GetBytes(), originalBytes);

  copy = Made(testing::SampleFinished());
  EXPECT_EQ(copy.GetKind(), Handshake::kFinished);
  EXPECT_EQ(original.GetBytes(), originalBytes);
  EXPECT_EQ(*original.Get<ClientHello>(), testing::SampleClientHello());

  Handshake assigned;
  assigned = original;
  EXPECT_TRUE(assigned.HoldsEqualMessage(original));
  assigned = static_cast<const Handshake&>(assigned);
  EXPECT_TRUE(assigned.HoldsEqualMessage(original));

  Handshake moved(std::move(assigned));
  EXPECT_EQ(moved.GetBytes(), originalBytes);
  EXPECT_EQ(assigned.GetKind(), Handshake::kEmpty);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(assigned.GetBytes().empty());
  EXPECT_EQ(assigned.Get<ClientHello>(), nullptr);

  Handshake target = Made(testing::SampleServerHello());
  target = std::move(moved);
  EXPECT_EQ(target.GetKind(), Handshake::kClientHello);
  EXPECT_EQ(moved.GetKind(), Handshake::kEmpty);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.GetBytes().empty());

  // Copying an empty record gives an empty record.
  const Handshake empty;
  const Handshake emptyCopy(empty);
  EXPECT_EQ(emptyCopy.GetKind(), Handshake::kEmpty);
  EXPECT_TRUE(emptyCopy.GetBytes().empty());
}

}  // namespace
}  // namespace kslowleveltls::Messages
