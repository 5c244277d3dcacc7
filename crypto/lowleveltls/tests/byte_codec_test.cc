#include "crypto/lowleveltls/byte_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/wire_codes.h"

namespace kslowleveltls::LowLevel::Utils {
namespace {

TEST(ByteReaderTest, IntegersAreBigEndianAndAShortReadConsumesNothing) {
  const Bytes input{0x01, 0x02, 0x03, 0x04, 0x05};
  ByteReader reader(input);
  EXPECT_EQ(reader.ReadInteger<3>(), 0x010203u);
  EXPECT_FALSE(reader.ReadInteger<3>());
  EXPECT_EQ(reader.Remaining(), 2u);
  EXPECT_EQ(reader.ReadInteger<2>(), 0x0405u);
  EXPECT_FALSE(reader.ReadInteger<1>());
  EXPECT_FALSE(reader.ReadBytes(1));
  EXPECT_EQ(reader.ReadBytes(0), Bytes{});
}

TEST(ByteReaderTest, BytesAsViewOrCopy) {
  const Bytes input{9, 8, 7};
  ByteReader reader(input.data(), input.data() + input.size());
  const auto view = reader.ReadBytesView(2);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->data(), input.data());
  EXPECT_FALSE(reader.ReadBytes(2));
  EXPECT_EQ(reader.ReadBytes(1), Bytes{7});
}

// A failed block leaves the position before its length field, whatever part
// of it failed.
TEST(ByteReaderTest, FailedLengthPrefixedBlocksRestoreThePosition) {
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"length field cut", {0x00}},
      {"block shorter than its length", {0x00, 0x05, 0x01, 0x02}},
      {"huge length", {0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    ByteReader reader(c.input);
    EXPECT_FALSE(reader.ReadLengthPrefixedBytes<2>()) << c.name;
    EXPECT_EQ(reader.Remaining(), c.input.size()) << c.name;
  }

  const Bytes tooLong{0xFF, 0xFF, 0xFF, 0x00};
  ByteReader reader(tooLong);
  EXPECT_FALSE(reader.ReadLengthPrefixedBytes<3>());
  EXPECT_EQ(reader.Remaining(), 4u);
}

TEST(ByteReaderTest, DecoderFailureOrLeftoverRestoresThePosition) {
  const Bytes input{0x03, 0xAA, 0xBB, 0xCC, 0xDD};
  ByteReader reader(input);
  EXPECT_FALSE(reader.ReadLengthPrefixed<1>([](ByteReader&) -> std::optional<int> { return std::nullopt; }));
  EXPECT_EQ(reader.Remaining(), 5u);
  // A decoder that leaves part of its block unread would let the bytes after
  // it be taken for the next field.
  EXPECT_FALSE(reader.ReadLengthPrefixed<1>([](ByteReader& sub) { return sub.ReadInteger<1>(); }));
  EXPECT_EQ(reader.Remaining(), 5u);

  const auto whole = reader.ReadLengthPrefixed<1>([](ByteReader& sub) { return sub.ReadInteger<3>(); });
  EXPECT_EQ(whole, 0xAABBCCu);
  EXPECT_EQ(reader.Remaining(), 1u);
}

TEST(ByteReaderTest, EnumLists) {
  using kslowleveltls::Crypto::CipherSuite;
  {
    const Bytes input{0x00, 0x03, 0x13, 0x01, 0x02};
    ByteReader reader(input);
    EXPECT_FALSE((reader.ReadLengthPrefixedEnums<2, CipherSuite>()));
    EXPECT_EQ(reader.Remaining(), input.size());
  }
  {
    const Bytes input{0x00, 0x00};
    ByteReader reader(input);
    const auto list = reader.ReadLengthPrefixedEnums<2, CipherSuite>();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
  }
  {
    // Foreign codes are carried, not refused.
    const Bytes input{0x00, 0x04, 0x13, 0x02, 0xAB, 0xCD};
    ByteReader reader(input);
    const auto list = reader.ReadLengthPrefixedEnums<2, CipherSuite>();
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<CipherSuite>{CipherSuite::TLS_AES_256_GCM_SHA384, static_cast<CipherSuite>(0xABCD)}));
  }
  {
    // The 1-byte prefix counts bytes, the elements stay 2 bytes wide.
    const Bytes input{0x04, 0x03, 0x04, 0x03, 0x03};
    ByteReader reader(input);
    const auto list = reader.ReadLengthPrefixedEnums<1, ProtocolVersion>();
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<ProtocolVersion>{ProtocolVersion::TLS13, ProtocolVersion::TLS12}));
  }
}

