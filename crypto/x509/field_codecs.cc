#include "crypto/x509/field_codecs.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "crypto/lowlevel/signing_key.h"
#include "crypto/x509/x509_error.h"

namespace kslowlevelx509 {

namespace {

using ASN1::ByteView;
using ASN1::DerDecodeError;
using ASN1::DerDecoder;
using ASN1::DerEncoder;
namespace Tag = ASN1::Tag;

const ASN1::ObjectIdentifier& CommonNameOid() {
  static const ASN1::ObjectIdentifier oid{2, 5, 4, 3};
  return oid;
}

ksresult::Error EncodingError(std::string message) {
  return X509Error(ErrorCode::CertificateEncodingError, std::move(message));
}

const boost::posix_time::ptime& UtcTimeStart() {
  static const boost::posix_time::ptime time(boost::gregorian::date(1950, 1, 1));
  return time;
}

const boost::posix_time::ptime& GeneralizedTimeStart() {
  static const boost::posix_time::ptime time(boost::gregorian::date(2050, 1, 1));
  return time;
}

bool ParseDigits(const std::string& text, std::size_t offset, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = offset; i < offset + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// YYYYMMDDHHMMSSZ and nothing else: no fractions, no offsets, no leap second.
boost::posix_time::ptime ParseGeneralizedTime(const std::string& text) {
  const boost::posix_time::ptime invalid(boost::posix_time::not_a_date_time);
  if (text.size() != 15 || text[14] != 'Z') {
    return invalid;
  }
  int year, month, day, hour, minute, second;
  if (!ParseDigits(text, 0, 4, year) || !ParseDigits(text, 4, 2, month) || !ParseDigits(text, 6, 2, day) ||
      !ParseDigits(text, 8, 2, hour) || !ParseDigits(text, 10, 2, minute) ||
      !ParseDigits(text, 12, 2, second)) {
    return invalid;
  }
  // The calendar type covers 1400 to 9999; checking first keeps its
  // exceptions out of the way.
  if (year < 1400 || year > 9999 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) {
    return invalid;
  }
  if (day < 1 || day > boost::gregorian::gregorian_calendar::end_of_month_day(
                           static_cast<unsigned short>(year), static_cast<unsigned short>(month))) {
    return invalid;
  }
  return boost::posix_time::ptime(
      boost::gregorian::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                             static_cast<unsigned short>(day)),
      boost::posix_time::hours(hour) + boost::posix_time::minutes(minute) + boost::posix_time::seconds(second));
}

std::string AsText(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::vector<unsigned char> CreateCommonName(const std::string& commonName) {
  DerEncoder encoder;
  encoder.WriteConstructed(Tag::kSequence, [&](DerEncoder& rdnSequence) {
    rdnSequence.WriteConstructed(Tag::kSet, [&](DerEncoder& rdn) {
      rdn.WriteConstructed(Tag::kSequence, [&](DerEncoder& attribute) {
        attribute.WriteObjectIdentifier(CommonNameOid());
        attribute.WriteString(Tag::kPrintableString, commonName);
      });
    });
  });
  return std::move(encoder).Take();
}

namespace ASN1 {

const ObjectIdentifier& Ed25519AlgorithmOid() {
  static const ObjectIdentifier oid{1, 3, 101, 112};
  return oid;
}

ksresult::Error EncodeVersion(DerEncoder& encoder, std::int32_t version) {
  if (version < 3) {
    return EncodingError("unsupported version");
  }
  encoder.WriteConstructed(Tag::ContextConstructed(0), [&](DerEncoder& inner) {
    inner.WriteUnsigned(static_cast<std::uint64_t>(version) - 1);
  });
  return {};
}

ksresult::Result<std::int32_t> DecodeVersion(DerDecoder& decoder) {
  try {
    if (decoder.NextIs(Tag::kInteger)) {
      return std::int32_t{1};
    }
    DerDecoder explicitVersion = decoder.Enter(Tag::ContextConstructed(0));
    const std::uint32_t value = explicitVersion.ReadUnsigned32();
    explicitVersion.ExpectEnd();
    // The version is kept as a signed number counted from 1; a value that
    // cannot be one is no version we could ever accept.
    if (value >= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      throw DerDecodeError();
    }
    return static_cast<std::int32_t>(value + 1);
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
}

void EncodeSerialNumber(DerEncoder& encoder, const SerialNumber& serial) {
  encoder.WriteUnsignedBigEndian(serial);
}

ksresult::Result<SerialNumber> DecodeSerialNumber(DerDecoder& decoder) {
  ByteView content;
  try {
    content = decoder.ReadElement(Tag::kInteger);
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
  SerialNumber serial{};
  if (content.empty() || content.size() > serial.size() + 1) {
    return DecodingError("invalid size");
  }
  if ((content[0] & 0x80) != 0) {
    return DecodingError("negative integer");
  }
  if (content.size() >= 2 && content[0] == 0x00 && (content[1] & 0x80) == 0) {
    return DecodingError("invalid integer encoding");
  }
  if (content[0] == 0x00) {
    content = content.subspan(1);
  }
  if (content.size() > serial.size()) {
    return DecodingError("invalid size");
  }
  std::copy(content.begin(), content.end(), serial.end() - static_cast<std::ptrdiff_t>(content.size()));
  return serial;
}

void EncodeAlgorithmIdentifier(DerEncoder& encoder, SignatureAlgorithm algorithm) {
  encoder.WriteConstructed(Tag::kSequence, [&](DerEncoder& inner) {
    // Ed25519 is the only algorithm there is; anything else leaves an empty
    // SEQUENCE that no decoder accepts rather than a false identifier.
    if (algorithm == SignatureAlgorithm::Ed25519) {
      inner.WriteObjectIdentifier(Ed25519AlgorithmOid());
    }
  });
}

ksresult::Result<SignatureAlgorithm> DecodeAlgorithmIdentifier(DerDecoder& decoder) {
  ObjectIdentifier oid;
  try {
    DerDecoder sequence = decoder.Enter(Tag::kSequence);
    oid = sequence.ReadObjectIdentifier();
    sequence.ExpectEnd();
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
  if (oid != Ed25519AlgorithmOid()) {
    return DecodingError("signature algorithm not supported: " + oid.ToString());
  }
  return SignatureAlgorithm::Ed25519;
}

void EncodeName(DerEncoder& encoder, const std::vector<unsigned char>& name) { encoder.WriteRaw(name); }

ksresult::Result<std::vector<unsigned char>> DecodeName(DerDecoder& decoder) {
  auto length = PeekElementLength(decoder, Tag::kSequence);
  if (!length) {
    return ksresult::Error(length.GetError(), "distinguished name length");
  }
  try {
    const ByteView element = decoder.ReadRawElement();
    return std::vector<unsigned char>(element.begin(), element.end());
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
}

bool EncodeTime(DerEncoder& encoder, const boost::posix_time::ptime& time) {
  if (time.is_special() || time < UtcTimeStart()) {
    return false;
  }
  const boost::gregorian::date date = time.date();
  const boost::posix_time::time_duration clock = time.time_of_day();
  char text[32];
  std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(clock.hours()),
                static_cast<int>(clock.minutes()), static_cast<int>(clock.seconds()));
  if (time < GeneralizedTimeStart()) {
    encoder.WriteString(Tag::kUtcTime, text + 2);
  } else {
    encoder.WriteString(Tag::kGeneralizedTime, text);
  }
  return true;
}

boost::posix_time::ptime DecodeTime(DerDecoder& decoder) {
  const boost::posix_time::ptime invalid(boost::posix_time::not_a_date_time);
  if (!decoder.NextIs(Tag::kUtcTime) && !decoder.NextIs(Tag::kGeneralizedTime)) {
    return invalid;
  }
  const bool utc = decoder.NextIs(Tag::kUtcTime);
  std::string text;
  try {
    text = AsText(decoder.ReadElement(utc ? Tag::kUtcTime : Tag::kGeneralizedTime));
  } catch (const DerDecodeError&) {
    return invalid;
  }
  if (utc) {
    if (text.empty()) {
      return invalid;
    }
    // Two-digit years: 50 to 99 are 1950 to 1999, 00 to 49 are 2000 to 2049.
    text.insert(0, text[0] > '4' ? "19" : "20");
  }
  return ParseGeneralizedTime(text);
}

ksresult::Error EncodeValidity(DerEncoder& encoder, const Validity& validity) {
  if (validity.notBefore.is_not_a_date_time() || validity.notAfter.is_not_a_date_time()) {
    return EncodingError("invalid time format");
  }
  if (validity.notAfter < validity.notBefore) {
    return EncodingError("invalid validity format");
  }
  DerEncoder inner;
  if (!EncodeTime(inner, validity.notBefore) || !EncodeTime(inner, validity.notAfter)) {
    return EncodingError("invalid validity format");
  }
  encoder.WriteElement(Tag::kSequence, inner.Output());
  return {};
}

ksresult::Result<Validity> DecodeValidity(DerDecoder& decoder) {
  Validity validity;
  try {
    DerDecoder sequence = decoder.Enter(Tag::kSequence);
    validity.notBefore = DecodeTime(sequence);
    validity.notAfter = DecodeTime(sequence);
    sequence.ExpectEnd();
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
  if (validity.notBefore.is_not_a_date_time() || validity.notAfter.is_not_a_date_time()) {
    return DecodingError("invalid time format");
  }
  return validity;
}

void EncodeSubjectPublicKeyInfo(DerEncoder& encoder, const kslowlevelcrypto::ISigningPublicKey& key) {
  encoder.WriteConstructed(Tag::kSequence, [&](DerEncoder& inner) {
    EncodeAlgorithmIdentifier(inner, static_cast<SignatureAlgorithm>(key.GetAlgorithm()));
    inner.WriteRaw(key.EncodePublicKey());
  });
}

ksresult::Result<std::unique_ptr<kslowlevelcrypto::ISigningPublicKey>> DecodeSubjectPublicKeyInfo(
    DerDecoder& decoder) {
  std::vector<unsigned char> rawKey;
  try {
    DerDecoder sequence = decoder.Enter(Tag::kSequence);
    auto algorithm = DecodeAlgorithmIdentifier(sequence);
    if (!algorithm) {
      return ksresult::Error(algorithm.GetError(), "SubjectPublicKeyInfo");
    }
    const DerDecoder::BitString bits = sequence.ReadBitString();
    sequence.ExpectEnd();
    rawKey.assign(bits.bytes.begin(), bits.bytes.end());
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
  return kslowlevelcrypto::ImportEd25519SigningPublicKey(rawKey);
}

ksresult::Result<std::size_t> PeekElementLength(const DerDecoder& decoder, std::uint8_t expectedTag) {
  const ByteView rest = decoder.Rest();
  if (rest.size() < 2) {
    return MakeDecodeError(DerDecodeError());
  }
  if (rest[0] != expectedTag) {
    return DecodingError("wrong asn1 tag");
  }
  if (rest[1] == 0x80) {
    return DecodingError("length is indefinite");
  }
  if (rest[1] == 0xFF) {
    return DecodingError("length is invalid");
  }
  ElementHeader header;
  try {
    header = ParseElementHeader(rest);
  } catch (const DerDecodeError& error) {
    return MakeDecodeError(error);
  }
  if (header.contentLength > std::numeric_limits<std::size_t>::max() - header.headerLength) {
    return DecodingError("length overflow");
  }
  // Callers copy this many bytes, so an element that runs past the input is
  // as malformed as one that is cut short.
  if (header.TotalLength() > rest.size()) {
    return MakeDecodeError(DerDecodeError());
  }
  return header.TotalLength();
}

}  // namespace ASN1

}  // namespace kslowlevelx509
