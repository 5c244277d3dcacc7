#include "crypto/x509/extensions.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "crypto/x509/x509_error.h"

namespace kslowlevelx509 {

namespace {

using ASN1::ByteView;
using ASN1::Bytes;
using ASN1::DerDecodeError;
using ASN1::DerDecoder;
using ASN1::DerEncoder;
using ASN1::ObjectIdentifier;
namespace Tag = ASN1::Tag;

constexpr std::int32_t kHighestKeyUsageRight = decipherOnly;

const std::array<ObjectIdentifier, 7>& ExtendedKeyUsageOids() {
  static const std::array<ObjectIdentifier, 7> oids = {
      ObjectIdentifier{2, 5, 29, 37, 0},           ObjectIdentifier{1, 3, 6, 1, 5, 5, 7, 3, 1},
      ObjectIdentifier{1, 3, 6, 1, 5, 5, 7, 3, 2}, ObjectIdentifier{1, 3, 6, 1, 5, 5, 7, 3, 3},
      ObjectIdentifier{1, 3, 6, 1, 5, 5, 7, 3, 4}, ObjectIdentifier{1, 3, 6, 1, 5, 5, 7, 3, 8},
      ObjectIdentifier{1, 3, 6, 1, 5, 5, 7, 3, 9},
  };
  return oids;
}

bool IsEmptyName(const std::vector<unsigned char>& name) {
  return name.size() == 2 && name[0] == Tag::kSequence && name[1] == 0x00;
}

}  // namespace

const ASN1::ObjectIdentifier* ExtendedKeyUsageOid(std::int32_t right) {
  const auto& oids = ExtendedKeyUsageOids();
  if (right < 0 || static_cast<std::size_t>(right) >= oids.size()) {
    return nullptr;
  }
  return &oids[static_cast<std::size_t>(right)];
}

namespace ASN1 {

void EncodeExtension(DerEncoder& encoder, const ObjectIdentifier& oid, bool critical, ByteView value) {
  encoder.WriteConstructed(Tag::kSequence, [&](DerEncoder& inner) {
    inner.WriteObjectIdentifier(oid);
    // DER leaves out a BOOLEAN that holds its DEFAULT FALSE.
    if (critical) {
      inner.WriteBoolean(true);
    }
    inner.WriteOctetString(value);
  });
}

ksresult::Result<DecodedExtension> DecodeExtension(DerDecoder& decoder) {
  try {
    DecodedExtension extension;
    DerDecoder sequence = decoder.Enter(Tag::kSequence);
    extension.oid = sequence.ReadObjectIdentifier();
    if (sequence.NextIs(Tag::kBoolean)) {
      extension.critical = sequence.ReadBoolean();
    }
    const ByteView value = sequence.ReadOctetString();
    extension.value.assign(value.begin(), value.end());
    sequence.ExpectEnd();
    return extension;
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
}

namespace Extension {

const ObjectIdentifier& KeyUsage::Oid() {
  static const ObjectIdentifier oid{2, 5, 29, 15};
  return oid;
}

Bytes KeyUsage::Encode(const Value& rights) {
  std::uint16_t bits = 0;
  std::int32_t highest = -1;
  for (std::int32_t right : rights) {
    if (right < 0 || right > kHighestKeyUsageRight) {
      continue;
    }
    bits |= static_cast<std::uint16_t>(0x8000u >> right);
    highest = std::max(highest, right);
  }
  DerEncoder encoder;
  if (highest < 0) {
    encoder.WriteBitString({});
  } else {
    const unsigned char bytes[2] = {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits & 0xFF)};
    const std::size_t used = highest < 8 ? 1 : 2;
    encoder.WriteBitString(ByteView(bytes, used), static_cast<std::uint8_t>(7 - highest % 8));
  }
  return std::move(encoder).Take();
}

ksresult::Result<KeyUsage::Value> KeyUsage::Decode(ByteView value) {
  DerDecoder::BitString bitString;
  try {
    DerDecoder decoder(value);
    bitString = decoder.ReadBitString();
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
  const ByteView bytes = bitString.bytes;
  if (bytes.empty() || bytes.size() > 2) {
    return DecodingError("invalid key usage right");
  }
  // Bits past the unused-bits mark are padding whatever they hold.
  std::uint32_t bits;
  if (bytes.size() == 1) {
    bits = (std::uint32_t{bytes[0]} << 8) & (0xFFFFu << (bitString.unusedBits + 8));
  } else {
    bits = ((std::uint32_t{bytes[0]} << 8) | bytes[1]) & (0xFFFFu << bitString.unusedBits);
  }
  Value rights;
  for (std::int32_t right = 0; right <= kHighestKeyUsageRight; ++right) {
    if ((bits & (0x8000u >> right)) != 0) {
      rights.push_back(right);
    }
  }
  if (rights.empty()) {
    return DecodingError("empty key usage");
  }
  return rights;
}

const ObjectIdentifier& ExtendedKeyUsage::Oid() {
  static const ObjectIdentifier oid{2, 5, 29, 37};
  return oid;
}

Bytes ExtendedKeyUsage::Encode(const Value& rights) {
  DerEncoder encoder;
  encoder.WriteConstructed(Tag::kSequence, [&](DerEncoder& inner) {
    for (std::int32_t right : rights) {
      if (const ObjectIdentifier* oid = ExtendedKeyUsageOid(right)) {
        inner.WriteObjectIdentifier(*oid);
      }
    }
  });
  return std::move(encoder).Take();
}

ksresult::Result<ExtendedKeyUsage::Value> ExtendedKeyUsage::Decode(ByteView value) {
  std::vector<ObjectIdentifier> oids;
  try {
    DerDecoder decoder(value);
    DerDecoder sequence = decoder.Enter(Tag::kSequence);
    while (!sequence.AtEnd()) {
      oids.push_back(sequence.ReadObjectIdentifier());
    }
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
  const auto& known = ExtendedKeyUsageOids();
  Value rights;
  rights.reserve(oids.size());
  for (const ObjectIdentifier& oid : oids) {
    const auto found = std::find(known.begin(), known.end(), oid);
    if (found == known.end()) {
      return DecodingError("right is not supported: " + oid.ToString());
    }
    rights.push_back(static_cast<std::int32_t>(std::distance(known.begin(), found)));
  }
  return rights;
}

const ObjectIdentifier& BasicConstraints::Oid() {
  static const ObjectIdentifier oid{2, 5, 29, 19};
  return oid;
}

Bytes BasicConstraints::Encode(const Value& constraints) {
  DerEncoder encoder;
  encoder.WriteConstructed(Tag::kSequence, [&](DerEncoder& inner) {
    if (constraints.ca) {
      inner.WriteBoolean(true);
    }
    if (constraints.pathLength) {
      inner.WriteUnsigned(*constraints.pathLength);
    }
  });
  return std::move(encoder).Take();
}

ksresult::Result<BasicConstraints::Value> BasicConstraints::Decode(ByteView value) {
  try {
    Value constraints;
    DerDecoder decoder(value);
    DerDecoder sequence = decoder.Enter(Tag::kSequence);
    if (sequence.NextIs(Tag::kBoolean)) {
      constraints.ca = sequence.ReadBoolean();
    }
    if (sequence.NextIs(Tag::kInteger)) {
      constraints.pathLength = sequence.ReadUnsigned32();
    }
    sequence.ExpectEnd();
    return constraints;
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
}

const ObjectIdentifier& SubjectAltName::Oid() {
  static const ObjectIdentifier oid{2, 5, 29, 17};
  return oid;
}

Bytes SubjectAltName::Encode(const Value& dnsNames) {
  DerEncoder encoder;
  encoder.WriteConstructed(Tag::kSequence, [&](DerEncoder& inner) {
    for (const std::string& name : dnsNames) {
      inner.WriteString(Tag::ContextPrimitive(2), name);
    }
  });
  return std::move(encoder).Take();
}

ksresult::Result<SubjectAltName::Value> SubjectAltName::Decode(ByteView value) {
  Value names;
  try {
    DerDecoder decoder(value);
    DerDecoder sequence = decoder.Enter(Tag::kSequence);
    while (!sequence.AtEnd()) {
      if (!sequence.NextIs(Tag::ContextPrimitive(2))) {
        sequence.Skip();
        continue;
      }
      const ByteView name = sequence.ReadElement(Tag::ContextPrimitive(2));
      if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c >= 0x80; })) {
        return DecodingError("dns name encoded as an ia5string");
      }
      names.emplace_back(name.begin(), name.end());
    }
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
  return names;
}

const ObjectIdentifier& SubjectKeyIdentifier::Oid() {
  static const ObjectIdentifier oid{2, 5, 29, 14};
  return oid;
}

Bytes SubjectKeyIdentifier::Encode(const Value& keyIdentifier) {
  DerEncoder encoder;
  encoder.WriteOctetString(keyIdentifier);
  return std::move(encoder).Take();
}

ksresult::Result<SubjectKeyIdentifier::Value> SubjectKeyIdentifier::Decode(ByteView value) {
  try {
    DerDecoder decoder(value);
    const ByteView identifier = decoder.ReadOctetString();
    return Value(identifier.begin(), identifier.end());
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
}

const ObjectIdentifier& AuthorityKeyIdentifier::Oid() {
  static const ObjectIdentifier oid{2, 5, 29, 35};
  return oid;
}

Bytes AuthorityKeyIdentifier::Encode(const Value& keyIdentifier) {
  DerEncoder encoder;
  encoder.WriteConstructed(Tag::kSequence,
                           [&](DerEncoder& inner) { inner.WriteElement(Tag::ContextPrimitive(0), keyIdentifier); });
  return std::move(encoder).Take();
}

ksresult::Result<AuthorityKeyIdentifier::Value> AuthorityKeyIdentifier::Decode(ByteView value) {
  try {
    DerDecoder decoder(value);
    DerDecoder sequence = decoder.Enter(Tag::kSequence);
    const ByteView identifier = sequence.ReadElement(Tag::ContextPrimitive(0));
    sequence.ExpectEnd();
    return Value(identifier.begin(), identifier.end());
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
}

}  // namespace Extension

const std::map<ObjectIdentifier, ExtensionDecoder>& ExtensionDecoders() {
  using Result = Extensions::DecodeResult;
  static const std::map<ObjectIdentifier, ExtensionDecoder> decoders = {
      {Extension::AuthorityKeyIdentifier::Oid(),
       CreateDecoder<Extension::AuthorityKeyIdentifier>(&Result::authorityKeyIdentifier)},
      {Extension::BasicConstraints::Oid(), CreateDecoder<Extension::BasicConstraints>(&Result::basicConstraints)},
      {Extension::ExtendedKeyUsage::Oid(), CreateDecoder<Extension::ExtendedKeyUsage>(&Result::extendedKeyUsage)},
      {Extension::KeyUsage::Oid(), CreateDecoder<Extension::KeyUsage>(&Result::keyUsage)},
      {Extension::SubjectAltName::Oid(), CreateDecoder<Extension::SubjectAltName>(&Result::subjectAltName)},
      {Extension::SubjectKeyIdentifier::Oid(),
       CreateDecoder<Extension::SubjectKeyIdentifier>(&Result::subjectKeyIdentifier)},
  };
  return decoders;
}

namespace Extensions {

void Encode(DerEncoder& encoder, const SubjectData& subject, const IssuerData& issuer,
            const CertificateProperties& properties) {
  encoder.WriteConstructed(Tag::ContextConstructed(3), [&](DerEncoder& explicitTag) {
    explicitTag.WriteConstructed(Tag::kSequence, [&](DerEncoder& list) {
      if (std::any_of(properties.keyUsage.begin(), properties.keyUsage.end(),
                      [](std::int32_t right) { return right >= 0 && right <= kHighestKeyUsageRight; })) {
        // Without a single right we know the BIT STRING would be empty, which
        // no reader (ours included) accepts; such a list means "no usage
        // extension" rather than a certificate that cannot be loaded.
        EncodeExtension(list, Extension::KeyUsage::Oid(), true, Extension::KeyUsage::Encode(properties.keyUsage));
      }
      if (!properties.extendedKeyUsage.empty()) {
        EncodeExtension(list, Extension::ExtendedKeyUsage::Oid(), false,
                        Extension::ExtendedKeyUsage::Encode(properties.extendedKeyUsage));
      }
      EncodeExtension(list, Extension::BasicConstraints::Oid(), true,
                      Extension::BasicConstraints::Encode(properties.basicConstraints));
      if (!subject.subjectKeyIdentifier.empty()) {
        EncodeExtension(list, Extension::SubjectKeyIdentifier::Oid(), false,
                        Extension::SubjectKeyIdentifier::Encode(subject.subjectKeyIdentifier));
      }
      if (!issuer.authorityKeyIdentifier.empty()) {
        EncodeExtension(list, Extension::AuthorityKeyIdentifier::Oid(), false,
                        Extension::AuthorityKeyIdentifier::Encode(issuer.authorityKeyIdentifier));
      }
      if (!subject.subjectAltName.empty()) {
        // RFC 5280: with an empty subject name the alternative names are the
        // only identity, so the extension must be critical.
        EncodeExtension(list, Extension::SubjectAltName::Oid(), IsEmptyName(subject.name),
                        Extension::SubjectAltName::Encode(subject.subjectAltName));
      }
    });
  });
}

ksresult::Result<DecodeResult> Decode(DerDecoder& decoder) {
  try {
    DecodeResult result;
    DerDecoder explicitTag = decoder.Enter(Tag::ContextConstructed(3));
    DerDecoder list = explicitTag.Enter(Tag::kSequence);
    const auto& decoders = ExtensionDecoders();
    while (!list.AtEnd()) {
      auto extension = DecodeExtension(list);
      if (!extension) {
        return ksresult::Error(extension.GetError(), "malformed basic extension");
      }
      const DecodedExtension& current = extension.Value();
      const auto found = decoders.find(current.oid);
      if (found == decoders.end()) {
        if (current.critical) {
          return DecodingError("not supported " + current.oid.ToString());
        }
        continue;
      }
      ksresult::Error error = found->second(result, current.value);
      if (error.Code().failed()) {
        return error;
      }
    }
    explicitTag.ExpectEnd();
    return result;
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
}

}  // namespace Extensions

}  // namespace ASN1

}  // namespace kslowlevelx509
