#include "crypto/lowleveltls/handshake_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing/hex.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/messages.h"
#include "crypto/lowleveltls/tests/message_samples.h"

namespace kslowleveltls {
namespace {

using ksstd::testing::FromHex;
using ksstd::testing::LowerHex;
using LowLevel::Bytes;
using testing::Frame;
using testing::Repeat;

struct BodyCase {
  const char* name;
  std::uint8_t type;
  const char* body;
  ErrorCode code;
  const char* text;
};

// Each body breaks one rule; the texts are what the receiving phase sees,
// the message's name in front.
TEST(HandshakeMessagesTest, RefusesMalformedAndInvalidBodies) {
  const BodyCase cases[] = {
      {"protocols: two names", 8, "000c 0010 0008 0006 02 6831 02 6832", ErrorCode::IllegalParameter,
       "encrypted extensions: invalid application layer protocol count: 2"},
      {"protocols: none", 8, "0006 0010 0002 0000", ErrorCode::IllegalParameter,
       "encrypted extensions: invalid application layer protocol count: 0"},
      {"protocols: absent", 8, "0000", ErrorCode::MissingExtension,
       "encrypted extensions: application layer protocol negotiation: not found: 16"},
      {"protocols and server name", 8, "000b 0010 0003 0001 00 0000 0000", ErrorCode::UnsupportedExtension,
       "encrypted extensions: not whitelisted: 0"},
      {"protocols twice", 8, "000e 0010 0003 0001 00 0010 0003 0001 00", ErrorCode::DecodeError,
       "encrypted extensions: extensions: duplicate extension: 16"},
      {"protocol list cut", 8, "0007 0010 0003 0002 01", ErrorCode::DecodeError,
       "encrypted extensions: application layer protocol negotiation: name list"},
      {"extensions: empty body", 8, "", ErrorCode::DecodeError, "encrypted extensions: extensions"},
      {"extensions: byte after", 8, "0007 0010 0003 0001 00 ff", ErrorCode::DecodeError,
       "encrypted extensions: remaining data"},

      {"request: no signature algorithms", 13, "00 0004 002f 0000", ErrorCode::MissingExtension,
       "certificate request: signature algorithms: not found: 13"},
      {"request: signature algorithms twice", 13, "00 0010 000d 0004 0002 0807 000d 0004 0002 0807",
       ErrorCode::DecodeError, "certificate request: extensions: duplicate extension: 13"},
      {"request: odd certificate algorithms", 13, "00 000d 000d 0004 0002 0807 0032 0001 08", ErrorCode::DecodeError,
       "certificate request: signature algorithms cert: values"},
      {"request: context past the end", 13, "05 0102", ErrorCode::DecodeError, "certificate request: context"},
      {"request: no extension block", 13, "01 07", ErrorCode::DecodeError, "certificate request: extensions"},
      {"request: byte after", 13, "00 0008 000d 0004 0002 0807 00", ErrorCode::DecodeError,
       "certificate request: remaining data"},

      {"certificate: second entry with an extension", 11, "00 000012 000002 aabb 0000 000002 ccdd 0004 0005 0000",
       ErrorCode::UnsupportedExtension, "certificate: unexpected extension: 5"},
      {"certificate: list past the end", 11, "00 000009 000002 aabb 0000", ErrorCode::DecodeError,
       "certificate: certificates"},
      {"certificate: entry without extension block", 11, "00 000005 000002 aabb", ErrorCode::DecodeError,
       "certificate: certificates"},
      {"certificate: entry past the list", 11, "00 000007 000009 aabb 0000", ErrorCode::DecodeError,
       "certificate: certificates"},
      {"certificate: empty body", 11, "", ErrorCode::DecodeError, "certificate: context"},
      {"certificate: byte after", 11, "00 000000 00", ErrorCode::DecodeError, "certificate: remaining data"},

      {"verify: one byte", 15, "08", ErrorCode::DecodeError, "certificate verify: signature scheme"},
      {"verify: signature past the end", 15, "0807 0040 aabb", ErrorCode::DecodeError, "certificate verify: signature"},
      {"verify: byte after the signature", 15, "0807 0002 aabb cc", ErrorCode::DecodeError,
       "certificate verify: remaining data"},
  };
  for (const BodyCase& c : cases) {
    const auto result = Messages::Handshake::Deserialize(Frame(c.type, FromHex(c.body)));
    ASSERT_TRUE(result.HasError()) << c.name;
    EXPECT_EQ(result.GetError(), MakeError(c.code, c.text)) << c.name;
  }
}

TEST(HandshakeMessagesTest, AcceptsBodiesAtTheEdges) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes body;
    std::function<void(const Messages::Handshake&)> check;
  };
  const Case cases[] = {
      {"one empty protocol name", 8, FromHex("0007 0010 0003 0001 00"),
       [](const Messages::Handshake& m) {
         ASSERT_NE(m.Get<Messages::EncryptedExtensions>(), nullptr);
         EXPECT_EQ(m.Get<Messages::EncryptedExtensions>()->application_protocol, "");
       }},
      {"request with a foreign extension", 13, FromHex("01 07 000c 002f 0000 000d 0004 0002 0807"),
       [](const Messages::Handshake& m) {
         ASSERT_NE(m.Get<Messages::CertificateRequest>(), nullptr);
         EXPECT_EQ(*m.Get<Messages::CertificateRequest>(),
                   (Messages::CertificateRequest{{0x07}, {Crypto::SignatureScheme::ed25519}, {}}));
       }},
      {"no certificates", 11, FromHex("00 000000"),
       [](const Messages::Handshake& m) {
         ASSERT_NE(m.Get<Messages::Certificate>(), nullptr);
         EXPECT_TRUE(m.Get<Messages::Certificate>()->certificate_list.empty());
       }},
      {"empty signature, foreign scheme", 15, FromHex("fefe 0000"),
       [](const Messages::Handshake& m) {
         ASSERT_NE(m.Get<Messages::CertificateVerify>(), nullptr);
         EXPECT_EQ(*m.Get<Messages::CertificateVerify>(),
                   (Messages::CertificateVerify{static_cast<Crypto::SignatureScheme>(0xFEFE), {}}));
       }},
      {"empty verify data",
       20,
       {},
       [](const Messages::Handshake& m) {
         ASSERT_NE(m.Get<Messages::Finished>(), nullptr);
         EXPECT_TRUE(m.Get<Messages::Finished>()->verify_data.empty());
       }},
      {"48 bytes of verify data", 20, Repeat(48, 0x48),
       [](const Messages::Handshake& m) {
         ASSERT_NE(m.Get<Messages::Finished>(), nullptr);
         EXPECT_EQ(m.Get<Messages::Finished>()->verify_data, Repeat(48, 0x48));
       }},
  };
  for (const Case& c : cases) {
    const auto result = Messages::Handshake::Deserialize(Frame(c.type, c.body));
    ASSERT_TRUE(result.HasValue()) << c.name << ": " << result.GetError();
    SCOPED_TRACE(c.name);
    c.check(result.Value());
  }
}

