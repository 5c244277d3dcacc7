#include "crypto/lowleveltls/handshake_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/lowleveltls/error.h"

namespace kslowleveltls::LowLevel {
namespace {

Extensions SampleExtensions() {
  return {{ExtensionType::SupportedVersions, {0x03, 0x04}},
          {ExtensionType::ServerName, {}},
          {static_cast<ExtensionType>(0xFAFA), {0x01, 0x02, 0x03}}};
}

TEST(HandshakeFrameTest, MalformedFramesGiveTheFieldWithoutContext) {
  struct Case {
    const char* name;
    Bytes input;
    const char* text;
  };
  const Case cases[] = {
      {"empty", {}, "type"},
      {"type only", {0x01}, "data"},
      {"length cut", {0x01, 0x00, 0x00}, "data"},
      {"body shorter than length", {0x01, 0x00, 0x00, 0x05, 0xAA, 0xBB, 0xCC}, "data"},
      {"maximum length, one byte of body", {0x0B, 0xFF, 0xFF, 0xFF, 0x00}, "data"},
      {"byte after the body", {0x14, 0x00, 0x00, 0x01, 0xAA, 0xBB}, "remaining data"},
      {"byte after an empty body", {0x14, 0x00, 0x00, 0x00, 0x00}, "remaining data"},
  };
  for (const Case& c : cases) {
    const auto result = Handshake::Deserialize(c.input);
    ASSERT_TRUE(result.HasError()) << c.name;
    EXPECT_EQ(result.GetError(), MakeError(ErrorCode::DecodeError, c.text)) << c.name;
  }
}

TEST(HandshakeFrameTest, RoundTripsAnyTypeAndBody) {
  struct Case {
    std::uint8_t type;
    std::size_t bodySize;
  };
  // The frame carries foreign types; which types are accepted is decided by
  // the message layer.
  const Case cases[] = {{20, 0}, {1, 1}, {11, 300}, {4, 7}, {254, 0}, {2, 70000}};
  for (const Case& c : cases) {
    Bytes body(c.bodySize);
    for (std::size_t i = 0; i < body.size(); ++i) {
      body[i] = static_cast<unsigned char>(i * 7);
    }
    const auto type = static_cast<HandshakeType>(c.type);
    const auto bytes = Handshake::Serialize(type, body);
    ASSERT_TRUE(bytes.HasValue());
    ASSERT_EQ(bytes.Value().size(), 4 + body.size());
    EXPECT_EQ(bytes.Value()[0], c.type);
    const auto frame = Handshake::Deserialize(bytes.Value());
    ASSERT_TRUE(frame.HasValue()) << frame.GetError();
    EXPECT_EQ(frame.Value().msg_type, type);
    EXPECT_EQ(frame.Value().body, body);
  }
  EXPECT_EQ(Handshake::Serialize(HandshakeType::Finished, Bytes{}).Value(), (Bytes{0x14, 0x00, 0x00, 0x00}));
}

// Every cut of a valid message, wherever it falls, is a clean decode error.
TEST(HandshakeFrameTest, EveryTruncationIsAnError) {
  Utils::ByteWriter body;
  body.WriteInteger<2>(0x0303);
  WriteExtensions(body, SampleExtensions());
  const auto bodyBytes = std::move(body).Take();
  ASSERT_TRUE(bodyBytes.HasValue());
  const auto frame = Handshake::Serialize(HandshakeType::EncryptedExtensions, bodyBytes.Value());
  ASSERT_TRUE(frame.HasValue());
  const Bytes& whole = frame.Value();
  ASSERT_TRUE(Handshake::Deserialize(whole).HasValue());
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const auto result = Handshake::Deserialize(ByteView(whole).first(size));
    ASSERT_TRUE(result.HasError()) << size;
    EXPECT_EQ(result.GetError(), MakeError(ErrorCode::DecodeError, size == 0 ? "type" : "data")) << size;
  }