TEST(ByteWriterTest, WritesNestedBlocksThatReadBack) {
  ByteWriter writer;
  writer.WriteInteger<1>(0x01);
  writer.WriteLengthPrefixed<3>([](ByteWriter& body) {
    body.WriteInteger<2>(0x0303);
    body.WriteLengthPrefixedBytes(Bytes{0xAA, 0xBB});
    body.WriteLengthPrefixed<2>([](ByteWriter&) {});
  });
  auto bytes = std::move(writer).Take();
  ASSERT_TRUE(bytes.HasValue());
  EXPECT_EQ(bytes.Value(), (Bytes{0x01, 0x00, 0x00, 0x07, 0x03, 0x03, 0x02, 0xAA, 0xBB, 0x00, 0x00}));

  ByteReader reader(bytes.Value());
  EXPECT_EQ(reader.ReadInteger<1>(), 1u);
  const auto body = reader.ReadLengthPrefixed<3>([](ByteReader& sub) -> std::optional<Bytes> {
    if (sub.ReadInteger<2>() != 0x0303u) {
      return std::nullopt;
    }
    auto inner = sub.ReadLengthPrefixedBytes<1>();
    if (!inner || !sub.ReadLengthPrefixedBytes<2>()) {
      return std::nullopt;
    }
    return inner;
  });
  EXPECT_EQ(body, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(reader.Remaining(), 0u);
}

// A value too large for its field must never be written truncated: the
// writer fails as a whole, so the handshake ends instead of sending a
// malformed message.
TEST(ByteWriterTest, ValuesThatDoNotFitFailTheWriter) {
  struct Case {
    const char* name;
    void (*write)(ByteWriter&);
    bool fits;
  };
  const Case cases[] = {
      {"1 byte 255", [](ByteWriter& w) { w.WriteInteger<1>(255); }, true},
      {"1 byte 256", [](ByteWriter& w) { w.WriteInteger<1>(256); }, false},
      {"2 bytes 65535", [](ByteWriter& w) { w.WriteInteger<2>(65535); }, true},
      {"2 bytes 65536", [](ByteWriter& w) { w.WriteInteger<2>(65536); }, false},
      {"3 bytes 2^24-1", [](ByteWriter& w) { w.WriteInteger<3>(0xFFFFFF); }, true},
      {"3 bytes 2^24", [](ByteWriter& w) { w.WriteInteger<3>(0x1000000); }, false},
      {"255 prefixed bytes", [](ByteWriter& w) { w.WriteLengthPrefixedBytes(Bytes(255)); }, true},
      {"256 prefixed bytes", [](ByteWriter& w) { w.WriteLengthPrefixedBytes(Bytes(256)); }, false},
      {"block of 65535",
       [](ByteWriter& w) { w.WriteLengthPrefixed<2>([](ByteWriter& b) { b.WriteBytes(Bytes(65535)); }); }, true},
      {"block of 65536",
       [](ByteWriter& w) { w.WriteLengthPrefixed<2>([](ByteWriter& b) { b.WriteBytes(Bytes(65536)); }); }, false},
      {"inner overflow inside a fitting block",
       [](ByteWriter& w) { w.WriteLengthPrefixed<2>([](ByteWriter& b) { b.WriteInteger<1>(300); }); }, false},
  };
  for (const Case& c : cases) {
    ByteWriter writer;
    c.write(writer);
    EXPECT_EQ(writer.Failed(), !c.fits) << c.name;
    const auto result = std::move(writer).Take();
    if (c.fits) {
      EXPECT_TRUE(result.HasValue()) << c.name;
    } else {
      ASSERT_TRUE(result.HasError()) << c.name;
      EXPECT_EQ(result.GetError(), MakeError(ErrorCode::InternalError, "length overflow")) << c.name;
    }
  }
}

}  // namespace
}  // namespace kslowleveltls::LowLevel::Utils
