#pragma once

// How the TLS callbacks exchange handshake records with the peer. The secure
// network handshakes implement it over their own commands; the records
// travel in the byte form of records.h.
//
// Each operation completes exactly once unless the returned connection is
// dropped first, in which case the completion is never called.

#include <cstdint>
#include <functional>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "crypto/securenetworktls/records.h"

namespace kssecurenetworktls::Records {

class IHandshakeTransport {
 public:
  virtual ~IHandshakeTransport() = default;
  // The completion gets an empty error once the record is on its way.
  virtual ksstd::SignalConnection SendRecord(const std::vector<unsigned char>& fragment, std::uint8_t contentType,
                                             std::function<void(ksresult::Error)> completion) = 0;
  virtual ksstd::SignalConnection ReceiveRecord(std::function<void(ksresult::Result<Payload>)> completion) = 0;
};

}  // namespace kssecurenetworktls::Records
