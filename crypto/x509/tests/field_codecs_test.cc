#include "crypto/x509/field_codecs.h"

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "crypto/lowlevel/lowlevel_error.h"
#include "crypto/lowlevel/signing_key.h"
#include "crypto/random/random_source.h"
#include "crypto/x509/der.h"
#include "base/testing/hex.h"
#include "crypto/x509/tests/der_test_support.h"
#include "crypto/x509/x509_error.h"

namespace kslowlevelx509 {
namespace {

using ASN1::Bytes;
using ASN1::DerDecodeError;
using ASN1::DerDecoder;
using ASN1::DerEncoder;
using ASN1::ObjectIdentifier;
using boost::posix_time::ptime;
using ksstd::testing::FromHex;

ptime Time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return ptime(boost::gregorian::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                      static_cast<unsigned short>(day)),
               boost::posix_time::time_duration(hour, minute, second));
}

template <typename F>
Bytes Encoded(F&& write) {
  DerEncoder encoder;
  write(encoder);
  return std::move(encoder).Take();
}

// ---------------------------------------------------------------------------
// DER framing

TEST(DerDecoderTest, RefusesHeadersThatLieAboutTheInput) {
  const char* kMalformed[] = {
      "",                             // nothing at all
      "30",                           // tag without length
      "30 03 02 01",                  // content shorter than announced
      "30 80 02 01 00 00 00",         // indefinite length
      "30 81",                        // long form without its length octet
      "30 82 01",                     // long form cut short
      "30 84 FF FF FF FF 00",         // four-gigabyte content announced
      "30 88 FF FF FF FF FF FF FF FF",  // a length that wraps size_t when the header is added
      "30 89 00 00 00 00 00 00 00 00 01 00",  // more length octets than a size_t
      "30 FF",                        // reserved length form
      "1F 01 00",                     // multi-octet tag
  };
  for (const char* hex : kMalformed) {
    SCOPED_TRACE(hex);
    const Bytes input = FromHex(hex);
    DerDecoder decoder(input);
    EXPECT_THROW(decoder.ReadRawElement(), DerDecodeError);
  }
}

TEST(DerDecoderTest, WalksNestedElementsWithinTheirBounds) {
  // SEQUENCE { INTEGER 5, SEQUENCE { BOOLEAN TRUE } } followed by NULL.
  const Bytes input = FromHex("30 08 02 01 05 30 03 01 01 FF 05 00");
  DerDecoder decoder(input);
  DerDecoder outer = decoder.Enter(ASN1::Tag::kSequence);
  EXPECT_EQ(outer.ReadUnsigned32(), 5u);
  DerDecoder inner = outer.Enter(ASN1::Tag::kSequence);
  EXPECT_TRUE(inner.ReadBoolean());
  inner.ExpectEnd();
  outer.ExpectEnd();
  EXPECT_TRUE(decoder.NextIs(ASN1::Tag::kNull));
  decoder.Skip();
  EXPECT_TRUE(decoder.AtEnd());
  EXPECT_FALSE(decoder.NextIs(ASN1::Tag::kNull));
  EXPECT_THROW(decoder.PeekTag(), DerDecodeError);

  // An inner element may not reach beyond its parent even when the whole
  // input would have the bytes.
  const Bytes overlong = FromHex("30 03 02 02 01 02");
  DerDecoder parent(overlong);
  DerDecoder child = parent.Enter(ASN1::Tag::kSequence);
  EXPECT_THROW(child.ReadUnsigned32(), DerDecodeError);
}

TEST(DerDecoderTest, ReadsUnsignedIntegersThatFit32Bits) {
  const struct {
    const char* hex;
    bool ok;
    std::uint32_t value;
  } kCases[] = {
      {"02 01 00", true, 0},
      {"02 01 7F", true, 127},
      {"02 02 00 80", true, 128},
      {"02 05 00 FF FF FF FF", true, 0xFFFFFFFFu},
      {"02 00", false, 0},                 // no content octet
      {"02 01 FF", false, 0},              // -1, not 255
      {"02 05 01 00 00 00 00", false, 0},  // 2^32
      {"04 01 05", false, 0},              // not an INTEGER
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hex);
    const Bytes input = FromHex(c.hex);
    DerDecoder decoder(input);
    if (c.ok) {
      EXPECT_EQ(decoder.ReadUnsigned32(), c.value);
    } else {
      EXPECT_THROW(decoder.ReadUnsigned32(), DerDecodeError);
    }
  }
}

