#pragma once

// Accepting a peer's certificates: a chain that ends at a trusted root, or a
// single self-signed certificate. The chain arrives ordered, leaf first; there
// is no chain building, no revocation check and no use of key identifiers.
// Every check stops at the first failure and reports it as one error of the
// "LowLevelX509" category.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "base/result.h"
#include "crypto/x509/certificate.h"

namespace kslowlevelx509 {

// Which link of a chain CheckIssuedBy is looking at; decides the error code of
// a name or signature mismatch and whether the issuer's rights matter.
enum class LinkKind : std::int32_t {
  // A chain certificate against the next one in the chain.
  Intermediate = 0,
  // The last chain certificate against the trusted root.
  Root = 1,
  // A self-signed certificate against itself; the issuer rights are skipped.
  Self = 2,
};

// The names must all appear among the certificate's DNS names (exact bytes,
// case included); the rights must all be present. Empty requirements pass.
ksresult::OptionalError CheckCertificateUsage(const ICertificate& certificate,
                                              const std::vector<std::string>& requiredNames,
                                              const std::vector<std::int32_t>& requiredKeyUsage,
                                              const std::vector<std::int32_t>& requiredExtendedKeyUsage);

// `position` is the index of `subject` in its chain: the number of chain
// certificates between the issuer and the leaf, which the issuer's path
// length has to allow.
ksresult::OptionalError CheckIssuedBy(const ICertificate& subject, const ICertificate& issuer, LinkKind kind,
                                      const boost::posix_time::ptime& time, std::size_t position);

ksresult::OptionalError ValidateCertificateChain(const ICertificate& root,
                                                 const std::vector<const ICertificate*>& chain,
                                                 const boost::posix_time::ptime& time,
                                                 const std::vector<std::string>& requiredNames,
                                                 const std::vector<std::int32_t>& requiredKeyUsage,
                                                 const std::vector<std::int32_t>& requiredExtendedKeyUsage);

ksresult::OptionalError ValidateSelfSignedCertificate(const ICertificate& certificate,
                                                      const boost::posix_time::ptime& time,
                                                      const std::vector<std::string>& requiredNames,
                                                      const std::vector<std::int32_t>& requiredKeyUsage,
                                                      const std::vector<std::int32_t>& requiredExtendedKeyUsage);

}  // namespace kslowlevelx509
