#pragma once

// Code points of the handshake wire. Values travel as plain numbers: the
// decoders accept any value of a field's width, so an enumeration may hold a
// value that has no enumerator; the handshake phases decide what it means.
// The enumerators are the values this engine writes or checks.

#include <array>
#include <cstdint>

namespace kslowleveltls {

// Selects the role, the key schedule's labels and the certificate usage
// checked.
enum class Endpoint : std::uint8_t {
  Client = 0,
  Server = 1,
};

namespace LowLevel {

enum class HandshakeType : std::uint8_t {
  ClientHello = 1,
  // Also the type of a hello retry request, told apart by its random.
  ServerHello = 2,
  EncryptedExtensions = 8,
  Certificate = 11,
  CertificateRequest = 13,
  CertificateVerify = 15,
  Finished = 20,
};

// The name used in error texts ("client hello"); nullptr for a type this
// engine neither sends nor accepts. ServerHello gives "server hello"; a hello
// retry request is named by kHelloRetryRequestText.
const char* HandshakeTypeText(HandshakeType type);
inline constexpr const char* kHelloRetryRequestText = "hello retry request";

enum class ExtensionType : std::uint16_t {
  ServerName = 0,
  SupportedGroups = 10,
  SignatureAlgorithms = 13,
  ApplicationLayerProtocolNegotiation = 16,
  SupportedVersions = 43,
  Cookie = 44,
  SignatureAlgorithmsCert = 50,
  KeyShare = 51,
};

// The context name used in error texts ("supported versions"); nullptr for a
// foreign type.
const char* ExtensionTypeText(ExtensionType type);

enum class ProtocolVersion : std::uint16_t {
  // Every legacy_version field written, and the only value accepted there.
  TLS12 = 0x0303,
  // The only version offered and the only one accepted as selected.
  TLS13 = 0x0304,
};

// The server random RFC 8446 reserves for a hello retry request.
inline constexpr std::array<unsigned char, 32> HelloRetryRequestRandom{
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

}  // namespace LowLevel

namespace Crypto {

enum class CipherSuite : std::uint16_t {
  TLS_AES_128_GCM_SHA256 = 0x1301,
  TLS_AES_256_GCM_SHA384 = 0x1302,
  TLS_CHACHA20_POLY1305_SHA256 = 0x1303,
};

enum class NamedGroup : std::uint16_t {
  x25519 = 0x001d,
};

enum class SignatureScheme : std::uint16_t {
  ed25519 = 0x0807,
};

}  // namespace Crypto

}  // namespace kslowleveltls
