#include "crypto/x509/extensions.h"

#include <gtest/gtest.h>

#include "crypto/x509/field_codecs.h"
#include "base/testing/hex.h"
#include "crypto/x509/tests/der_test_support.h"
#include "crypto/x509/x509_error.h"

namespace kslowlevelx509 {
namespace {

using ASN1::Bytes;
using ASN1::DerDecoder;
using ASN1::DerEncoder;
using ASN1::ObjectIdentifier;
using dertest::Concat;
using ksstd::testing::FromHex;
namespace Ext = ASN1::Extension;

// One Extension SEQUENCE as raw DER, for lists the encoder would never write.
Bytes RawExtension(const ObjectIdentifier& oid, bool critical, const Bytes& value) {
  DerEncoder encoder;
  ASN1::EncodeExtension(encoder, oid, critical, value);
  return std::move(encoder).Take();
}

// [3] { SEQUENCE { extensions... } }
Bytes ExtensionList(const std::vector<Bytes>& extensions) {
  DerEncoder encoder;
  encoder.WriteConstructed(ASN1::Tag::ContextConstructed(3), [&](DerEncoder& tag) {
    tag.WriteConstructed(ASN1::Tag::kSequence, [&](DerEncoder& list) {
      for (const Bytes& extension : extensions) {
        list.WriteRaw(extension);
      }
    });
  });
  return std::move(encoder).Take();
}

ksresult::Result<ASN1::Extensions::DecodeResult> DecodeList(const Bytes& der) {
  DerDecoder decoder(der);
  return ASN1::Extensions::Decode(decoder);
}

// ---------------------------------------------------------------------------
// KeyUsage

TEST(KeyUsageCodecTest, WritesTheShortestBitString) {
  const struct {
    std::vector<std::int32_t> rights;
    const char* der;
  } kCases[] = {
      {{digitalSignature, keyCertSign}, "03 02 02 84"},
      {{keyCertSign, digitalSignature, keyCertSign}, "03 02 02 84"},
      {{digitalSignature}, "03 02 07 80"},
      {{encipherOnly}, "03 02 00 01"},
      {{decipherOnly}, "03 03 07 00 80"},
      {{digitalSignature, decipherOnly}, "03 03 07 80 80"},
      {{keyCertSign, cRLSign, -1, 9}, "03 02 01 06"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.der);
    EXPECT_EQ(Ext::KeyUsage::Encode(c.rights), FromHex(c.der));
  }
}

TEST(KeyUsageCodecTest, EverySetOfRightsRoundTrips) {
  for (unsigned mask = 1; mask < (1u << 9); ++mask) {
    std::vector<std::int32_t> rights;
    for (std::int32_t right = 0; right <= decipherOnly; ++right) {
      if (mask & (1u << right)) {
        rights.push_back(right);
      }
    }
    auto decoded = Ext::KeyUsage::Decode(Ext::KeyUsage::Encode(rights));
    ASSERT_TRUE(decoded) << mask << ": " << decoded.GetError();
    ASSERT_EQ(decoded.Value(), rights) << mask;
  }
}

TEST(KeyUsageCodecTest, ReadsOnlyTheBitsInUse) {
  const struct {
    const char* der;
    std::vector<std::int32_t> rights;
  } kCases[] = {
      {"03 02 07 80", {digitalSignature}},
      {"03 02 01 81", {digitalSignature}},  // the last bit is padding
      {"03 02 00 FF", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"03 03 00 FF 80", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"03 03 00 00 FF", {decipherOnly}},  // bits after decipherOnly mean nothing
      {"03 03 07 00 80", {decipherOnly}},
      {"03 02 07 80 FF FF", {digitalSignature}},  // trailing bytes of the OCTET STRING are not looked at
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.der);
    auto rights = Ext::KeyUsage::Decode(FromHex(c.der));
    ASSERT_TRUE(rights) << rights.GetError();
    EXPECT_EQ(rights.Value(), c.rights);
  }
}

TEST(KeyUsageCodecTest, RefusesEmptyOrOversizedBitStrings) {
  const struct {
    const char* der;
    std::string message;
  } kCases[] = {
      {"03 01 00", "invalid key usage right"},
      {"03 04 00 80 00 00", "invalid key usage right"},
      {"03 02 00 00", "empty key usage"},
      {"03 03 01 00 01", "empty key usage"},  // decipherOnly's neighbour, in the padding
      {"03 02 08 FF", dertest::kBerError},
      {"04 02 07 80", dertest::kBerError},
      {"03 05 07 80", dertest::kBerError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.der);
    auto rights = Ext::KeyUsage::Decode(FromHex(c.der));
    ASSERT_FALSE(rights);
    dertest::ExpectDecodeError(rights.GetError(), c.message);
  }
}

// ---------------------------------------------------------------------------
// ExtendedKeyUsage

TEST(ExtendedKeyUsageCodecTest, MapsEachRightToItsIdentifier) {
  const std::vector<std::int32_t> all = {anyExtendedKeyUsage, serverAuth,      clientAuth, codeSigning,
                                         emailProtection,     timeStamping,    OCSPSigning};
  const char* kDotted[] = {"2.5.29.37.0",       "1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.3",
                           "1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.8", "1.3.6.1.5.5.7.3.9"};
  for (std::int32_t right : all) {
    ASSERT_NE(ExtendedKeyUsageOid(right), nullptr);
    EXPECT_EQ(ExtendedKeyUsageOid(right)->ToString(), kDotted[right]);
  }
  EXPECT_EQ(ExtendedKeyUsageOid(-1), nullptr);
  EXPECT_EQ(ExtendedKeyUsageOid(7), nullptr);

  EXPECT_EQ(Ext::ExtendedKeyUsage::Encode({serverAuth, 7, clientAuth}),
            FromHex("30 14 06 08 2B 06 01 05 05 07 03 01 06 08 2B 06 01 05 05 07 03 02"));

  // Certificate order and repetitions survive.
  const std::vector<std::int32_t> mixed = {OCSPSigning, serverAuth, anyExtendedKeyUsage, serverAuth};
  auto decoded = Ext::ExtendedKeyUsage::Decode(Ext::ExtendedKeyUsage::Encode(mixed));
  ASSERT_TRUE(decoded) << decoded.GetError();
  EXPECT_EQ(decoded.Value(), mixed);
}

TEST(ExtendedKeyUsageCodecTest, RefusesRightsWeDoNotKnow) {
  // 1.3.6.1.5.5.7.3.5 (ipsecEndSystem) after serverAuth.
  auto unknown = Ext::ExtendedKeyUsage::Decode(
      FromHex("30 14 06 08 2B 06 01 05 05 07 03 01 06 08 2B 06 01 05 05 07 03 05"));
  ASSERT_FALSE(unknown);
  dertest::ExpectDecodeError(unknown.GetError(), "right is not supported: 1.3.6.1.5.5.7.3.5");

  for (const char* der : {"30 03 02 01 01", "30 0A 06 08 2B 06 01 05 05 07 03", "31 00"}) {
    SCOPED_TRACE(der);
    auto malformed = Ext::ExtendedKeyUsage::Decode(FromHex(der));
    ASSERT_FALSE(malformed);
    dertest::ExpectDecodeError(malformed.GetError(), dertest::kBerError);
  }
}

// ---------------------------------------------------------------------------
// BasicConstraints

TEST(BasicConstraintsCodecTest, WritesOnlyWhatDiffersFromTheDefaults) {
  const struct {
    BasicConstraints value;
    const char* der;
  } kCases[] = {
      {{false, std::nullopt}, "30 00"},
      {{true, std::nullopt}, "30 03 01 01 FF"},
      {{true, 0u}, "30 06 01 01 FF 02 01 00"},
      {{false, 5u}, "30 03 02 01 05"},
      {{true, 128u}, "30 07 01 01 FF 02 02 00 80"},
      {{true, 0xFFFFFFFFu}, "30 0A 01 01 FF 02 05 00 FF FF FF FF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.der);
    EXPECT_EQ(Ext::BasicConstraints::Encode(c.value), FromHex(c.der));
    auto decoded = Ext::BasicConstraints::Decode(FromHex(c.der));
    ASSERT_TRUE(decoded) << decoded.GetError();
    EXPECT_EQ(decoded.Value(), c.value);
  }
}

TEST(BasicConstraintsCodecTest, ReadsLenientBooleansButNoImpossiblePathLengths) {
  auto relaxed = Ext::BasicConstraints::Decode(FromHex("30 03 01 01 01"));
  ASSERT_TRUE(relaxed);
  EXPECT_TRUE(relaxed.Value().ca);
  auto explicitFalse = Ext::BasicConstraints::Decode(FromHex("30 06 01 01 00 02 01 03"));
  ASSERT_TRUE(explicitFalse);
  EXPECT_EQ(explicitFalse.Value(), (BasicConstraints{false, 3u}));

  for (const char* der : {
           "30 06 01 01 FF 02 01 FF",        // negative path length must not read as 255
           "30 09 02 05 01 00 00 00 00",     // more than 32 bits
           "30 06 02 01 01 01 01 FF",        // wrong order: the SEQUENCE does not end after the INTEGER
           "30 05 01 01 FF 05 00",           // unexpected element
           "30 04 01 02 FF FF",              // two-octet BOOLEAN
           "30 03 01 01",                    // cut short
       }) {
    SCOPED_TRACE(der);
    auto refused = Ext::BasicConstraints::Decode(FromHex(der));
    ASSERT_FALSE(refused);
    dertest::ExpectDecodeError(refused.GetError(), dertest::kBerError);
  }
}

// ---------------------------------------------------------------------------
// SubjectAltName and the key identifiers

TEST(SubjectAltNameCodecTest, KeepsDnsNamesAndSkipsOtherForms) {
  EXPECT_EQ(Ext::SubjectAltName::Encode({"a.b", "c"}), FromHex("30 08 82 03 61 2E 62 82 01 63"));

  // rfc822Name, dNSName "x.y", iPAddress, directoryName, dNSName "z".
  const Bytes mixed = FromHex(
      "30 19 81 05 61 40 62 2E 63 82 03 78 2E 79 87 04 7F 00 00 01 A4 02 30 00 82 01 7A");
  auto names = Ext::SubjectAltName::Decode(mixed);
  ASSERT_TRUE(names) << names.GetError();
  EXPECT_EQ(names.Value(), (std::vector<std::string>{"x.y", "z"}));

  const struct {
    const char* der;
    std::string message;
  } kCases[] = {
      {"30 05 82 03 61 C3 62", "dns name encoded as an ia5string"},
      {"30 05 82 04 61 62 63", dertest::kBerError},
      {"30 04 81 05 61 62", dertest::kBerError},
      {"31 00", dertest::kBerError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.der);
    auto refused = Ext::SubjectAltName::Decode(FromHex(c.der));
    ASSERT_FALSE(refused);
    dertest::ExpectDecodeError(refused.GetError(), c.message);
  }
}

TEST(KeyIdentifierCodecTest, CarriesOnlyTheKeyIdentifier) {
  const Bytes id = FromHex("01 02 03 04");
  EXPECT_EQ(Ext::SubjectKeyIdentifier::Encode(id), FromHex("04 04 01 02 03 04"));
  EXPECT_EQ(Ext::AuthorityKeyIdentifier::Encode(id), FromHex("30 06 80 04 01 02 03 04"));

  auto subject = Ext::SubjectKeyIdentifier::Decode(FromHex("04 04 01 02 03 04"));
  ASSERT_TRUE(subject);
  EXPECT_EQ(subject.Value(), id);
  auto authority = Ext::AuthorityKeyIdentifier::Decode(FromHex("30 06 80 04 01 02 03 04"));
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority.Value(), id);

  for (const char* der : {
           "30 09 80 04 01 02 03 04 82 01 07",  // with a serial number
           "30 0A A1 02 30 00 80 04 01 02 03 04",  // issuer before the key identifier
           "30 00",                              // no key identifier
           "30 06 80 05 01 02 03 04",            // cut short
       }) {
    SCOPED_TRACE(der);
    auto refused = Ext::AuthorityKeyIdentifier::Decode(FromHex(der));
    ASSERT_FALSE(refused);
    dertest::ExpectDecodeError(refused.GetError(), dertest::kBerError);
  }
  auto notOctets = Ext::SubjectKeyIdentifier::Decode(FromHex("03 02 00 01"));
  ASSERT_FALSE(notOctets);
  dertest::ExpectDecodeError(notOctets.GetError(), dertest::kBerError);
}

// ---------------------------------------------------------------------------
// One extension and the list

TEST(ExtensionCodecTest, WritesCriticalOnlyWhenSet) {
  const Bytes value = FromHex("30 00");
  EXPECT_EQ(RawExtension(Ext::BasicConstraints::Oid(), true, value), FromHex("30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00"));
  EXPECT_EQ(RawExtension(Ext::BasicConstraints::Oid(), false, value), FromHex("30 09 06 03 55 1D 13 04 02 30 00"));

  const struct {
    const char* der;
    bool critical;
  } kCases[] = {
      {"30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00", true},
      {"30 0C 06 03 55 1D 13 01 01 01 04 02 30 00", true},  // any non-zero value
      {"30 0C 06 03 55 1D 13 01 01 00 04 02 30 00", false},
      {"30 09 06 03 55 1D 13 04 02 30 00", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.der);
    const Bytes der = FromHex(c.der);
    DerDecoder decoder(der);
    auto extension = ASN1::DecodeExtension(decoder);
    ASSERT_TRUE(extension) << extension.GetError();
    EXPECT_EQ(extension.Value().oid, Ext::BasicConstraints::Oid());
    EXPECT_EQ(extension.Value().critical, c.critical);
    EXPECT_EQ(extension.Value().value, value);
  }
}

class ExtensionListTest : public ::testing::Test {
 protected:
  ExtensionListTest() {
    subject.name = CreateCommonName("device");
    subject.subjectKeyIdentifier = FromHex("AA BB");
    subject.subjectAltName = {"device.example"};
    issuer.authorityKeyIdentifier = FromHex("CC DD");
    properties.keyUsage = {keyCertSign, digitalSignature};
    properties.extendedKeyUsage = {serverAuth, clientAuth};
    properties.basicConstraints = {true, 2u};
  }

