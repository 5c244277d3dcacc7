#pragma once

// Typed handshake messages with every field filled, and small byte helpers,
// shared by the message codec tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/lowleveltls/handshake_messages.h"
#include "crypto/lowleveltls/hello_messages.h"

namespace kslowleveltls::testing {

using LowLevel::Bytes;

inline LowLevel::Random FilledRandom(unsigned char value) {
  LowLevel::Random random;
  random.fill(value);
  return random;
}

// The frame of one message, built by hand so that a fault in the frame
// encoder cannot hide in both sides of a comparison.
inline Bytes Frame(std::uint8_t type, const Bytes& body) {
  Bytes frame{type, static_cast<unsigned char>(body.size() >> 16), static_cast<unsigned char>(body.size() >> 8),
              static_cast<unsigned char>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

inline Bytes Repeat(std::size_t size, unsigned char value) { return Bytes(size, value); }

inline Messages::ClientHello SampleClientHello() {
  Messages::ClientHello hello;
  hello.random = FilledRandom(0xAA);
  hello.legacy_session_id = Repeat(32, 0x5A);
  hello.cipher_suites = {Crypto::CipherSuite::TLS_AES_128_GCM_SHA256, Crypto::CipherSuite::TLS_AES_256_GCM_SHA384,
                         Crypto::CipherSuite::TLS_CHACHA20_POLY1305_SHA256};
  hello.signature_algorithms = {Crypto::SignatureScheme::ed25519};
  hello.signature_algorithms_cert = {Crypto::SignatureScheme::ed25519, static_cast<Crypto::SignatureScheme>(0x0403)};
  hello.supported_groups = {Crypto::NamedGroup::x25519, static_cast<Crypto::NamedGroup>(23)};
  hello.key_shares = {{Crypto::NamedGroup::x25519, Repeat(32, 0x11)}};
  hello.server_name = "1234567.devices.example";
  hello.application_protocols = {"ksc0", "kss0"};
  hello.cookie = {0xC0, 0x0C, 0x1E};
  return hello;
}

inline Messages::ServerHello SampleServerHello() {
  return Messages::ServerHello{FilledRandom(0xBB),
                               Repeat(32, 0x5A),
                               Crypto::CipherSuite::TLS_AES_256_GCM_SHA384,
                               {Crypto::NamedGroup::x25519, Repeat(32, 0x22)}};
}

inline Messages::HelloRetryRequest SampleHelloRetryRequest() {
  return Messages::HelloRetryRequest{
      Repeat(32, 0x5A), Crypto::CipherSuite::TLS_AES_128_GCM_SHA256, Crypto::NamedGroup::x25519, {0x01, 0x02, 0x03}};
}

inline Messages::EncryptedExtensions SampleEncryptedExtensions() { return {"kss0"}; }

inline Messages::CertificateRequest SampleCertificateRequest() {
  return {{0x07}, {Crypto::SignatureScheme::ed25519}, {Crypto::SignatureScheme::ed25519}};
}

inline Messages::Certificate SampleCertificate() {
  return {{}, {Repeat(300, 0x30), Repeat(1, 0x31), Repeat(70000, 0x32)}};
}

inline Messages::CertificateVerify SampleCertificateVerify() {
  return {Crypto::SignatureScheme::ed25519, Repeat(64, 0x5E)};
}

inline Messages::Finished SampleFinished() { return {Repeat(48, 0xF1)}; }

}  // namespace kslowleveltls::testing
