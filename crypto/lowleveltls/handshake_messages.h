#pragma once

// The messages that follow the hellos (RFC 8446 sections 4.3 and 4.4):
// encrypted extensions, certificate request, certificate, certificate verify
// and finished, as wire structures (namespace LowLevel) and as the typed
// messages the server-parameter and authentication phases build and read
// (namespace Messages).
//
// These codecs only check form. What the contents mean (which protocol is
// acceptable, whether a chain is valid, whether a signature or verify data
// is right) is decided by the phases. Errors follow the hello messages:
// DecodeError with the bare field name for malformed bytes, the extension's
// name in front of an extension's failure, InternalError "length overflow"
// when a value is too long to encode.

#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/lowleveltls/handshake_codec.h"
#include "crypto/lowleveltls/wire_codes.h"

namespace kslowleveltls::LowLevel {

struct EncryptedExtensions {
  Extensions extensions;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<EncryptedExtensions> Deserialize(ByteView bytes);
};

struct CertificateRequest {
  Bytes certificate_request_context;
  Extensions extensions;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<CertificateRequest> Deserialize(ByteView bytes);
};

// Encoded and decoded only inside Certificate. An empty cert_data is not
// refused here.
struct CertificateEntry {
  Bytes cert_data;
  Extensions extensions;
};

struct Certificate {
  Bytes certificate_request_context;
  std::vector<CertificateEntry> certificate_list;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<Certificate> Deserialize(ByteView bytes);
};

struct CertificateVerify {
  Crypto::SignatureScheme algorithm{};
  Bytes signature;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<CertificateVerify> Deserialize(ByteView bytes);
};

}  // namespace kslowleveltls::LowLevel

namespace kslowleveltls::Messages {

using LowLevel::Bytes;
using LowLevel::ByteView;

// Carries exactly one extension, the server's selected application protocol;
// any other extension is refused on receipt.
struct EncryptedExtensions {
  std::string application_protocol;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<EncryptedExtensions> Deserialize(ByteView body);

  friend bool operator==(const EncryptedExtensions&, const EncryptedExtensions&) = default;
};

// signature_algorithms is mandatory; foreign extensions are ignored on
// receipt.
struct CertificateRequest {
  Bytes certificate_request_context;
  std::vector<Crypto::SignatureScheme> signature_algorithms;
  // Empty: the extension is absent.
  std::vector<Crypto::SignatureScheme> signature_algorithms_cert;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<CertificateRequest> Deserialize(ByteView body);

  friend bool operator==(const CertificateRequest&, const CertificateRequest&) = default;
};

// Entries carry no extensions: none are written and any received one is
// UnsupportedExtension.
struct Certificate {
  Bytes certificate_request_context;
  // DER certificates in wire order, the end-entity certificate first.
  std::vector<Bytes> certificate_list;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<Certificate> Deserialize(ByteView body);

  friend bool operator==(const Certificate&, const Certificate&) = default;
};

// Any scheme code and signature length decode.
struct CertificateVerify {
  Crypto::SignatureScheme algorithm{};
  Bytes signature;

  ksresult::Result<Bytes> Serialize() const;
  static ksresult::Result<CertificateVerify> Deserialize(ByteView body);

  friend bool operator==(const CertificateVerify&, const CertificateVerify&) = default;
};

// The body is the verify data, byte for byte, of any length; decoding never
// fails. The finished key comes from Crypto::DeriveFinishedKey
// (key_schedule.h).
struct Finished {
  Bytes verify_data;

  Bytes Serialize() const { return verify_data; }
  static ksresult::Result<Finished> Deserialize(ByteView body) { return Finished{Bytes(body.begin(), body.end())}; }

  friend bool operator==(const Finished&, const Finished&) = default;
};

}  // namespace kslowleveltls::Messages
