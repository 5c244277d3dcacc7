#pragma once

// The three hello messages: client hello, server hello and hello retry
// request (which travels as a server hello with a reserved random), at both
// layers. The wire structures of namespace LowLevel hold the byte layouts of
// RFC 8446 section 4.1 and the bodies of the extensions these messages carry
// (section 4.2); the typed messages of namespace Messages are what the key
// exchange builds and reads: they fix the order in which extensions are
// written, which ones are mandatory, tolerated or refused, and the version
// checks.
//
// Decoding never throws and never returns a partly filled value: a field
// that cannot be read is DecodeError with the bare field name ("random",
// "cipher suites"), an extension's failure carries the extension's name in
// front ("key share: group"). Encoding never truncates: a value too long for
// its length field (a session id over 255 bytes, a cookie echoed from a
// retry request that no longer fits the client hello's extension block) is
// InternalError "length overflow".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/lowleveltls/handshake_codec.h"
#include "crypto/lowleveltls/wire_codes.h"

namespace kslowleveltls::LowLevel {

using Random = std::array<unsigned char, 32>;

// One offered or selected key: the group and the public value.
struct KeyShareEntry {
  Crypto::NamedGroup group{};
  Bytes key_exchange;

  friend bool operator==(const KeyShareEntry&, const KeyShareEntry&) = default;
};

// supported_versions (43) in a client hello: a 1-byte byte count, then the
// 2-byte versions. An empty list decodes.
struct SupportedVersionsClientHello {
  std::vector<ProtocolVersion> versions;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<SupportedVersionsClientHello> Deserialize(ByteView bytes);
};

// supported_versions (43) in a server hello or retry request: one version.
struct SupportedVersionsServerHello {
  ProtocolVersion selected_version{};

  Bytes Serialize() const;
  static ksresult::Result<SupportedVersionsServerHello> Deserialize(ByteView bytes);
};

// key_share (51) in a client hello. An empty list and empty keys decode.
struct KeyShareClientHello {
  std::vector<KeyShareEntry> client_shares;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<KeyShareClientHello> Deserialize(ByteView bytes);
};

// key_share (51) in a server hello.
struct KeyShareServerHello {
  KeyShareEntry server_share;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<KeyShareServerHello> Deserialize(ByteView bytes);
};

// key_share (51) in a hello retry request: the group the client must use.
struct KeyShareHelloRetryRequest {
  Crypto::NamedGroup selected_group{};

  Bytes Serialize() const;
  static ksresult::Result<KeyShareHelloRetryRequest> Deserialize(ByteView bytes);
};

// supported_groups (10).
struct NamedGroupList {
  std::vector<Crypto::NamedGroup> named_group_list;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<NamedGroupList> Deserialize(ByteView bytes);
};

// signature_algorithms (13) and signature_algorithms_cert (50).
struct SignatureSchemeList {
  std::vector<Crypto::SignatureScheme> supported_signature_algorithms;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<SignatureSchemeList> Deserialize(ByteView bytes);
};

// server_name (0). The list is reduced to one text on receipt: the last
// host name (type 0); names of other types are skipped. An empty text is
// written as an empty list.
struct ServerNameList {
  std::string host_name;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<ServerNameList> Deserialize(ByteView bytes);
};

// application_layer_protocol_negotiation (16). Empty names are accepted.
struct ProtocolNameList {
  std::vector<std::string> protocol_names;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<ProtocolNameList> Deserialize(ByteView bytes);
};

// cookie (44): at least one byte on receipt.
struct Cookie {
  Bytes cookie;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<Cookie> Deserialize(ByteView bytes);
};

// The client hello body. The compression methods are checked on receipt
// (exactly the one byte 0) and always written as 01 00; they are not kept.
struct ClientHello {
  ProtocolVersion legacy_version = ProtocolVersion::TLS12;
  Random random{};
  // At most 32 bytes on receipt.
  Bytes legacy_session_id;
  std::vector<Crypto::CipherSuite> cipher_suites;
  Extensions extensions;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<ClientHello> Deserialize(ByteView bytes);
};

// The server hello body, also that of a hello retry request. The compression
// method is written 0 and must be 0 on receipt; it is not kept.
struct ServerHello {
  ProtocolVersion legacy_version = ProtocolVersion::TLS12;
  Random random{};
  // At most 32 bytes on receipt.
  Bytes legacy_session_id_echo;
  Crypto::CipherSuite cipher_suite{};
  Extensions extensions;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<ServerHello> Deserialize(ByteView bytes);
};

}  // namespace kslowleveltls::LowLevel

namespace kslowleveltls::Messages {

using LowLevel::Bytes;
using LowLevel::ByteView;

// Always offers exactly TLS 1.3; on receipt the offered versions only have
// to include it. Extensions are written in the order 43, 13, (50), 10, 51,
// 0, 16, (44); on receipt foreign extensions are ignored, but a duplicate of
// any type is refused.
struct ClientHello {
  LowLevel::Random random{};
  Bytes legacy_session_id;
  std::vector<Crypto::CipherSuite> cipher_suites;
  std::vector<Crypto::SignatureScheme> signature_algorithms;
  // Empty: the extension is absent.
  std::vector<Crypto::SignatureScheme> signature_algorithms_cert;
  std::vector<Crypto::NamedGroup> supported_groups;
  std::vector<LowLevel::KeyShareEntry> key_shares;
  // Empty: an empty server name list is sent.
  std::string server_name;
  std::vector<std::string> application_protocols;
  // Empty: the extension is absent.
  Bytes cookie;

  // The body of the message.
  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<ClientHello> Deserialize(ByteView body);

  friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

// Selects TLS 1.3 and carries the server's key share. On receipt only
// supported_versions, key_share and (ignored) supported_groups are allowed.
struct ServerHello {
  LowLevel::Random random{};
  Bytes legacy_session_id_echo;
  Crypto::CipherSuite cipher_suite{};
  LowLevel::KeyShareEntry key_share;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<ServerHello> Deserialize(ByteView body);

  friend bool operator==(const ServerHello&, const ServerHello&) = default;
};

// Its random is always HelloRetryRequestRandom. On receipt only
// supported_versions, key_share and cookie are allowed.
struct HelloRetryRequest {
  Bytes legacy_session_id_echo;
  Crypto::CipherSuite cipher_suite{};
  // Set only when the key_share extension is present.
  std::optional<Crypto::NamedGroup> selected_group;
  // Empty: no cookie.
  Bytes cookie;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<HelloRetryRequest> Deserialize(ByteView body);

  friend bool operator==(const HelloRetryRequest&, const HelloRetryRequest&) = default;
};

}  // namespace kslowleveltls::Messages