  const Bytes& block = bodyBytes.Value();
  for (std::size_t size = 2; size < block.size(); ++size) {
    Utils::ByteReader reader(ByteView(block).subspan(2, size - 2));
    EXPECT_FALSE(ReadExtensions(reader)) << size;
  }
}

TEST(HandshakeFrameTest, BodyBeyondTheLengthFieldIsAnError) {
  const Bytes body(0x1000000);
  const auto bytes = Handshake::Serialize(HandshakeType::Certificate, body);
  ASSERT_TRUE(bytes.HasError());
  EXPECT_EQ(bytes.GetError().Code(), ErrorCode::InternalError);
}

TEST(ExtensionBlockTest, RoundTripsInWireOrder) {
  Utils::ByteWriter writer;
  WriteExtensions(writer, SampleExtensions());
  const auto bytes = std::move(writer).Take();
  ASSERT_TRUE(bytes.HasValue());
  EXPECT_EQ(bytes.Value(), (Bytes{0x00, 0x11, 0x00, 0x2B, 0x00, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00,
                                  0xFA, 0xFA, 0x00, 0x03, 0x01, 0x02, 0x03}));
  Utils::ByteReader reader(bytes.Value());
  const auto extensions = ReadExtensions(reader);
  ASSERT_TRUE(extensions);
  EXPECT_EQ(*extensions, SampleExtensions());
  EXPECT_EQ(reader.Remaining(), 0u);

  const Bytes empty{0x00, 0x00};
  Utils::ByteReader emptyReader(empty);
  const auto none = ReadExtensions(emptyReader);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ExtensionBlockTest, MalformedBlocksReadNothing) {
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"block length cut", {0x00}},
      {"type cut", {0x00, 0x01, 0x00}},
      {"data length cut", {0x00, 0x03, 0x00, 0x2B, 0x00}},
      {"data shorter than its length", {0x00, 0x05, 0x00, 0x2B, 0x00, 0x02, 0x03}},
      {"data longer than the block", {0x00, 0x04, 0x00, 0x2B, 0x00, 0x02, 0x03, 0x04}},
  };
  for (const Case& c : cases) {
    Utils::ByteReader reader(c.input);
    EXPECT_FALSE(ReadExtensions(reader)) << c.name;
    EXPECT_EQ(reader.Remaining(), c.input.size()) << c.name;
  }
}

// A hello retry request may carry a cookie of nearly 64 KiB; echoing it into
// the second client hello next to other extensions overflows the 2-byte
// length of the extension block. That must end in an error result, never in
// a truncated length or an abort.
TEST(ExtensionBlockTest, CookieOfNearly64KiB) {
  const Extension cookie{ExtensionType::Cookie, Bytes(65531, 0x5A)};

  Utils::ByteWriter alone;
  WriteExtensions(alone, {cookie});
  const auto fitting = std::move(alone).Take();
  ASSERT_TRUE(fitting.HasValue());
  ASSERT_EQ(fitting.Value().size(), 2u + 65535u);
  Utils::ByteReader reader(fitting.Value());
  const auto decoded = ReadExtensions(reader);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Extensions{cookie});

  Utils::ByteWriter withOthers;
  WriteExtensions(withOthers, {{ExtensionType::SupportedVersions, {0x03, 0x04}}, cookie});
  const auto overflowing = std::move(withOthers).Take();
  ASSERT_TRUE(overflowing.HasError());
  EXPECT_EQ(overflowing.GetError(), MakeError(ErrorCode::InternalError, "length overflow"));

  Utils::ByteWriter oversizedData;
  WriteExtensions(oversizedData, {{ExtensionType::Cookie, Bytes(65536)}});
  EXPECT_TRUE(std::move(oversizedData).Take().HasError());
}

TEST(ExtensionMapTest, LookupDuplicatesAndAllowedSets) {
  const Extensions extensions = SampleExtensions();
  const auto map = MakeExtensionMap(extensions);
  ASSERT_TRUE(map.HasValue());

  const auto versions = FindExtension(map.Value(), ExtensionType::SupportedVersions);
  ASSERT_TRUE(versions.HasValue());
  EXPECT_EQ(Bytes(versions.Value().begin(), versions.Value().end()), (Bytes{0x03, 0x04}));
  // Found with empty data is not the same as absent.
  EXPECT_TRUE(FindExtension(map.Value(), ExtensionType::ServerName).HasValue());
  EXPECT_EQ(FindExtension(map.Value(), ExtensionType::Cookie).GetError(),
            MakeError(ErrorCode::MissingExtension, "not found: 44"));

  EXPECT_TRUE(CheckAllowedExtensions(map.Value(), {ExtensionType::ServerName, ExtensionType::SupportedVersions,
                                                   static_cast<ExtensionType>(0xFAFA)})
                  .ok());
  // The first foreign type in wire order is named.
  EXPECT_EQ(CheckAllowedExtensions(map.Value(), {ExtensionType::SupportedVersions}).error(),
            MakeError(ErrorCode::UnsupportedExtension, "not whitelisted: 0"));
  EXPECT_EQ(CheckAllowedExtensions(map.Value(), {ExtensionType::ServerName}).error(),
            MakeError(ErrorCode::UnsupportedExtension, "not whitelisted: 43"));

  const Extensions twice{{ExtensionType::SupportedVersions, {0x03, 0x04}},
                         {ExtensionType::KeyShare, {}},
                         {ExtensionType::SupportedVersions, {}}};
  EXPECT_EQ(MakeExtensionMap(twice).GetError(), MakeError(ErrorCode::DecodeError, "duplicate extension: 43"));

  const Extensions noExtensions;
  const auto empty = MakeExtensionMap(noExtensions);
  ASSERT_TRUE(empty.HasValue());
  EXPECT_TRUE(CheckAllowedExtensions(empty.Value(), {}).ok());
}

