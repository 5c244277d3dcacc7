#include "crypto/x509/validation.h"

#include <algorithm>
#include <string>

#include "crypto/lowlevel/signing_key.h"
#include "crypto/x509/extensions.h"
#include "crypto/x509/x509_error.h"

namespace kslowlevelx509 {

namespace {

ksresult::Error MakeError(ErrorCode code, const char* message) {
  return ksresult::Error(MakeErrorCode(code), message);
}

template <typename T>
bool Contains(const std::vector<T>& values, const T& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

bool IsWithinValidity(const Validity& validity, const boost::posix_time::ptime& time) {
  // Comparisons with not-a-date-time are meaningless rather than false, so a
  // caller's unset time must not slip through as "within".
  if (time.is_not_a_date_time() || validity.notBefore.is_not_a_date_time() ||
      validity.notAfter.is_not_a_date_time()) {
    return false;
  }
  return validity.notBefore <= time && time <= validity.notAfter;
}

}  // namespace

ksresult::OptionalError CheckCertificateUsage(const ICertificate& certificate,
                                              const std::vector<std::string>& requiredNames,
                                              const std::vector<std::int32_t>& requiredKeyUsage,
                                              const std::vector<std::int32_t>& requiredExtendedKeyUsage) {
  const SubjectData& subject = certificate.GetSubject();
  for (const std::string& name : requiredNames) {
    if (!Contains(subject.subjectAltName, name)) {
      return MakeError(ErrorCode::CertificateVerificationError, "subject alt name mismatch");
    }
  }
  const CertificateProperties& properties = certificate.GetProperties();
  for (std::int32_t right : requiredKeyUsage) {
    if (!Contains(properties.keyUsage, right)) {
      return MakeError(ErrorCode::ImproperCertificateUsageError, "missing permissions");
    }
  }
  // Exact membership: anyExtendedKeyUsage grants nothing it does not name.
  for (std::int32_t right : requiredExtendedKeyUsage) {
    if (!Contains(properties.extendedKeyUsage, right)) {
      return MakeError(ErrorCode::ImproperCertificateUsageError, "missing extended permissions");
    }
  }
  return {};
}

ksresult::OptionalError CheckIssuedBy(const ICertificate& subject, const ICertificate& issuer, LinkKind kind,
                                      const boost::posix_time::ptime& time, std::size_t position) {
  if (kind != LinkKind::Self) {
    const CertificateProperties& issuerProperties = issuer.GetProperties();
    if (!Contains(issuerProperties.keyUsage, static_cast<std::int32_t>(KeyUsageRight::keyCertSign))) {
      return MakeError(ErrorCode::ImproperCertificateUsageError, "issuing cert missing permissions");
    }
    if (!issuerProperties.basicConstraints.ca) {
      return MakeError(ErrorCode::ImproperCertificateUsageError, "issuing cert is not a ca certificate");
    }
    const auto& pathLength = issuerProperties.basicConstraints.pathLength;
    if (pathLength && *pathLength < position) {
      return MakeError(ErrorCode::ImproperCertificateUsageError, "path length constraint exceeded");
    }
  }

  const CertificateProperties& properties = subject.GetProperties();
  if (properties.version != 3) {
    return MakeError(ErrorCode::NotSuportedVersionError, "unsupported version");
  }
  if (!IsWithinValidity(properties.validity, time)) {
    return MakeError(ErrorCode::ValidityError, "validity period exceeded");
  }

  // Below the last link a mismatch is the chain's own fault; against the root
  // it means the chain does not lead to the root we trust.
  const ErrorCode linkError =
      kind == LinkKind::Root ? ErrorCode::RootCertificateError : ErrorCode::CertificateVerificationError;
  if (subject.GetIssuer().name != issuer.GetSubject().name) {
    return MakeError(linkError, "issuer name and subject name mismatch");
  }
  const auto& issuerKey = issuer.GetSubject().publicKey;
  if (!issuerKey || !subject.VerifySignature(*issuerKey)) {
    return MakeError(linkError, "invalid signature");
  }
  return {};
}

ksresult::OptionalError ValidateCertificateChain(const ICertificate& root,
                                                 const std::vector<const ICertificate*>& chain,
                                                 const boost::posix_time::ptime& time,
                                                 const std::vector<std::string>& requiredNames,
                                                 const std::vector<std::int32_t>& requiredKeyUsage,
                                                 const std::vector<std::int32_t>& requiredExtendedKeyUsage) {
  if (chain.empty()) {
    return MakeError(ErrorCode::EmptyCertificateChainError, "empty chain");
  }

  if (auto failure = CheckCertificateUsage(*chain.front(), requiredNames, requiredKeyUsage,
                                           requiredExtendedKeyUsage)) {
    return ksresult::Error(failure.error(), "leaf certificate");
  }

  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (auto failure = CheckIssuedBy(*chain[i], *chain[i + 1], LinkKind::Intermediate, time, i)) {
      return ksresult::Error(failure.error(), "intermediate certificate " + std::to_string(i));
    }
  }

  static const char* const kRootContext = "intermediate certificate with root";
  if (auto failure = CheckIssuedBy(*chain.back(), root, LinkKind::Root, time, chain.size() - 1)) {
    return ksresult::Error(failure.error(), kRootContext);
  }
  // The root is trusted as given: its own signature and names are not
  // checked, only that it is a v3 certificate in force now.
  const CertificateProperties& rootProperties = root.GetProperties();
  if (rootProperties.version != 3) {
    return ksresult::Error(MakeError(ErrorCode::RootCertificateError, "unsupported version"), kRootContext);
  }
  if (!IsWithinValidity(rootProperties.validity, time)) {
    return ksresult::Error(MakeError(ErrorCode::RootCertificateError, "validity period exceeded"),
                           kRootContext);
  }
  return {};
}

ksresult::OptionalError ValidateSelfSignedCertificate(const ICertificate& certificate,
                                                      const boost::posix_time::ptime& time,
                                                      const std::vector<std::string>& requiredNames,
                                                      const std::vector<std::int32_t>& requiredKeyUsage,
                                                      const std::vector<std::int32_t>& requiredExtendedKeyUsage) {
  if (auto failure = CheckCertificateUsage(certificate, requiredNames, requiredKeyUsage,
                                           requiredExtendedKeyUsage)) {
    return failure;
  }
  return CheckIssuedBy(certificate, certificate, LinkKind::Self, time, 0);
}

}  // namespace kslowlevelx509