TEST(DerDecoderTest, BitStringUnusedBitsMustBeMeaningful) {
  for (const char* hex : {"03 00", "03 02 08 FF", "03 01 01"}) {
    SCOPED_TRACE(hex);
    const Bytes input = FromHex(hex);
    DerDecoder decoder(input);
    EXPECT_THROW(decoder.ReadBitString(), DerDecodeError);
  }
  const Bytes input = FromHex("03 02 07 80");
  DerDecoder decoder(input);
  const DerDecoder::BitString bits = decoder.ReadBitString();
  EXPECT_EQ(bits.unusedBits, 7);
  EXPECT_EQ(Bytes(bits.bytes.begin(), bits.bytes.end()), FromHex("80"));
}

TEST(DerEncoderTest, WritesMinimalLengthsAndIntegers) {
  EXPECT_EQ(Encoded([](DerEncoder& e) { e.WriteUnsigned(0); }), FromHex("02 01 00"));
  EXPECT_EQ(Encoded([](DerEncoder& e) { e.WriteUnsigned(127); }), FromHex("02 01 7F"));
  EXPECT_EQ(Encoded([](DerEncoder& e) { e.WriteUnsigned(128); }), FromHex("02 02 00 80"));
  EXPECT_EQ(Encoded([](DerEncoder& e) { e.WriteUnsigned(0xFFFFFFFFu); }), FromHex("02 05 00 FF FF FF FF"));

  for (const std::size_t length : {std::size_t{127}, std::size_t{128}, std::size_t{255}, std::size_t{256},
                                   std::size_t{70000}}) {
    SCOPED_TRACE(length);
    const Bytes content(length, 0xAB);
    const Bytes der = Encoded([&](DerEncoder& e) { e.WriteOctetString(content); });
    DerDecoder decoder(der);
    const ASN1::ElementHeader header = decoder.PeekHeader();
    EXPECT_EQ(header.contentLength, length);
    EXPECT_EQ(header.headerLength, length < 128 ? 2u : length < 256 ? 3u : length < 65536 ? 4u : 5u);
    EXPECT_EQ(decoder.ReadOctetString().size(), length);
  }
}

TEST(ObjectIdentifierTest, EncodesAndDecodesArcs) {
  const struct {
    ObjectIdentifier oid;
    const char* content;
    const char* dotted;
  } kCases[] = {
      {{1, 3, 101, 112}, "2B 65 70", "1.3.101.112"},
      {{2, 5, 29, 37, 0}, "55 1D 25 00", "2.5.29.37.0"},
      {{1, 2, 840, 113549, 1, 1, 11}, "2A 86 48 86 F7 0D 01 01 0B", "1.2.840.113549.1.1.11"},
      {{2, 999, 3}, "88 37 03", "2.999.3"},
      {{1, 2, 4294967295u}, "2A 8F FF FF FF 7F", "1.2.4294967295"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dotted);
    EXPECT_EQ(c.oid.EncodeContent(), FromHex(c.content));
    EXPECT_EQ(ObjectIdentifier::DecodeContent(FromHex(c.content)), c.oid);
    EXPECT_EQ(c.oid.ToString(), c.dotted);
  }
}

TEST(ObjectIdentifierTest, RefusesMalformedContent) {
  for (const char* hex : {"", "2B 86", "2B 80 01", "2A 90 80 80 80 00"}) {
    SCOPED_TRACE(hex);
    EXPECT_THROW(ObjectIdentifier::DecodeContent(FromHex(hex)), DerDecodeError);
  }
}

TEST(ObjectIdentifierTest, OrdersArcByArcWithPrefixesFirst) {
  const ObjectIdentifier a{1, 3, 6, 1, 5, 5, 7, 3, 9};
  const ObjectIdentifier b{2, 5, 29};
  const ObjectIdentifier c{2, 5, 29, 15};
  const ObjectIdentifier d{2, 5, 29, 37};
  const ObjectIdentifier e{2, 5, 30};
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_LT(d, e);
}

