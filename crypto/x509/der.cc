#include "crypto/x509/der.h"

#include <limits>

#include "crypto/x509/x509_error.h"

namespace kslowlevelx509::ASN1 {

namespace {

[[noreturn]] void Fail() { throw DerDecodeError(); }

// Low-tag-number form only; 0x1F in the low bits announces further tag octets.
bool IsMultiOctetTag(std::uint8_t tag) { return (tag & 0x1F) == 0x1F; }

}  // namespace

ksresult::Error MakeDecodeError(const std::exception& error) {
  return X509Error(ErrorCode::ASN1DecodingError, std::string("asn1 decode error: ") + error.what());
}

std::string ObjectIdentifier::ToString() const {
  std::string text;
  for (std::size_t i = 0; i < m_Arcs.size(); ++i) {
    if (i != 0) {
      text += '.';
    }
    text += std::to_string(m_Arcs[i]);
  }
  return text;
}

Bytes ObjectIdentifier::EncodeContent() const {
  Bytes out;
  auto appendBase128 = [&out](std::uint64_t value) {
    unsigned char groups[10];
    std::size_t count = 0;
    do {
      groups[count++] = static_cast<unsigned char>(value & 0x7F);
      value >>= 7;
    } while (value != 0);
    while (count > 1) {
      out.push_back(static_cast<unsigned char>(groups[--count] | 0x80));
    }
    out.push_back(groups[0]);
  };
  if (m_Arcs.size() < 2) {
    // Not an identifier that DER can carry; a single arc still gets a
    // well-formed sub-identifier so the output stays parseable.
    appendBase128(m_Arcs.empty() ? 0 : std::uint64_t{m_Arcs[0]} * 40);
    return out;
  }
  appendBase128(std::uint64_t{m_Arcs[0]} * 40 + m_Arcs[1]);
  for (std::size_t i = 2; i < m_Arcs.size(); ++i) {
    appendBase128(m_Arcs[i]);
  }
  return out;
}

ObjectIdentifier ObjectIdentifier::DecodeContent(ByteView content) {
  if (content.empty()) {
    Fail();
  }
  std::vector<std::uint32_t> arcs;
  std::size_t i = 0;
  bool first = true;
  while (i < content.size()) {
    // A sub-identifier may not start with 0x80: that would give one number
    // several encodings.
    if (content[i] == 0x80) {
      Fail();
    }
    std::uint64_t value = 0;
    // The first sub-identifier holds two arcs (40·first + second), so it may
    // need more room than the 32 bits of a single arc.
    const std::uint64_t limit = first ? std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 80
                                      : std::numeric_limits<std::uint32_t>::max();
    while (true) {
      if (i >= content.size()) {
        Fail();
      }
      const unsigned char octet = content[i++];
      value = (value << 7) | (octet & 0x7F);
      if (value > limit) {
        Fail();
      }
      if ((octet & 0x80) == 0) {
        break;
      }
    }
    if (first) {
      if (value < 80) {
        arcs.push_back(static_cast<std::uint32_t>(value / 40));
        arcs.push_back(static_cast<std::uint32_t>(value % 40));
      } else {
        arcs.push_back(2);
        arcs.push_back(static_cast<std::uint32_t>(value - 80));
      }
      first = false;
    } else {
      arcs.push_back(static_cast<std::uint32_t>(value));
    }
  }
  return ObjectIdentifier(std::move(arcs));
}

ElementHeader ParseElementHeader(ByteView input) {
  if (input.size() < 2) {
    Fail();
  }
  ElementHeader header;
  header.tag = input[0];
  if (IsMultiOctetTag(header.tag)) {
    Fail();
  }
  const unsigned char first = input[1];
  if ((first & 0x80) == 0) {
    header.headerLength = 2;
    header.contentLength = first;
    return header;
  }
  const std::size_t lengthOctets = first & 0x7F;
  // 0x80 is the indefinite form, which DER forbids; 0xFF is reserved.
  if (lengthOctets == 0 || lengthOctets > sizeof(std::size_t)) {
    Fail();
  }
  if (input.size() - 2 < lengthOctets) {
    Fail();
  }
  std::size_t length = 0;
  for (std::size_t i = 0; i < lengthOctets; ++i) {
    length = (length << 8) | input[2 + i];
  }
  header.headerLength = 2 + lengthOctets;
  header.contentLength = length;
  return header;
}

std::uint8_t DerDecoder::PeekTag() const {
  if (AtEnd()) {
    Fail();
  }
  return m_Input[m_Offset];
}

ElementHeader DerDecoder::PeekHeader() const {
  const ElementHeader header = ParseElementHeader(Rest());
  // Compared as a difference so a huge announced length cannot wrap around.
  if (header.contentLength > Remaining() - header.headerLength) {
    Fail();
  }
  return header;
}

ByteView DerDecoder::ReadRawElement() {
  const ElementHeader header = PeekHeader();
  ByteView element = m_Input.subspan(m_Offset, header.TotalLength());
  m_Offset += header.TotalLength();
  return element;
}

ByteView DerDecoder::ReadElement(std::uint8_t tag) {
  const ElementHeader header = PeekHeader();
  if (header.tag != tag) {
    Fail();
  }
  ByteView content = m_Input.subspan(m_Offset + header.headerLength, header.contentLength);
  m_Offset += header.TotalLength();
  return content;
}

void DerDecoder::Skip() { ReadRawElement(); }

DerDecoder DerDecoder::Enter(std::uint8_t tag) { return DerDecoder(ReadElement(tag)); }

void DerDecoder::ExpectEnd() const {
  if (!AtEnd()) {
    Fail();
  }
}

bool DerDecoder::ReadBoolean() {
  const ByteView content = ReadElement(Tag::kBoolean);
  if (content.size() != 1) {
    Fail();
  }
  return content[0] != 0;
}

ByteView DerDecoder::ReadIntegerContent(std::uint8_t tag) {
  const ByteView content = ReadElement(tag);
  if (content.empty()) {
    Fail();
  }
  return content;
}

std::uint32_t DerDecoder::ReadUnsigned32(std::uint8_t tag) {
  ByteView content = ReadIntegerContent(tag);
  // A negative INTEGER is not a large unsigned one.
  if ((content[0] & 0x80) != 0) {
    Fail();
  }
  while (content.size() > 1 && content[0] == 0) {
    content = content.subspan(1);
  }
  if (content.size() > 4) {
    Fail();
  }
  std::uint32_t value = 0;
  for (unsigned char octet : content) {
    value = (value << 8) | octet;
  }
  return value;
}

ObjectIdentifier DerDecoder::ReadObjectIdentifier() {
  return ObjectIdentifier::DecodeContent(ReadElement(Tag::kObjectIdentifier));
}

DerDecoder::BitString DerDecoder::ReadBitString() {
  const ByteView content = ReadElement(Tag::kBitString);
  if (content.empty()) {
    Fail();
  }
  BitString bits;
  bits.unusedBits = content[0];
  bits.bytes = content.subspan(1);
  if (bits.unusedBits > 7 || (bits.bytes.empty() && bits.unusedBits != 0)) {
    Fail();
  }
  return bits;
}

void DerEncoder::AppendLength(Bytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
    return;
  }
  unsigned char octets[sizeof(std::size_t)];
  std::size_t count = 0;
  while (length != 0) {
    octets[count++] = static_cast<unsigned char>(length & 0xFF);
    length >>= 8;
  }
  out.push_back(static_cast<unsigned char>(0x80 | count));
  while (count > 0) {
    out.push_back(octets[--count]);
  }
}

