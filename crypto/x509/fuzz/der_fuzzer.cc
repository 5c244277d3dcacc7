// Feeds arbitrary bytes to the certificate decoder. Whatever loads must
// re-encode to bytes that load again to the same certificate, and must go
// through both validation paths without trouble; any crash, sanitizer report
// or broken round trip is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/x509/certificate.h"
#include "crypto/x509/validation.h"

namespace {

void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kslowlevelx509;

  const std::vector<unsigned char> input(data, data + size);
  auto loaded = LoadCertificate(input);
  if (!loaded) {
    Require(ksresult::failed(loaded.GetError().Code()));
    return 0;
  }
  const Certificate& certificate = loaded.Value();
  Require(certificate.GetSubject().publicKey != nullptr);

  const std::vector<unsigned char> encoded = certificate.GetEncoded();
  auto reloaded = LoadCertificate(encoded);
  Require(reloaded.HasValue());
  Require(reloaded.Value().GetEncoded() == encoded);
  Require(reloaded.Value().GetTbsCertificate() == certificate.GetTbsCertificate());
  Require(reloaded.Value().GetSignature() == certificate.GetSignature());

  // Ask for exactly what the certificate claims, so the checks run as far as
  // the content allows instead of stopping at the first requirement.
  const SubjectData& subject = certificate.GetSubject();
  const CertificateProperties& properties = certificate.GetProperties();
  const auto time = properties.validity.notBefore;
  (void)ValidateSelfSignedCertificate(certificate, time, subject.subjectAltName, properties.keyUsage,
                                      properties.extendedKeyUsage);
  const std::vector<const ICertificate*> chain{&certificate, &reloaded.Value()};
  (void)ValidateCertificateChain(certificate, chain, time, subject.subjectAltName, properties.keyUsage,
                                 properties.extendedKeyUsage);
  return 0;
}