// ---------------------------------------------------------------------------
// Version

TEST(VersionCodecTest, WritesOnlyVersionThree) {
  DerEncoder encoder;
  EXPECT_FALSE(EncodeVersion(encoder, 3).Code().failed());
  EXPECT_EQ(encoder.Output(), FromHex("A0 03 02 01 02"));

  for (const std::int32_t version : {2, 1, 0, -1}) {
    SCOPED_TRACE(version);
    DerEncoder refused;
    const ksresult::Error error = EncodeVersion(refused, version);
    EXPECT_EQ(error.Code(), ErrorCode::CertificateEncodingError);
    EXPECT_EQ(error.Message(), "unsupported version");
    EXPECT_TRUE(refused.Output().empty());
  }
}

TEST(VersionCodecTest, DecodesExplicitAndImpliedVersions) {
  const Bytes v3 = FromHex("A0 03 02 01 02 02 01 07");
  DerDecoder decoder(v3);
  auto version = DecodeVersion(decoder);
  ASSERT_TRUE(version) << version.GetError();
  EXPECT_EQ(version.Value(), 3);
  EXPECT_TRUE(decoder.NextIs(ASN1::Tag::kInteger));

  // Without [0] the serial number comes first: version 1, nothing consumed.
  const Bytes v1 = FromHex("02 01 07");
  DerDecoder implied(v1);
  auto first = DecodeVersion(implied);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Value(), 1);
  EXPECT_EQ(implied.Remaining(), v1.size());
}

TEST(VersionCodecTest, RefusesMalformedVersionElements) {
  for (const char* hex : {
           "A0 06 02 01 02 02 01 00",  // more than the INTEGER inside [0]
           "A0 03 02 01",              // cut short
           "A0 03 02 01 FF",           // negative
           "A0 06 02 04 7F FF FF FF",  // would overflow the signed version
           "A1 03 02 01 02",           // neither [0] nor the serial INTEGER
       }) {
    SCOPED_TRACE(hex);
    const Bytes input = FromHex(hex);
    DerDecoder decoder(input);
    auto version = DecodeVersion(decoder);
    ASSERT_FALSE(version);
    dertest::ExpectDecodeError(version.GetError(), dertest::kBerError);
  }
}

// ---------------------------------------------------------------------------
// Serial number