TEST(HandshakeMessagesTest, EncodesTheRfcLayouts) {
  struct Case {
    const char* name;
    ksresult::Result<Bytes> body;
    const char* expected;
  };
  const Case cases[] = {
      {"encrypted extensions", Messages::EncryptedExtensions{"ksc0"}.Serialize(), "000b 0010 0007 0005 04 6b736330"},
      {"request without certificate algorithms",
       Messages::CertificateRequest{{}, {Crypto::SignatureScheme::ed25519}, {}}.Serialize(),
       "00 0008 000d 0004 0002 0807"},
      {"request with certificate algorithms",
       Messages::CertificateRequest{
           {0x01, 0x02}, {Crypto::SignatureScheme::ed25519}, {Crypto::SignatureScheme::ed25519}}
           .Serialize(),
       "02 0102 0010 000d 0004 0002 0807 0032 0004 0002 0807"},
      {"three certificates in order", Messages::Certificate{{}, {{0xAA}, {0xBB, 0xBB}, {0xCC, 0xCC, 0xCC}}}.Serialize(),
       "00 000015 000001 aa 0000 000002 bbbb 0000 000003 cccccc 0000"},
      {"certificate verify", Messages::CertificateVerify{Crypto::SignatureScheme::ed25519, {0xAA, 0xBB}}.Serialize(),
       "0807 0002 aabb"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.body.HasValue()) << c.name << ": " << c.body.GetError();
    EXPECT_EQ(LowerHex(c.body.Value()), LowerHex(FromHex(c.expected))) << c.name;
  }
  const auto certificate =
      Messages::Certificate::Deserialize(FromHex("00 000015 000001 aa 0000 000002 bbbb 0000 000003 cccccc 0000"));
  ASSERT_TRUE(certificate.HasValue());
  EXPECT_EQ(certificate.Value().certificate_list, (std::vector<Bytes>{{0xAA}, {0xBB, 0xBB}, {0xCC, 0xCC, 0xCC}}));
}

TEST(HandshakeMessagesTest, ValuesTooLongForTheirFieldAreErrors) {
  struct Case {
    const char* name;
    std::function<ksresult::Result<Bytes>()> encode;
  };
  const Case cases[] = {
      {"protocol name of 256 bytes", [] { return Messages::EncryptedExtensions{std::string(256, 'p')}.Serialize(); }},
      {"request context of 256 bytes",
       [] {
         return Messages::CertificateRequest{Repeat(256, 1), {Crypto::SignatureScheme::ed25519}, {}}.Serialize();
       }},
      {"certificate context of 256 bytes",
       [] {
         return Messages::Certificate{Repeat(256, 1), {}}.Serialize();
       }},
      {"certificate list over 16 MiB",
       [] {
         return Messages::Certificate{{}, {Repeat(0x800000, 1), Repeat(0x800000, 2)}}.Serialize();
       }},
      {"signature of 65,536 bytes",
       [] {
         return Messages::CertificateVerify{Crypto::SignatureScheme::ed25519, Repeat(65536, 1)}.Serialize();
       }},
  };
  for (const Case& c : cases) {
    const auto result = c.encode();
    ASSERT_TRUE(result.HasError()) << c.name;
    EXPECT_EQ(result.GetError(), MakeError(ErrorCode::InternalError, "length overflow")) << c.name;
  }
  // A finished body longer than the frame's length field fails when framed.
  const auto framed = Messages::Handshake::Create(Messages::Finished{Repeat(0x1000000, 1)});
  ASSERT_TRUE(framed.HasError());
  EXPECT_EQ(framed.GetError(), MakeError(ErrorCode::InternalError, "length overflow"));
}

}  // namespace
}  // namespace kslowleveltls
