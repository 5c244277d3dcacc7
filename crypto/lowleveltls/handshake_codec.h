#pragma once

// What every handshake message shares on the wire: the frame of one message
// (type byte and 24-bit length), extension blocks with their duplicate,
// lookup and allowed-set checks, and the byte form of the key schedule's
// HKDF label.
//
// Decoding failures are DecodeError with the bare field name as text; the
// message decoders above put their own context in front. Encoding never
// truncates: a body or block too long for its length field is an error
// result (InternalError "length overflow").

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "crypto/lowleveltls/byte_codec.h"
#include "crypto/lowleveltls/wire_codes.h"

namespace kslowleveltls::LowLevel {

using Utils::Bytes;
using Utils::ByteView;

// The frame of one handshake message.
struct Handshake {
  HandshakeType msg_type{};
  Bytes body;

  // The type, the 3-byte body length, the body. Fails for a body of more
  // than 16,777,215 bytes.
  static ksresult::Result<Bytes> Serialize(HandshakeType type, ByteView body);
  // Exactly one message: DecodeError "type" for empty input, "data" when the
  // length or the body is incomplete, "remaining data" when bytes follow the
  // body. No context is added.
  static ksresult::Result<Handshake> Deserialize(ByteView bytes);
};

struct Extension {
  ExtensionType extension_type{};
  // At most 65,535 bytes.
  Bytes extension_data;

  friend bool operator==(const Extension&, const Extension&) = default;
};

using Extensions = std::vector<Extension>;

// An extension block: a 2-byte length, then type, 2-byte data length and data
// for each extension, in wire order. Nothing (and nothing consumed) when any
// part is malformed; an empty block gives no extensions.
std::optional<Extensions> ReadExtensions(Utils::ByteReader& reader);
void WriteExtensions(Utils::ByteWriter& writer, const Extensions& extensions);

// An index from extension type to the extension's data. It refers to the data
// of the Extensions it was made from, which must outlive it.
class ExtensionMap {
 public:
  // nullptr when the type is absent.
  const ByteView* Find(ExtensionType type) const;
  // The types in wire order.
  const std::vector<ExtensionType>& Types() const { return m_Types; }

 private:
  friend ksresult::Result<ExtensionMap> MakeExtensionMap(const Extensions& extensions);
// The index would point into a temporary.
ksresult::Result<ExtensionMap> MakeExtensionMap(Extensions&& extensions) = delete;

  std::unordered_map<std::uint16_t, ByteView> m_Data;
  std::vector<ExtensionType> m_Types;
};

// DecodeError "duplicate extension: <type>" for the first type seen twice.
ksresult::Result<ExtensionMap> MakeExtensionMap(const Extensions& extensions);

// MissingExtension "not found: <type>" when absent.
ksresult::Result<ByteView> FindExtension(const ExtensionMap& extensions, ExtensionType type);

// UnsupportedExtension "not whitelisted: <type>" naming the first foreign
// type in wire order.
ksresult::OptionalError CheckAllowedExtensions(const ExtensionMap& extensions,
                                               std::initializer_list<ExtensionType> allowed);

namespace detail {
template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<ksresult::Result<T>> {
  using type = T;
};
template <typename Decoder>
using DecodedValue = typename ResultValue<std::invoke_result_t<Decoder&, ByteView>>::type;
}  // namespace detail

// The context text of an extension in error texts: its name from the table
// of known types, or its number for a foreign one.
std::string ExtensionContext(ExtensionType type);

// An extension that may be absent: nothing when the lookup finds none, the
// decoded value when present; a decoder failure comes back with the
// extension's context in front ("key share: group"). `decoder` takes the
// extension's data (ByteView) and returns a ksresult::Result.
template <typename Decoder>
auto DecodeOptionalExtension(const ExtensionMap& extensions, ExtensionType type, Decoder&& decoder)
    -> ksresult::Result<std::optional<detail::DecodedValue<Decoder>>> {
  using Value = detail::DecodedValue<Decoder>;
  const ByteView* data = extensions.Find(type);
  if (data == nullptr) {
    return std::optional<Value>();
  }
  auto decoded = decoder(*data);
  if (decoded.HasError()) {
    return ksresult::Error::WithContext(decoded.GetError(), ExtensionContext(type));
  }
  return std::optional<Value>(std::move(decoded).Value());
}

// An extension the message cannot do without: absent gives MissingExtension
// "<context>: not found: <type>" ("supported versions: not found: 43"); a
// decoder failure comes back with the context in front.
template <typename Decoder>
auto DecodeMandatoryExtension(const ExtensionMap& extensions, ExtensionType type, Decoder&& decoder)
    -> std::invoke_result_t<Decoder&, ByteView> {
  auto data = FindExtension(extensions, type);
  if (data.HasError()) {
    return ksresult::Error::WithContext(data.GetError(), ExtensionContext(type));
  }
  auto decoded = decoder(data.Value());
  if (decoded.HasError()) {
    return ksresult::Error::WithContext(decoded.GetError(), ExtensionContext(type));
  }
  return decoded;
}

// True when a body of type 2 is a hello retry request rather than a server
// hello: at least 34 bytes, with HelloRetryRequestRandom after the 2-byte
// legacy version.
bool IsHelloRetryRequest(ByteView serverHelloBody);

// The label structure of HKDF-Expand-Label (RFC 8446 section 7.1).
struct HkdfLabel {
  // The requested output length.
  std::uint16_t length = 0;
  // Written with "tls13 " in front.
  std::string label;
  Bytes context;

  // The 2-byte length, the 1-byte-length-prefixed "tls13 " + label, the
  // 1-byte-length-prefixed context. Fails when the prefixed label or the
  // context is longer than 255 bytes.
  ksresult::Result<Bytes> Serialize() const;
};

}  // namespace kslowleveltls::LowLevel