void DerEncoder::WriteRaw(ByteView bytes) { m_Output.insert(m_Output.end(), bytes.begin(), bytes.end()); }

void DerEncoder::WriteElement(std::uint8_t tag, ByteView content) {
  m_Output.push_back(tag);
  AppendLength(m_Output, content.size());
  WriteRaw(content);
}

void DerEncoder::WriteBoolean(bool value) {
  const unsigned char content = value ? 0xFF : 0x00;
  WriteElement(Tag::kBoolean, ByteView(&content, 1));
}

void DerEncoder::WriteUnsigned(std::uint64_t value, std::uint8_t tag) {
  unsigned char bigEndian[8];
  for (int i = 7; i >= 0; --i) {
    bigEndian[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
  WriteUnsignedBigEndian(ByteView(bigEndian, sizeof(bigEndian)), tag);
}

void DerEncoder::WriteUnsignedBigEndian(ByteView number, std::uint8_t tag) {
  while (!number.empty() && number[0] == 0) {
    number = number.subspan(1);
  }
  Bytes content;
  content.reserve(number.size() + 1);
  if (number.empty() || (number[0] & 0x80) != 0) {
    content.push_back(0x00);
  }
  content.insert(content.end(), number.begin(), number.end());
  WriteElement(tag, content);
}

void DerEncoder::WriteBitString(ByteView bytes, std::uint8_t unusedBits) {
  m_Output.push_back(Tag::kBitString);
  AppendLength(m_Output, bytes.size() + 1);
  m_Output.push_back(unusedBits);
  WriteRaw(bytes);
}

void DerEncoder::WriteObjectIdentifier(const ObjectIdentifier& oid) {
  WriteElement(Tag::kObjectIdentifier, oid.EncodeContent());
}

void DerEncoder::WriteString(std::uint8_t tag, std::string_view text) {
  WriteElement(tag, ByteView(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace kslowlevelx509::ASN1