  Bytes Encode() const {
    DerEncoder encoder;
    ASN1::Extensions::Encode(encoder, subject, issuer, properties);
    return std::move(encoder).Take();
  }

  SubjectData subject;
  IssuerData issuer;
  CertificateProperties properties;
};

TEST_F(ExtensionListTest, WritesEveryExtensionInOrderAndReadsThemBack) {
  const Bytes der = Encode();
  DerDecoder decoder(der);
  DerDecoder list = decoder.Enter(ASN1::Tag::ContextConstructed(3)).Enter(ASN1::Tag::kSequence);
  const std::vector<std::pair<ObjectIdentifier, bool>> expected = {
      {Ext::KeyUsage::Oid(), true},           {Ext::ExtendedKeyUsage::Oid(), false},
      {Ext::BasicConstraints::Oid(), true},   {Ext::SubjectKeyIdentifier::Oid(), false},
      {Ext::AuthorityKeyIdentifier::Oid(), false}, {Ext::SubjectAltName::Oid(), false},
  };
  for (const auto& [oid, critical] : expected) {
    SCOPED_TRACE(oid.ToString());
    auto extension = ASN1::DecodeExtension(list);
    ASSERT_TRUE(extension) << extension.GetError();
    EXPECT_EQ(extension.Value().oid, oid);
    EXPECT_EQ(extension.Value().critical, critical);
  }
  EXPECT_TRUE(list.AtEnd());
  EXPECT_TRUE(decoder.AtEnd());

  auto decoded = DecodeList(der);
  ASSERT_TRUE(decoded) << decoded.GetError();
  const ASN1::Extensions::DecodeResult& result = decoded.Value();
  EXPECT_EQ(result.keyUsage, (std::vector<std::int32_t>{digitalSignature, keyCertSign}));
  EXPECT_EQ(result.extendedKeyUsage, properties.extendedKeyUsage);
  EXPECT_EQ(result.basicConstraints, properties.basicConstraints);
  EXPECT_EQ(result.subjectKeyIdentifier, subject.subjectKeyIdentifier);
  EXPECT_EQ(result.authorityKeyIdentifier, issuer.authorityKeyIdentifier);
  EXPECT_EQ(result.subjectAltName, subject.subjectAltName);

  const ksstd::testing::ToolResult run = dertest::RunOpenSsl(der, "asn1parse -inform DER");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  for (const char* name : {"X509v3 Key Usage", "X509v3 Extended Key Usage", "X509v3 Basic Constraints",
                           "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier",
                           "X509v3 Subject Alternative Name"}) {
    EXPECT_NE(run.output.find(name), std::string::npos) << name << "\n" << run.output;
  }
}

TEST_F(ExtensionListTest, WithoutValuesOnlyBasicConstraintsRemains) {
  subject = {};
  subject.name = CreateCommonName("device");
  issuer = {};
  properties = {};
  EXPECT_EQ(Encode(), FromHex("A3 10 30 0E 30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00"));

  // A usage list without a single known right would make an empty BIT
  // STRING that no reader accepts; it is left out instead.
  properties.keyUsage = {9, -1};
  EXPECT_EQ(Encode(), FromHex("A3 10 30 0E 30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00"));
}

TEST_F(ExtensionListTest, AltNamesAreCriticalOnlyForAnEmptySubjectName) {
  for (const bool emptyName : {true, false}) {
    SCOPED_TRACE(emptyName);
    subject.name = emptyName ? FromHex("30 00") : CreateCommonName("device");
    const Bytes der = Encode();
    DerDecoder decoder(der);
    DerDecoder list = decoder.Enter(ASN1::Tag::ContextConstructed(3)).Enter(ASN1::Tag::kSequence);
    bool found = false;
    while (!list.AtEnd()) {
      auto extension = ASN1::DecodeExtension(list);
      ASSERT_TRUE(extension);
      if (extension.Value().oid == Ext::SubjectAltName::Oid()) {
        found = true;
        EXPECT_EQ(extension.Value().critical, emptyName);
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST(ExtensionListDecodeTest, SkipsUnknownExtensionsUnlessCritical) {
  const ObjectIdentifier authorityInfoAccess{1, 3, 6, 1, 5, 5, 7, 1, 1};
  const Bytes basic = RawExtension(Ext::BasicConstraints::Oid(), true, FromHex("30 03 01 01 FF"));

  auto skipped = DecodeList(ExtensionList({RawExtension(authorityInfoAccess, false, FromHex("05 00")), basic}));
  ASSERT_TRUE(skipped) << skipped.GetError();
  EXPECT_TRUE(skipped.Value().basicConstraints.ca);

  auto refused = DecodeList(ExtensionList({basic, RawExtension(authorityInfoAccess, true, FromHex("05 00"))}));
  ASSERT_FALSE(refused);
  dertest::ExpectDecodeError(refused.GetError(), "not supported 1.3.6.1.5.5.7.1.1");
}

TEST(ExtensionListDecodeTest, ReportsAFailingValueUnderItsIdentifier) {
  const struct {
    Bytes extension;
    std::string message;
  } kCases[] = {
      {RawExtension(Ext::KeyUsage::Oid(), true, FromHex("03 02 00 00")), "2.5.29.15: empty key usage"},
      {RawExtension(Ext::ExtendedKeyUsage::Oid(), false, FromHex("30 0A 06 08 2B 06 01 05 05 07 03 05")),
       "2.5.29.37: right is not supported: 1.3.6.1.5.5.7.3.5"},
      {RawExtension(Ext::SubjectAltName::Oid(), false, FromHex("30 03 82 01 C3")),
       "2.5.29.17: dns name encoded as an ia5string"},
      {RawExtension(Ext::BasicConstraints::Oid(), true, FromHex("02 01 00")), "2.5.29.19: " + dertest::kBerError},
      // The extension itself is broken: no OCTET STRING.
      {FromHex("30 05 06 03 55 1D 13"), "malformed basic extension: " + dertest::kBerError},
      {FromHex("30 08 06 03 55 1D 13 01 01 FF"), "malformed basic extension: " + dertest::kBerError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    auto result = DecodeList(ExtensionList({c.extension}));
    ASSERT_FALSE(result);
    dertest::ExpectDecodeError(result.GetError(), c.message);
  }
}

TEST(ExtensionListDecodeTest, LaterDuplicatesWinAndCriticalityOfKnownOnesIsNotChecked) {
  auto result = DecodeList(ExtensionList({
      RawExtension(Ext::SubjectKeyIdentifier::Oid(), true, FromHex("04 01 01")),
      RawExtension(Ext::SubjectKeyIdentifier::Oid(), false, FromHex("04 01 02")),
  }));
  ASSERT_TRUE(result) << result.GetError();
  EXPECT_EQ(result.Value().subjectKeyIdentifier, FromHex("02"));
}

TEST(ExtensionListDecodeTest, RefusesBrokenListFraming) {
  const Bytes basic = RawExtension(Ext::BasicConstraints::Oid(), true, FromHex("30 00"));
  const struct {
    Bytes der;
    std::string message;
  } kCases[] = {
      {Concat(FromHex("A3 12 30 0E"), Concat(basic, FromHex("00 00"))), dertest::kBerError},   // extra bytes inside [3]
      {Concat(FromHex("A3 80 30 0E"), Concat(basic, FromHex("00 00"))), dertest::kBerError},   // indefinite [3]
      {Concat(FromHex("A3 10 30 80"), Concat(basic, FromHex("00 00"))), dertest::kBerError},   // indefinite SEQUENCE
      {Concat(FromHex("A3 0E 31 0C"), basic), dertest::kBerError},                         // SET instead of SEQUENCE
      {Concat(FromHex("A2 0E 30 0C"), basic), dertest::kBerError},                         // not [3]
      {FromHex("A3 02 30 05"), dertest::kBerError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.der));
    auto result = DecodeList(c.der);
    ASSERT_FALSE(result);
    dertest::ExpectDecodeError(result.GetError(), c.message);
  }
}

TEST_F(ExtensionListTest, DamagedEncodingsFailCleanly) {
  // Every prefix, and every byte replaced by values that change tags and
  // lengths, must give a result rather than a read past the input. Under
  // AddressSanitizer an over-read fails the test.
  const Bytes der = Encode();
  for (std::size_t size = 0; size < der.size(); ++size) {
    const Bytes prefix(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(DecodeList(prefix)) << size;
  }
  for (std::size_t i = 0; i < der.size(); ++i) {
    for (unsigned char replacement : {0x00, 0x7F, 0x80, 0x81, 0xFF}) {
      Bytes damaged = der;
      damaged[i] = replacement;
      (void)DecodeList(damaged);
    }
  }
}

}  // namespace
}  // namespace kslowlevelx509
