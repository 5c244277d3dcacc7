#pragma once

// The driver of one TLS 1.3 handshake: runs the four phases of its side in
// order on the caller's strand, installs the traffic secrets between them
// through the callbacks and reports exactly one outcome.
//
// States (the current-step slot): none -> key exchange -> server parameters
// -> server authentication -> client authentication -> done (outcome
// reported); from any phase, an engine error ("LowLevelTLS") moves to alert
// pending -> failed (outcome reported once the alert went out). Errors of
// other categories are reported at once, without an alert.
//
// Secrets, both directions, by step:
//   after key exchange:         read and write handshake keys (read first)
//   after server authentication: client reads application keys;
//                                server writes application keys
//   after client authentication: client writes application keys;
//                                server reads application keys
//
// Every step runs on the strand: the start task, each phase completion
// (posted, never run on the phase's stack) and the failure report after the
// alert. Completions hold weak references only: once the owner releases the
// handshake, nothing of it runs and HandshakeFinished is never called.

#include <memory>
#include <string>
#include <variant>

#include "base/dispatcher.h"
#include "base/nn.h"
#include "base/signal.h"
#include "crypto/lowleveltls/handshake.h"
#include "crypto/lowleveltls/key_schedule.h"
#include "crypto/lowleveltls/message_transport.h"

namespace kslowleveltls::Handshake {

class Handshake final : public IHandshake, public std::enable_shared_from_this<Handshake> {
 public:
  // Returns before anything has run: the key exchange is created by a task
  // posted to `strand` (any strand of the project's; only posting is used).
  // An empty `keyDerivationFactory` is a programming error (throws
  // std::logic_error).
  static ksstd::nn_shared_ptr<IHandshake> Start(ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
                                                ksstd::nn_unique_ptr<IPhases> phases,
                                                ksstd::nn_shared_ptr<ICallbacks> callbacks,
                                                Crypto::KeyDerivationFactory keyDerivationFactory);

  Handshake(ksstd::nn_shared_ptr<ksstd::IDispatcher> strand, ksstd::nn_unique_ptr<IPhases> phases,
            ksstd::nn_shared_ptr<ICallbacks> callbacks, Crypto::KeyDerivationFactory keyDerivationFactory);
  ~Handshake() override;

  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

 private:
  using Step = std::variant<ksstd::SignalConnection, std::shared_ptr<IKeyExchange>, std::shared_ptr<IServerParameters>,
                            std::shared_ptr<IServerAuthentication>, std::shared_ptr<IClientAuthentication>,
                            std::monostate>;
  // Alternatives of the slot.
  static constexpr std::size_t kAlertPending = 0;
  static constexpr std::size_t kKeyExchange = 1;
  static constexpr std::size_t kServerParameters = 2;
  static constexpr std::size_t kServerAuthentication = 3;
  static constexpr std::size_t kClientAuthentication = 4;
  static constexpr std::size_t kNothing = 5;

  using Member = void (Handshake::*)(ksresult::Result<Data>);

  void Begin();
  void OnKeyExchange(ksresult::Result<Data> result);
  void OnServerParameters(ksresult::Result<Data> result);
  void OnServerAuthentication(ksresult::Result<Data> result);
  void OnClientAuthentication(ksresult::Result<Data> result);
  void Fail(const ksresult::Error& error, const std::string& context);
  void Finish(ksresult::Result<HandshakeResult> outcome);

  // A phase completion that re-posts onto the strand and runs `member` there
  // if the handshake still exists and `step` is still the current one, so a
  // phase completing twice or late changes nothing.
  PhaseCompletion WrapPost(Member member, std::size_t step);
  std::unique_ptr<Crypto::IKeyDerivation> CreateKeyDerivation(const Data& data) const;

  ksstd::nn_shared_ptr<ksstd::IDispatcher> m_Strand;
  ksstd::nn_unique_ptr<IPhases> m_Phases;
  ksstd::nn_shared_ptr<ICallbacks> m_Callbacks;
  ksstd::nn_shared_ptr<MessageTransport> m_Transport;
  Crypto::KeyDerivationFactory m_KeyDerivationFactory;
  // Declared after the transport and the callbacks, so that on destruction
  // the current phase releases its pending handles before they go.
  Step m_Step{std::in_place_index<kNothing>};
  bool m_Finished = false;
};

}  // namespace kslowleveltls::Handshake
