#pragma once

// A certificate authentication for engine tests: Sign and VerifySignature
// return what the test set, the two asynchronous requests wait until the test
// completes them. A request whose connection was dropped is skipped when
// completed, as a real implementation would drop its answer.

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "crypto/lowleveltls/certificate_authentication.h"

namespace kslowleveltls::testing {

using Crypto::CertificateData;
using Crypto::ICertificateAuthentication;
using Crypto::Signature;
using Crypto::SignatureScheme;

class FakeCertificateAuthentication : public ICertificateAuthentication {
 public:
  struct VerifyRequest {
    Endpoint peerEndpoint;
    std::string expectedName;
    std::vector<std::vector<unsigned char>> certificateChain;
  };

  // What Sign and VerifySignature answer.
  ksresult::Result<Signature> signResult = Signature{SignatureScheme::ed25519, std::vector<unsigned char>(64, 0x5A)};
  ksresult::Error verifySignatureResult;

  // What was asked, oldest first.
  std::vector<std::vector<SignatureScheme>> chainRequests;
  std::vector<std::vector<unsigned char>> signedContents;
  mutable std::vector<VerifyRequest> verifyRequests;
  mutable std::vector<std::vector<unsigned char>> verifiedSignatures;

  ksstd::SignalConnection GetCertificateChain(
      const std::vector<SignatureScheme>& acceptableSchemes,
      std::function<void(ksresult::Result<CertificateData>)> completion) override {
    chainRequests.push_back(acceptableSchemes);
    auto signal = std::make_unique<ChainSignal>();
    auto connection = signal->Connect(std::move(completion));
    m_PendingChains.push_back(std::move(signal));
    return connection;
  }

  ksresult::Result<Signature> Sign(const std::vector<unsigned char>& privateKeyId,
                                   const std::vector<unsigned char>& content,
                                   const std::vector<SignatureScheme>& acceptableSchemes) override {
    signedContents.push_back(content);
    return signResult;
  }

  ksstd::SignalConnection VerifyCertificateChain(Endpoint peerEndpoint, const std::string& expectedName,
                                                 const std::vector<std::vector<unsigned char>>& certificateChain,
                                                 std::function<void(ksresult::Error)> completion) const override {
    verifyRequests.push_back(VerifyRequest{peerEndpoint, expectedName, certificateChain});
    auto signal = std::make_unique<VerifySignal>();
    auto connection = signal->Connect(std::move(completion));
    m_PendingVerifications.push_back(std::move(signal));
    return connection;
  }

  ksresult::Error VerifySignature(SignatureScheme scheme, const std::vector<unsigned char>& leafCertificate,
                                  const std::vector<unsigned char>& content,
                                  const std::vector<unsigned char>& signature) const override {
    verifiedSignatures.push_back(signature);
    return verifySignatureResult;
  }

  std::size_t PendingChainRequests() const { return m_PendingChains.size(); }
  std::size_t PendingVerifications() const { return m_PendingVerifications.size(); }

  // Answers the oldest chain request. False when none is pending.
  bool CompleteChainRequest(ksresult::Result<CertificateData> result) {
    if (m_PendingChains.empty()) {
      return false;
    }
    auto signal = std::move(m_PendingChains.front());
    m_PendingChains.pop_front();
    (*signal)(std::move(result));
    return true;
  }

  // Answers the oldest chain verification. False when none is pending.
  bool CompleteVerification(ksresult::Error result) {
    if (m_PendingVerifications.empty()) {
      return false;
    }
    auto signal = std::move(m_PendingVerifications.front());
    m_PendingVerifications.pop_front();
    (*signal)(std::move(result));
    return true;
  }

 private:
  using ChainSignal = ksstd::DirectSignal<std::function<void(ksresult::Result<CertificateData>)>>;
  using VerifySignal = ksstd::DirectSignal<std::function<void(ksresult::Error)>>;

  std::deque<std::unique_ptr<ChainSignal>> m_PendingChains;
  mutable std::deque<std::unique_ptr<VerifySignal>> m_PendingVerifications;
};

}  // namespace kslowleveltls::testing
