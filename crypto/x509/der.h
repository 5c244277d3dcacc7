#pragma once

// Reading and writing the DER that our certificates are made of.
//
// Only the single-octet tag form and definite lengths exist here: that is all
// the certificate profile uses, and refusing indefinite lengths keeps a
// certificate from having more than one encoding of the same content.
//
// DerDecoder never reads past its input: every length is checked against the
// bytes that remain before anything is taken or allocated. It reports a
// malformation by throwing DerDecodeError, so a field decoder can read its
// elements one after another and turn the exception into an error value in one
// place, with MakeDecodeError. Nothing of this is allowed to escape a function
// that returns a ksresult value.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kslowlevelx509::ASN1 {

using Bytes = std::vector<unsigned char>;
using ByteView = std::span<const unsigned char>;

namespace Tag {
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kObjectIdentifier = 0x06;
inline constexpr std::uint8_t kPrintableString = 0x13;
inline constexpr std::uint8_t kIA5String = 0x16;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;

// [n] IMPLICIT on a primitive type, e.g. 0x82 for a dNSName.
constexpr std::uint8_t ContextPrimitive(unsigned number) { return static_cast<std::uint8_t>(0x80 | number); }
// [n] EXPLICIT or IMPLICIT on a constructed type, e.g. 0xA3 for the extensions.
constexpr std::uint8_t ContextConstructed(unsigned number) { return static_cast<std::uint8_t>(0xA0 | number); }
}  // namespace Tag

// The text matches what callers and logs have always shown for a DER
// malformation.
class DerDecodeError : public std::runtime_error {
 public:
  DerDecodeError() : std::runtime_error("BER decode error") {}
};

// ASN1DecodingError with "asn1 decode error: " and the exception's text.
ksresult::Error MakeDecodeError(const std::exception& error);

// An OBJECT IDENTIFIER as its arcs. Ordered arc by arc; an identifier comes
// before its own extensions (2.5.29 < 2.5.29.15 < 2.5.30).
class ObjectIdentifier {
 public:
  ObjectIdentifier() = default;
  ObjectIdentifier(std::initializer_list<std::uint32_t> arcs) : m_Arcs(arcs) {}
  explicit ObjectIdentifier(std::vector<std::uint32_t> arcs) : m_Arcs(std::move(arcs)) {}

  const std::vector<std::uint32_t>& Arcs() const { return m_Arcs; }
  // Dotted decimal, "2.5.29.15".
  std::string ToString() const;

  // The content octets. The identifier must have at least two arcs, a first
  // arc of 0 to 2 and, below 2, a second arc below 40; our identifiers are
  // constants that all do.
  Bytes EncodeContent() const;
  // Throws DerDecodeError for empty content, a sub-identifier that is padded
  // with 0x80, runs off the end or does not fit 32 bits.
  static ObjectIdentifier DecodeContent(ByteView content);

  friend auto operator<=>(const ObjectIdentifier&, const ObjectIdentifier&) = default;
  friend bool operator==(const ObjectIdentifier&, const ObjectIdentifier&) = default;

 private:
  std::vector<std::uint32_t> m_Arcs;
};

struct ElementHeader {
  std::uint8_t tag = 0;
  // Tag and length octets.
  std::size_t headerLength = 0;
  std::size_t contentLength = 0;

  std::size_t TotalLength() const { return headerLength + contentLength; }
};

// Parses the tag and length octets at the start of `input` without checking
// the content length against the input. Throws DerDecodeError for a missing
// or multi-octet tag, an indefinite length, more length octets than a size_t
// holds, or fewer bytes than the header needs.
ElementHeader ParseElementHeader(ByteView input);

// Reads elements one after another from a borrowed byte range; the bytes must
// outlive the decoder and every view it returns. A failed read leaves the
// position unspecified: give up on the decoder after a DerDecodeError.
class DerDecoder {
 public:
  DerDecoder() = default;
  explicit DerDecoder(ByteView input) : m_Input(input) {}

  bool AtEnd() const { return m_Offset == m_Input.size(); }
  std::size_t Remaining() const { return m_Input.size() - m_Offset; }
  ByteView Rest() const { return m_Input.subspan(m_Offset); }

  // Tag octet of the next element; throws at the end of the input.
  std::uint8_t PeekTag() const;
  // True when another element follows and carries `tag`.
  bool NextIs(std::uint8_t tag) const { return !AtEnd() && m_Input[m_Offset] == tag; }
  // Header of the next element, whose content must lie within the input.
  ElementHeader PeekHeader() const;

  // The next element whole, header included, whatever its tag.
  ByteView ReadRawElement();
  // Content of the next element, which must carry `tag`.
  ByteView ReadElement(std::uint8_t tag);
  // Passes over the next element, whatever its tag.
  void Skip();
  // A decoder over the content of the next element, which must carry `tag`.
  DerDecoder Enter(std::uint8_t tag);
  // Throws unless everything was read.
  void ExpectEnd() const;

  // One content octet; any non-zero value counts as true.
  bool ReadBoolean();
  // A non-negative INTEGER that fits 32 bits.
  std::uint32_t ReadUnsigned32(std::uint8_t tag = Tag::kInteger);
  // INTEGER content octets, at least one, as they are.
  ByteView ReadIntegerContent(std::uint8_t tag = Tag::kInteger);
  ByteView ReadOctetString() { return ReadElement(Tag::kOctetString); }
  ObjectIdentifier ReadObjectIdentifier();

  struct BitString {
    // 0 to 7, and 0 when there are no bits.
    std::uint8_t unusedBits = 0;
    ByteView bytes;
  };
  BitString ReadBitString();

 private:
  ByteView m_Input;
  std::size_t m_Offset = 0;
};

// Appends DER elements to a growing byte vector. Constructed elements are
// written from a nested encoder, so the length is known before the header is.
class DerEncoder {
 public:
  const Bytes& Output() const& { return m_Output; }
  Bytes Take() && { return std::move(m_Output); }

  // Bytes that already are complete DER (a stored Name, a BIT STRING that a
  // key encoded itself).
  void WriteRaw(ByteView bytes);
  void WriteElement(std::uint8_t tag, ByteView content);
  template <typename F>
  void WriteConstructed(std::uint8_t tag, F&& writeContent) {
    DerEncoder inner;
    std::forward<F>(writeContent)(inner);
    WriteElement(tag, inner.m_Output);
  }

  // DER BOOLEAN: TRUE is 01 01 FF.
  void WriteBoolean(bool value);
  // The fewest octets, with a leading 0x00 when the top bit would be set:
  // 0 is 02 01 00, 128 is 02 02 00 80.
  void WriteUnsigned(std::uint64_t value, std::uint8_t tag = Tag::kInteger);
  // An unsigned big-endian number of any size, same rules as WriteUnsigned.
  void WriteUnsignedBigEndian(ByteView number, std::uint8_t tag = Tag::kInteger);
  void WriteOctetString(ByteView bytes) { WriteElement(Tag::kOctetString, bytes); }
  void WriteBitString(ByteView bytes, std::uint8_t unusedBits = 0);
  void WriteObjectIdentifier(const ObjectIdentifier& oid);
  void WriteString(std::uint8_t tag, std::string_view text);

  // Definite length octets: short form below 128, long form above.
  static void AppendLength(Bytes& out, std::size_t length);

 private:
  Bytes m_Output;
};

}  // namespace kslowlevelx509::ASN1
