#pragma once

// Where the certificate authentication gets what it signs and checks with:
// the machine's own chain and signing key, and the trust anchor with the time
// that validity is judged at. The secure network's handshake layer implements
// both managers; only the calls the authentication makes are declared here.
//
// Both managers answer asynchronously and possibly on another thread. The
// returned connection keeps the pending callback registered: once every copy
// of it is dropped, the callback is never called.

#include <functional>
#include <memory>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "base/nn.h"
#include "base/result.h"
#include "base/signal.h"
#include "crypto/lowlevel/signing_key.h"
#include "crypto/x509/certificate.h"

namespace kssecurenetworktls::Certificate {

struct ChainAndKey {
  // DER certificates, leaf first.
  std::vector<std::vector<unsigned char>> chain;
  // Secret: handed to nobody outside the authentication, never logged.
  ksstd::nn<std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey>> key;
};

struct VerifyData {
  ksstd::nn<std::shared_ptr<const kslowlevelx509::ICertificate>> rootCertificate;
  // The moment at which every certificate of a peer chain must be in force.
  boost::posix_time::ptime time;
};

class ICertificateDataManager {
 public:
  virtual ~ICertificateDataManager() = default;
  // `callback` gets the chain and key once they are available, or the error
  // that prevented them.
  virtual ksstd::SignalConnection CallbackWithCertificateData(
      std::function<void(ksresult::Result<ChainAndKey>)> callback) = 0;
};

class IVerifyDataManager {
 public:
  virtual ~IVerifyDataManager() = default;
  // `callback` gets the root certificate and the current time, or the error
  // that prevented them (a root that failed to load).
  virtual ksstd::SignalConnection CallbackWithVerifyData(
      std::function<void(ksresult::Result<VerifyData>)> callback) = 0;
};

}  // namespace kssecurenetworktls::Certificate