SerialNumber SerialFromHex(const char* hex) {
  const Bytes bytes = FromHex(hex);
  SerialNumber serial{};
  std::copy(bytes.begin(), bytes.end(), serial.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  return serial;
}

TEST(SerialNumberCodecTest, WritesTheShortestNonNegativeInteger) {
  const struct {
    const char* serial;
    const char* der;
  } kCases[] = {
      {"", "02 01 00"},
      {"01", "02 01 01"},
      {"7F FF", "02 02 7F FF"},
      {"80", "02 02 00 80"},
      {"FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
       "02 15 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.der);
    const SerialNumber serial = SerialFromHex(c.serial);
    const Bytes der = Encoded([&](DerEncoder& e) { EncodeSerialNumber(e, serial); });
    EXPECT_EQ(der, FromHex(c.der));
    DerDecoder decoder(der);
    auto decoded = DecodeSerialNumber(decoder);
    ASSERT_TRUE(decoded) << decoded.GetError();
    EXPECT_EQ(decoded.Value(), serial);
    EXPECT_TRUE(decoder.AtEnd());
  }
}

TEST(SerialNumberCodecTest, RefusesOutOfProfileIntegers) {
  const std::string twenty(40, 'F');
  const std::string twentyOne = "7F" + twenty;
  const struct {
    std::string hex;
    std::string message;
  } kCases[] = {
      {"02 16 00 80" + twenty, "invalid size"},  // 22 octets
      {"02 15 " + twentyOne, "invalid size"},                            // 21 octets, no leading 00
      {"02 00", "invalid size"},
      {"02 02 80 01", "negative integer"},
      {"02 02 00 7F", "invalid integer encoding"},
      {"04 01 01", dertest::kBerError},
      {"02 05 01", dertest::kBerError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hex);
    const Bytes input = FromHex(c.hex);
    DerDecoder decoder(input);
    auto serial = DecodeSerialNumber(decoder);
    ASSERT_FALSE(serial);
    dertest::ExpectDecodeError(serial.GetError(), c.message);
  }
  // The largest accepted: 00 followed by 20 octets.
  const Bytes largest = FromHex("02 15 00 " + twenty);
  DerDecoder decoder(largest);
  EXPECT_TRUE(DecodeSerialNumber(decoder));
}

// ---------------------------------------------------------------------------
// AlgorithmIdentifier

TEST(AlgorithmIdentifierCodecTest, AcceptsOnlyBareEd25519) {
  const Bytes ed25519 = Encoded([](DerEncoder& e) { EncodeAlgorithmIdentifier(e, SignatureAlgorithm::Ed25519); });
  EXPECT_EQ(ed25519, FromHex("30 05 06 03 2B 65 70"));
  DerDecoder decoder(ed25519);
  auto algorithm = DecodeAlgorithmIdentifier(decoder);
  ASSERT_TRUE(algorithm);
  EXPECT_EQ(algorithm.Value(), SignatureAlgorithm::Ed25519);

  const struct {
    const char* hex;
    std::string message;
  } kCases[] = {
      {"30 07 06 03 2B 65 70 05 00", dertest::kBerError},  // NULL parameters
      {"30 0A 06 08 2A 86 48 CE 3D 04 03 02", "signature algorithm not supported: 1.2.840.10045.4.3.2"},
      {"30 0B 06 09 2A 86 48 86 F7 0D 01 01 0B", "signature algorithm not supported: 1.2.840.113549.1.1.11"},
      {"30 00", dertest::kBerError},
      {"31 05 06 03 2B 65 70", dertest::kBerError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hex);
    const Bytes input = FromHex(c.hex);
    DerDecoder refused(input);
    auto result = DecodeAlgorithmIdentifier(refused);
    ASSERT_FALSE(result);
    dertest::ExpectDecodeError(result.GetError(), c.message);
  }
}

// ---------------------------------------------------------------------------
// Names and the element-length peek

TEST(NameCodecTest, CommonNameIsOneRdnWithOnePrintableString) {
  EXPECT_EQ(CreateCommonName("abc"), FromHex("30 0E 31 0C 30 0A 06 03 55 04 03 13 03 61 62 63"));

  // Long texts need long-form lengths at every level; the standard tool must
  // still see one well-formed Name.
  const std::string longName(300, 'd');
  const Bytes name = CreateCommonName(longName);
  const ksstd::testing::ToolResult run = dertest::RunOpenSsl(name, "asn1parse -inform DER");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("commonName"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("PRINTABLESTRING   :" + longName), std::string::npos) << run.output;
}

TEST(NameCodecTest, CopiesTheWholeElementUnparsed) {
  const Bytes name = CreateCommonName("device-1");
  const Bytes input = dertest::Concat(name, FromHex("17 01 00"));
  DerDecoder decoder(input);
  auto decoded = DecodeName(decoder);
  ASSERT_TRUE(decoded) << decoded.GetError();
  EXPECT_EQ(decoded.Value(), name);
  EXPECT_TRUE(decoder.NextIs(ASN1::Tag::kUtcTime));

  EXPECT_EQ(Encoded([&](DerEncoder& e) { EncodeName(e, name); }), name);
}

TEST(NameCodecTest, ReportsWhyTheLengthCouldNotBeTaken) {
  const struct {
    const char* hex;
    std::string message;
  } kCases[] = {
      {"30 80 31 00 00 00", "distinguished name length: length is indefinite"},
      {"30 FF 00", "distinguished name length: length is invalid"},
      {"31 00", "distinguished name length: wrong asn1 tag"},
      {"30 88 FF FF FF FF FF FF FF FF", "distinguished name length: length overflow"},
      {"30 05 31 03 30 01", "distinguished name length: " + dertest::kBerError},
      {"30", "distinguished name length: " + dertest::kBerError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hex);
    const Bytes input = FromHex(c.hex);
    DerDecoder decoder(input);
    auto name = DecodeName(decoder);
    ASSERT_FALSE(name);
    dertest::ExpectDecodeError(name.GetError(), c.message);
  }
}

TEST(PeekElementLengthTest, CountsHeaderAndContentWithoutConsuming) {
  const Bytes shortForm = FromHex("30 03 02 01 00 FF");
  DerDecoder decoder(shortForm);
  auto length = ASN1::PeekElementLength(decoder, ASN1::Tag::kSequence);
  ASSERT_TRUE(length);
  EXPECT_EQ(length.Value(), 5u);
  EXPECT_EQ(decoder.Remaining(), shortForm.size());

  const Bytes longForm = Encoded([](DerEncoder& e) { e.WriteOctetString(Bytes(300, 1)); });
  DerDecoder longDecoder(longForm);
  auto longLength = ASN1::PeekElementLength(longDecoder, ASN1::Tag::kOctetString);
  ASSERT_TRUE(longLength);
  EXPECT_EQ(longLength.Value(), 304u);
}

// ---------------------------------------------------------------------------
// Times and validity

TEST(TimeCodecTest, PicksUtcTimeBefore2050AndGeneralizedTimeFrom2050) {
  const struct {
    ptime time;
    const char* der;
  } kCases[] = {
      {Time(1950, 1, 1), "17 0D 35 30 30 31 30 31 30 30 30 30 30 30 5A"},                // 500101000000Z
      {Time(2049, 12, 31, 23, 59, 59), "17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A"},  // 491231235959Z
      {Time(2050, 1, 1), "18 0F 32 30 35 30 30 31 30 31 30 30 30 30 30 30 5A"},          // 20500101000000Z
      {Time(2023, 6, 7, 8, 9, 10) + boost::posix_time::microseconds(999999),
       "17 0D 32 33 30 36 30 37 30 38 30 39 31 30 5A"},  // fraction dropped
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.der);
    DerEncoder encoder;
    ASSERT_TRUE(EncodeTime(encoder, c.time));
    EXPECT_EQ(encoder.Output(), FromHex(c.der));
  }
  for (const ptime& unwritable :
       {Time(1949, 12, 31, 23, 59, 59), ptime(boost::posix_time::not_a_date_time), ptime(boost::posix_time::pos_infin)}) {
    DerEncoder encoder;
    EXPECT_FALSE(EncodeTime(encoder, unwritable));
    EXPECT_TRUE(encoder.Output().empty());
  }
}

TEST(TimeCodecTest, ParsesOnlyWellFormedWholeSecondUtc) {
  const ptime invalid(boost::posix_time::not_a_date_time);
  auto der = [](std::uint8_t tag, const std::string& text) {
    return Encoded([&](DerEncoder& e) { e.WriteString(tag, text); });
  };
  const struct {
    std::uint8_t tag;
    std::string text;
    ptime expected;
  } kCases[] = {
      {ASN1::Tag::kUtcTime, "500101000000Z", Time(1950, 1, 1)},
      {ASN1::Tag::kUtcTime, "491231235959Z", Time(2049, 12, 31, 23, 59, 59)},
      {ASN1::Tag::kUtcTime, "000229120000Z", Time(2000, 2, 29, 12)},
      {ASN1::Tag::kGeneralizedTime, "20500101000000Z", Time(2050, 1, 1)},
      {ASN1::Tag::kGeneralizedTime, "20240229000000Z", Time(2024, 2, 29)},
      {ASN1::Tag::kGeneralizedTime, "14000101000000Z", Time(1400, 1, 1)},
      {ASN1::Tag::kGeneralizedTime, "99991231235959Z", Time(9999, 12, 31, 23, 59, 59)},
      {ASN1::Tag::kUtcTime, "", invalid},
      {ASN1::Tag::kUtcTime, "4912312359Z", invalid},
      {ASN1::Tag::kGeneralizedTime, "20230230120000Z", invalid},  // 30 February
      {ASN1::Tag::kGeneralizedTime, "20230229120000Z", invalid},  // not a leap year
      {ASN1::Tag::kGeneralizedTime, "20231301000000Z", invalid},  // month 13
      {ASN1::Tag::kGeneralizedTime, "20230001000000Z", invalid},  // month 0
      {ASN1::Tag::kGeneralizedTime, "20230100000000Z", invalid},  // day 0
      {ASN1::Tag::kGeneralizedTime, "20230101240000Z", invalid},  // hour 24
      {ASN1::Tag::kGeneralizedTime, "20230101126000Z", invalid},  // minute 60
      {ASN1::Tag::kGeneralizedTime, "20231231235960Z", invalid},  // leap second
      {ASN1::Tag::kGeneralizedTime, "20230101120000.5Z", invalid},
      {ASN1::Tag::kGeneralizedTime, "20230101120000+0100", invalid},
      {ASN1::Tag::kGeneralizedTime, "20230101120000", invalid},
      {ASN1::Tag::kGeneralizedTime, "13991231235959Z", invalid},
      {ASN1::Tag::kGeneralizedTime, "2023-1-01120000Z", invalid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const Bytes input = der(c.tag, c.text);
    DerDecoder decoder(input);
    EXPECT_EQ(DecodeTime(decoder), c.expected);
  }

  // Another element is left for the caller to complain about.
  const Bytes integer = FromHex("02 01 00");
  DerDecoder decoder(integer);
  EXPECT_TRUE(DecodeTime(decoder).is_not_a_date_time());
  EXPECT_EQ(decoder.Remaining(), integer.size());
}

TEST(ValidityCodecTest, RoundTripsAcrossBothTimeForms) {
  const Validity validity{Time(2024, 3, 1, 10, 0, 0), Time(2074, 3, 1, 10, 0, 0)};
  DerEncoder encoder;
  ASSERT_FALSE(EncodeValidity(encoder, validity).Code().failed());
  const Bytes der = encoder.Output();
  DerDecoder decoder(der);
  auto decoded = DecodeValidity(decoder);
  ASSERT_TRUE(decoded) << decoded.GetError();
  EXPECT_EQ(decoded.Value(), validity);
  EXPECT_TRUE(decoder.AtEnd());

  const ksstd::testing::ToolResult run = dertest::RunOpenSsl(der, "asn1parse -inform DER");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("UTCTIME           :240301100000Z"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("GENERALIZEDTIME   :20740301100000Z"), std::string::npos) << run.output;
}

TEST(ValidityCodecTest, RefusesToWriteWhatCannotBeReadBack) {
  const ptime nadt(boost::posix_time::not_a_date_time);
  const ptime start = Time(2049, 12, 31, 23, 59, 59);
  const struct {
    Validity validity;
    const char* message;
  } kCases[] = {
      {{nadt, start}, "invalid time format"},
      {{start, nadt}, "invalid time format"},
      {{start, start - boost::posix_time::seconds(1)}, "invalid validity format"},
      {{Time(1949, 12, 31, 23, 59, 59), start}, "invalid validity format"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    DerEncoder encoder;
    const ksresult::Error error = EncodeValidity(encoder, c.validity);
    EXPECT_EQ(error.Code(), ErrorCode::CertificateEncodingError);
    EXPECT_EQ(error.Message(), c.message);
    EXPECT_TRUE(encoder.Output().empty());
  }
}

TEST(ValidityCodecTest, DecodingChecksFormNotOrder) {
  const Bytes good = FromHex("17 0D 32 33 30 31 30 31 30 30 30 30 30 30 5A");     // 230101000000Z
  const Bytes earlier = FromHex("17 0D 32 32 30 31 30 31 30 30 30 30 30 30 5A");  // 220101000000Z
  const Bytes feb30 = FromHex("18 0F 32 30 32 33 30 32 33 30 31 32 30 30 30 30 5A");
  auto sequence = [](const Bytes& a, const Bytes& b) {
    return Encoded([&](DerEncoder& e) { e.WriteElement(ASN1::Tag::kSequence, dertest::Concat(a, b)); });
  };

  {
    const Bytes reversed = sequence(good, earlier);
    DerDecoder decoder(reversed);
    auto validity = DecodeValidity(decoder);
    ASSERT_TRUE(validity) << validity.GetError();
    EXPECT_GT(validity.Value().notBefore, validity.Value().notAfter);
  }
  const struct {
    Bytes der;
    std::string message;
  } kCases[] = {
      {sequence(good, feb30), "invalid time format"},
      {sequence(FromHex("02 01 00"), good), dertest::kBerError},  // left unread, so the SEQUENCE does not end
      {sequence(good, Bytes{}), "invalid time format"},  // notAfter missing
      {sequence(good, FromHex("17 0E 32")), dertest::kBerError},          // notAfter cut short
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    DerDecoder decoder(c.der);
    auto validity = DecodeValidity(decoder);
    ASSERT_FALSE(validity);
    dertest::ExpectDecodeError(validity.GetError(), c.message);
  }
}

// ---------------------------------------------------------------------------
// SubjectPublicKeyInfo

class SubjectPublicKeyInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ksrandom::RandomSource random;
    s_PublicKey = kslowlevelcrypto::GenerateEd25519SigningPrivateKey(random)->GetPublicKey().release();
  }
  static void TearDownTestSuite() {
    delete s_PublicKey;
    s_PublicKey = nullptr;
  }

  static Bytes RawKey() {
    const Bytes encoded = s_PublicKey->EncodePublicKey();
    return Bytes(encoded.begin() + 3, encoded.end());
  }

  static inline kslowlevelcrypto::ISigningPublicKey* s_PublicKey = nullptr;
};

TEST_F(SubjectPublicKeyInfoTest, RoundTripsAndIsReadableByOpenSsl) {
  const Bytes der = Encoded([](DerEncoder& e) { EncodeSubjectPublicKeyInfo(e, *s_PublicKey); });
  EXPECT_EQ(der, dertest::Concat(FromHex("30 2A 30 05 06 03 2B 65 70 03 21 00"), RawKey()));

  DerDecoder decoder(der);
  auto key = DecodeSubjectPublicKeyInfo(decoder);
  ASSERT_TRUE(key) << key.GetError();
  EXPECT_EQ(key.Value()->EncodePublicKey(), s_PublicKey->EncodePublicKey());
  EXPECT_TRUE(decoder.AtEnd());

  const ksstd::testing::ToolResult run = dertest::RunOpenSsl(der, "pkey -pubin -inform DER -outform DER -pubout");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(Bytes(run.output.begin(), run.output.end()), der);
}

TEST_F(SubjectPublicKeyInfoTest, ReportsWhereTheInfoWentWrong) {
  const Bytes raw = RawKey();
  const Bytes shortKey(raw.begin(), raw.end() - 1);
  const Bytes x25519 = dertest::Concat(FromHex("30 2A 30 05 06 03 2B 65 6E 03 21 00"), raw);
  const Bytes trailing = dertest::Concat(FromHex("30 2C 30 05 06 03 2B 65 70 03 21 00"), dertest::Concat(raw, FromHex("05 00")));
  const Bytes noBitString = FromHex("30 07 30 05 06 03 2B 65 70");
  const struct {
    Bytes der;
    std::string message;
  } kCases[] = {
      {x25519, "SubjectPublicKeyInfo: signature algorithm not supported: 1.3.101.110"},
      {trailing, dertest::kBerError},
      {noBitString, dertest::kBerError},
      {FromHex("30 2A 30 05"), dertest::kBerError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    DerDecoder decoder(c.der);
    auto key = DecodeSubjectPublicKeyInfo(decoder);
    ASSERT_FALSE(key);
    dertest::ExpectDecodeError(key.GetError(), c.message);
  }

  // The key import's own verdict passes through with its own category.
  const Bytes truncated = dertest::Concat(FromHex("30 29 30 05 06 03 2B 65 70 03 20 00"), shortKey);
  DerDecoder decoder(truncated);
  auto key = DecodeSubjectPublicKeyInfo(decoder);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.GetError().Code(),
            kslowlevelcrypto::MakeErrorCode(kslowlevelcrypto::LowLevelCryptoError::InvalidKeyLengthError));
}

}  // namespace
}  // namespace kslowlevelx509
