#pragma once

// One command record at a time over a handshake transport, protected by a
// finished handshake's record protocol: the short command exchanges that
// follow a TLS handshake on the same transport.
//
// Neither operation retries or closes the transport. Dropping the returned
// connection before the transport answers means no completion.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/nn.h"
#include "base/result.h"
#include "base/signal.h"
#include "crypto/securenetworktls/handshake_transport.h"
#include "crypto/securenetworktls/records.h"
#include "wire/bcommand.h"

namespace kssecurenetworktls::Protocols::Utils {

// Larger protected records are refused unread by default; the command
// exchanges after a handshake are a few dozen bytes.
inline constexpr std::size_t kDefaultMaximumCommandRecordLength = 65536;

class BCommandTransport {
 public:
  using SendCompletion = std::function<void(ksresult::Error)>;
  // Decrypts the received record with the given sequence number and parses
  // it. Holds the received record; may be run more than once.
  using Decoder = std::function<ksresult::Result<ksbcommand::BCommand>(Records::IProtocol&, std::uint64_t)>;
  using ReceiveCallback = std::function<void(Decoder)>;

  // An encryption failure reaches `completion` at once ("encryption failed"),
  // nothing is sent and the connection is empty; otherwise the transport's
  // answer arrives, failures with "send failed" in front.
  static ksstd::SignalConnection Send(const ksstd::nn_shared_ptr<Records::IHandshakeTransport>& transport,
                                      Records::IProtocol& protocol, const ksbcommand::BCommand& command,
                                      SendCompletion completion);

  // `callback` gets a decoder for the next record. The decoder fails with
  // "receive failed", "record too large" (ciphertext over
  // `maximumRecordLength`, refused before any work), "decryption failed" or
  // "deserialization failed"; bytes after one parsed command are ignored.
  static ksstd::SignalConnection Receive(const ksstd::nn_shared_ptr<Records::IHandshakeTransport>& transport,
                                         ReceiveCallback callback,
                                         std::size_t maximumRecordLength = kDefaultMaximumCommandRecordLength);
};

}  // namespace kssecurenetworktls::Protocols::Utils