// A stand-in for an extension body decoder: one version, 2 bytes.
ksresult::Result<std::uint16_t> DecodeVersion(ByteView data) {
  Utils::ByteReader reader(data);
  const auto version = reader.ReadInteger<2>();
  if (!version || reader.Remaining() != 0) {
    return MakeError(ErrorCode::DecodeError, "selected version");
  }
  return static_cast<std::uint16_t>(*version);
}

TEST(ExtensionMapTest, OptionalAndMandatoryExtensionsCarryTheirContext) {
  const Extensions good{{ExtensionType::SupportedVersions, {0x03, 0x04}}};
  const Extensions bad{{ExtensionType::SupportedVersions, {0x03}}, {static_cast<ExtensionType>(77), {0x01}}};
  const Extensions none{{ExtensionType::KeyShare, {}}};
  const auto goodMap = MakeExtensionMap(good);
  const auto badMap = MakeExtensionMap(bad);
  const auto noneMap = MakeExtensionMap(none);

  const auto present = DecodeOptionalExtension(goodMap.Value(), ExtensionType::SupportedVersions, DecodeVersion);
  ASSERT_TRUE(present.HasValue());
  EXPECT_EQ(present.Value(), std::optional<std::uint16_t>(0x0304));
  const auto absent = DecodeOptionalExtension(noneMap.Value(), ExtensionType::SupportedVersions, DecodeVersion);
  ASSERT_TRUE(absent.HasValue());
  EXPECT_FALSE(absent.Value());
  EXPECT_EQ(DecodeOptionalExtension(badMap.Value(), ExtensionType::SupportedVersions, DecodeVersion).GetError(),
            MakeError(ErrorCode::DecodeError, "supported versions: selected version"));
  EXPECT_EQ(DecodeOptionalExtension(badMap.Value(), static_cast<ExtensionType>(77), DecodeVersion).GetError(),
            MakeError(ErrorCode::DecodeError, "77: selected version"));

  EXPECT_EQ(DecodeMandatoryExtension(goodMap.Value(), ExtensionType::SupportedVersions, DecodeVersion).Value(),
            0x0304);
  EXPECT_EQ(DecodeMandatoryExtension(noneMap.Value(), ExtensionType::SupportedVersions, DecodeVersion).GetError(),
            MakeError(ErrorCode::MissingExtension, "supported versions: not found: 43"));
  EXPECT_EQ(DecodeMandatoryExtension(badMap.Value(), ExtensionType::SupportedVersions, DecodeVersion).GetError(),
            MakeError(ErrorCode::DecodeError, "supported versions: selected version"));
}

TEST(HelloRetryRequestTest, RecognisedByItsRandomAfterTheVersion) {
  Bytes body{0x03, 0x03};
  body.insert(body.end(), HelloRetryRequestRandom.begin(), HelloRetryRequestRandom.end());
  EXPECT_TRUE(IsHelloRetryRequest(body));
  // 33 bytes cannot hold the version and the whole random.
  EXPECT_FALSE(IsHelloRetryRequest(ByteView(body).first(33)));
  Bytes otherRandom = body;
  otherRandom.back() ^= 0x01;
  EXPECT_FALSE(IsHelloRetryRequest(otherRandom));
  Bytes shifted{0x03};
  shifted.insert(shifted.end(), HelloRetryRequestRandom.begin(), HelloRetryRequestRandom.end());
  shifted.push_back(0x00);
  EXPECT_FALSE(IsHelloRetryRequest(shifted));
}

TEST(HkdfLabelTest, ByteForm) {
  const auto bytes = HkdfLabel{32, "derived", {0xAB}}.Serialize();
  ASSERT_TRUE(bytes.HasValue());
  const std::string text = "tls13 derived";
  Bytes expected{0x00, 0x20, static_cast<unsigned char>(text.size())};
  expected.insert(expected.end(), text.begin(), text.end());
  expected.insert(expected.end(), {0x01, 0xAB});
  EXPECT_EQ(bytes.Value(), expected);

  // "tls13 " leaves 249 bytes for the label.
  EXPECT_TRUE((HkdfLabel{16, std::string(249, 'x'), {}}.Serialize().HasValue()));
  EXPECT_TRUE((HkdfLabel{16, std::string(250, 'x'), {}}.Serialize().HasError()));
  EXPECT_TRUE((HkdfLabel{16, "key", Bytes(256)}.Serialize().HasError()));
}

}  // namespace
}  // namespace kslowleveltls::LowLevel
