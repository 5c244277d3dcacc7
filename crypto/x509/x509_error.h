#pragma once

// Errors of the certificate codec and validator. Nothing in kslowlevelx509
// throws for bad input: failures come back as ksresult::Error values whose
// code lies in the "LowLevelX509" category below. The TLS engine picks its
// reaction to a rejected certificate from these numbers, so they never change.

#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>

#include "base/result.h"

namespace kslowlevelx509 {

// The enumerator names are also the category's message texts.
enum class ErrorCode : int {
  Success = 0,
  // Encoding a TBSCertificate: version below 3, unusable validity times.
  CertificateEncodingError = 1,
  // Reserved; nothing produces it.
  DistinguishedNameDecodingError = 2,
  // Any decoding failure of a certificate, its fields or its extensions.
  ASN1DecodingError = 3,
  // Missing usage rights, an issuer that may not sign certificates, a path
  // length constraint exceeded.
  ImproperCertificateUsageError = 4,
  // Missing DNS name, issuer name mismatch or bad signature inside a chain or
  // in a self-signed certificate.
  CertificateVerificationError = 5,
  // The misspelling is part of the message text peers and logs already know.
  NotSuportedVersionError = 6,
  ValidityError = 7,
  EmptyCertificateChainError = 8,
  // The link to the trusted root, or the root's own version and validity.
  RootCertificateError = 9,
  // Reserved for revocation checking, which does not exist yet.
  CertificateRevoked = 10,
  CRLUpdateRequired = 11,
  CRLInvalid = 12,
};

// The single process-wide "LowLevelX509" category; compare categories with it.
const boost::system::error_category& GetErrorCategory();

boost::system::error_code MakeErrorCode(ErrorCode code);

// Found by argument-dependent lookup, so an enumerator compares directly with
// an error_code.
inline boost::system::error_code make_error_code(ErrorCode code) { return MakeErrorCode(code); }

// The error value every certificate operation returns on failure.
ksresult::Error X509Error(ErrorCode code, std::string message = {});
// X509Error with ASN1DecodingError, the failure of every decoder.
ksresult::Error DecodingError(std::string message);

}  // namespace kslowlevelx509

template <>
struct boost::system::is_error_code_enum<kslowlevelx509::ErrorCode> : std::true_type {};
