#include "crypto/lowleveltls/handshake_driver.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strand.h"
#include "base/testing/manual_dispatcher.h"
#include "base/testing/wait_until.h"
#include "crypto/lowleveltls/tests/openssl_reference.h"

namespace kslowleveltls::Handshake {
namespace {

using ksstd::testing::ManualDispatcher;

constexpr auto kSuite = Crypto::CipherSuite::TLS_AES_128_GCM_SHA256;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What happened, in order, across the phases and the callbacks. Secrets are
// logged by their tag only; the whole values are kept aside.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  std::map<std::string, Bytes> secrets;

  void Add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// A derivation whose secrets show what went into them: "<tag>|" followed by
// the shared secret and the transcript digest it was given.
class TaggingKeyDerivation final : public Crypto::IKeyDerivation {
 public:
  explicit TaggingKeyDerivation(Bytes shared) : m_Shared(std::move(shared)) {}
  Bytes DeriveHandshakeTrafficSecret(Endpoint endpoint, const Bytes& hash) const override {
    return Make(endpoint == Endpoint::Server ? "s hs" : "c hs", hash);
  }
  Bytes DeriveApplicationTrafficSecret(Endpoint endpoint, const Bytes& hash) const override {
    return Make(endpoint == Endpoint::Server ? "s ap" : "c ap", hash);
  }
  Bytes DeriveExporterMasterSecret(const Bytes& hash) const override { return Make("exp", hash); }

 private:
  Bytes Make(const std::string& tag, const Bytes& hash) const { return Join(Join(Text(tag + "|"), m_Shared), hash); }
  Bytes m_Shared;
};

std::unique_ptr<Crypto::IKeyDerivation> TaggingFactory(const Crypto::ICipherSuite&, const Bytes& shared) {
  return std::make_unique<TaggingKeyDerivation>(shared);
}

std::string TagOf(const Bytes& secret) {
  const auto bar = std::find(secret.begin(), secret.end(), '|');
  return std::string(secret.begin(), bar);
}

class RecordingCallbacks final : public ICallbacks {
 public:
  explicit RecordingCallbacks(std::shared_ptr<Journal> journal) : m_Journal(std::move(journal)) {}

  void SetReadSecret(std::uint8_t epoch, Crypto::CipherSuite suite, const Bytes& secret) override {
    Install("read", epoch, suite, secret);
  }
  void SetWriteSecret(std::uint8_t epoch, Crypto::CipherSuite suite, const Bytes& secret) override {
    Install("write", epoch, suite, secret);
  }
  ksstd::SignalConnection SendAlertRecord(ErrorCode code, std::function<void()> completion) override {
    Enter();
    m_Journal->Add("alert " + std::to_string(static_cast<int>(code)));
    auto connection = alertSent.Connect(completion);
    alertCompletions.push_back(completion);
    if (completeAlertsInline) {
      completion();
    }
    Leave();
    return connection;
  }
  ksstd::SignalConnection SendHandshakeRecord(Bytes, std::function<void(const ksresult::Error&)>) override {
    ADD_FAILURE() << "the driver sends no message itself";
    return {};
  }
  ksstd::SignalConnection ReceiveHandshakeRecord(std::function<void(ksresult::Result<Bytes>)>) override {
    ADD_FAILURE() << "the driver receives no message itself";
    return {};
  }
  void HandshakeFinished(ksresult::Result<HandshakeResult> outcome) override {
    Enter();
    m_Journal->Add("finished");
    std::lock_guard lock(m_Mutex);
    outcomes.push_back(std::move(outcome));
    Leave();
  }

  std::size_t Outcomes() {
    std::lock_guard lock(m_Mutex);
    return outcomes.size();
  }

  // Emitting it runs the alert completions whose connections are still held.
  ksstd::DirectSignal<std::function<void()>> alertSent;
  std::vector<std::function<void()>> alertCompletions;
  bool completeAlertsInline = false;
  std::vector<ksresult::Result<HandshakeResult>> outcomes;
  // Checked by every operation when set: the driver calls out only from its
  // strand.
  std::shared_ptr<ksstd::IDispatcher> strand;
  std::atomic<bool> offStrand{false};
  std::atomic<bool> reentered{false};

 private:
  void Install(const char* direction, std::uint8_t epoch, Crypto::CipherSuite suite, const Bytes& secret) {
    Enter();
    const std::string tag = TagOf(secret);
    m_Journal->Add(std::string(direction) + " " + std::to_string(epoch) + " " +
                   std::to_string(static_cast<int>(suite)) + " " + tag);
    {
      std::lock_guard lock(m_Journal->mutex);
      m_Journal->secrets[tag] = secret;
    }
    Leave();
  }
  void Enter() {
    if (m_Depth++ != 0) {
      reentered = true;
    }
    if (strand && !strand->RunningInThisThread()) {
      offStrand = true;
    }
  }
  void Leave() { --m_Depth; }

  std::shared_ptr<Journal> m_Journal;
  std::mutex m_Mutex;
  std::atomic<int> m_Depth{0};
};

// One phase object of any kind; what the driver gave it stays available to
// the test, which completes it.
struct ScriptedPhase final : IKeyExchange, IServerParameters, IServerAuthentication, IClientAuthentication {
  ScriptedPhase(std::string phaseName, std::shared_ptr<Journal> log) : name(std::move(phaseName)), journal(log) {}
  ~ScriptedPhase() override { journal->Add("released " + name); }

  std::string name;
  std::shared_ptr<Journal> journal;
  std::optional<Data> data;
  std::shared_ptr<IMessageTransport> transport;
  PhaseCompletion completion;
};

// The test's view of the phases it scripted, shared with the phase factory
// that the handshake owns.
struct Script {
  std::mutex mutex;
  std::vector<std::weak_ptr<ScriptedPhase>> phases;
  // When set, every phase is completed at once from a thread of its own,
  // with its data extended by `Extend`.
  bool completeOnOtherThread = false;
  std::vector<std::thread> threads;
  std::shared_ptr<ksstd::IDispatcher> strand;
  std::atomic<bool> createdOffStrand{false};

  std::shared_ptr<ScriptedPhase> Phase(std::size_t index) {
    std::lock_guard lock(mutex);
    return index < phases.size() ? phases[index].lock() : nullptr;
  }
  std::size_t Created() {
    std::lock_guard lock(mutex);
    return phases.size();
  }
  ~Script() {
    for (auto& thread : threads) {
      thread.join();
    }
  }
};

Data KeyExchangeData() {
  const auto crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), nullptr);
  Data data(kSuite, ksstd::nn_checked(crypto->CreateCipherSuite(kSuite)));
  data.group = Crypto::NamedGroup::x25519;
  data.sharedSecret = {0x77, 0x78};
  data.transcript->Update(Text("CH SH "));
  return data;
}

// What each later phase adds, as the real phases would.
void Extend(const std::string& phase, Data& data) {
  if (phase == "server parameters") {
    data.transcript->Update(Text("EE "));
    data.applicationProtocol = "ksc0";
  } else if (phase == "server authentication") {
    data.transcript->Update(Text("CT CV FIN "));
    data.peerCertificateChain = {Text("peer leaf"), Text("peer root")};
  } else if (phase == "client authentication") {
    data.transcript->Update(Text("CFIN"));
    data.clientAuthentication = true;
    data.certificateChain = {Text("own leaf")};
  }
}

class ScriptedPhases final : public IPhases {
 public:
  ScriptedPhases(Endpoint endpoint, std::shared_ptr<Script> script, std::shared_ptr<Journal> journal)
      : m_Endpoint(endpoint), m_Script(std::move(script)), m_Journal(std::move(journal)) {}

  Endpoint GetEndpoint() const override { return m_Endpoint; }
  ksstd::nn_shared_ptr<IKeyExchange> CreateKeyExchange(ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                       PhaseCompletion completion) override {
    return Make("key exchange", std::nullopt, transport, std::move(completion));
  }
  ksstd::nn_shared_ptr<IServerParameters> CreateServerParameters(Data& data,
                                                                 ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                                 PhaseCompletion completion) override {
    return Make("server parameters", std::move(data), transport, std::move(completion));
  }
  ksstd::nn_shared_ptr<IServerAuthentication> CreateServerAuthentication(
      Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) override {
    return Make("server authentication", std::move(data), transport, std::move(completion));
  }
  ksstd::nn_shared_ptr<IClientAuthentication> CreateClientAuthentication(
      Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) override {
    return Make("client authentication", std::move(data), transport, std::move(completion));
  }

 private:
  ksstd::nn_shared_ptr<ScriptedPhase> Make(const std::string& name, std::optional<Data> data,
                                           const ksstd::nn_shared_ptr<IMessageTransport>& transport,
                                           PhaseCompletion completion) {
    if (m_Script->strand && !m_Script->strand->RunningInThisThread()) {
      m_Script->createdOffStrand = true;
    }
    m_Journal->Add(name);
    auto phase = ksstd::nn_make_shared<ScriptedPhase>(name, m_Journal);
    phase->data = std::move(data);
    phase->transport = transport.as_nullable();
    phase->completion = std::move(completion);
    std::lock_guard lock(m_Script->mutex);
    m_Script->phases.push_back(phase.as_nullable());
    if (m_Script->completeOnOtherThread) {
      std::optional<Data> result = phase->data ? std::move(phase->data) : std::optional<Data>(KeyExchangeData());
      Extend(name, *result);
      m_Script->threads.emplace_back(
          [completion = phase->completion, result = std::move(*result)]() mutable { completion(std::move(result)); });
    }
    return phase;
  }

  Endpoint m_Endpoint;
  std::shared_ptr<Script> m_Script;
  std::shared_ptr<Journal> m_Journal;
};

class HandshakeDriverTest : public ::testing::Test {
 protected:
  std::shared_ptr<IHandshake> StartHandshake(Endpoint endpoint) {
    return Handshake::Start(ksstd::nn_checked(m_Strand),
                            ksstd::nn_make_unique<ScriptedPhases>(endpoint, m_Script, m_Journal),
                            ksstd::nn_checked(m_Callbacks), TaggingFactory)
        .as_nullable();
  }

  // Completes the phase with the given index with its data, extended as the
  // real phase would, then lets the strand run.
  void CompletePhase(std::size_t index) {
    auto phase = m_Script->Phase(index);
    ASSERT_TRUE(phase) << "phase " << index << " not alive";
    Data data = phase->data ? std::move(*phase->data) : KeyExchangeData();
    Extend(phase->name, data);
    phase->completion(std::move(data));
    phase.reset();
    m_Strand->RunAll();
  }

  void FailPhase(std::size_t index, const ksresult::Error& error) {
    auto phase = m_Script->Phase(index);
    ASSERT_TRUE(phase) << "phase " << index << " not alive";
    phase->completion(error);
    phase.reset();
    m_Strand->RunAll();
  }

  // Runs the handshake up to the phase with the given index.
  std::shared_ptr<IHandshake> RunTo(Endpoint endpoint, std::size_t index) {
    auto handshake = StartHandshake(endpoint);
    m_Strand->RunAll();
    for (std::size_t i = 0; i < index; ++i) {
      CompletePhase(i);
    }
    return handshake;
  }

  std::shared_ptr<ManualDispatcher> m_Strand = std::make_shared<ManualDispatcher>();
  std::shared_ptr<Journal> m_Journal = std::make_shared<Journal>();
  std::shared_ptr<Script> m_Script = std::make_shared<Script>();
  std::shared_ptr<RecordingCallbacks> m_Callbacks = std::make_shared<RecordingCallbacks>(m_Journal);
};

// The digest the transcript has after the given messages of the script.
Bytes DigestOf(const std::string& transcript) { return testing::ReferenceDigest("SHA256", Text(transcript)); }

Bytes Secret(const std::string& tag, const std::string& transcript) {
  return Join(Join(Text(tag + "|"), {0x77, 0x78}), DigestOf(transcript));
}

struct SequenceCase {
  Endpoint endpoint;
  std::vector<std::string> events;
};

class HandshakeSequenceTest : public HandshakeDriverTest, public ::testing::WithParamInterface<SequenceCase> {};

// Each side reads before it writes once handshake keys exist; at the end the
// server writes with application keys one step before it reads with them,
// the client the other way round.
TEST_P(HandshakeSequenceTest, RunsPhasesInOrderAndInstallsEachSecretAtItsStep) {
  const SequenceCase& c = GetParam();
  auto handshake = StartHandshake(c.endpoint);
  EXPECT_TRUE(m_Journal->Events().empty()) << "nothing may run before the start task";
  EXPECT_EQ(m_Strand->Pending(), 1u);
  m_Strand->RunAll();
  for (std::size_t i = 0; i < 4; ++i) {
    CompletePhase(i);
  }
  EXPECT_EQ(m_Journal->Events(), c.events);

  // Each secret was derived from the transcript as it stood at its step.
  EXPECT_EQ(m_Journal->secrets["c hs"], Secret("c hs", "CH SH "));
  EXPECT_EQ(m_Journal->secrets["s hs"], Secret("s hs", "CH SH "));
  EXPECT_EQ(m_Journal->secrets["c ap"], Secret("c ap", "CH SH EE CT CV FIN "));
  EXPECT_EQ(m_Journal->secrets["s ap"], Secret("s ap", "CH SH EE CT CV FIN "));

  ASSERT_EQ(m_Callbacks->outcomes.size(), 1u);
  ASSERT_TRUE(m_Callbacks->outcomes[0].HasValue()) << m_Callbacks->outcomes[0].GetError();
  const HandshakeResult& result = m_Callbacks->outcomes[0].Value();
  EXPECT_TRUE(result.clientAuthentication);
  EXPECT_EQ(result.handshakeHash, DigestOf("CH SH EE CT CV FIN CFIN"));
  EXPECT_EQ(result.exporterMasterSecret, Secret("exp", "CH SH EE CT CV FIN "));
  EXPECT_EQ(result.applicationProtocol, "ksc0");
  EXPECT_EQ(result.certificateChain, std::vector<Bytes>{Text("own leaf")});
  EXPECT_EQ(result.peerCertificateChain, (std::vector<Bytes>{Text("peer leaf"), Text("peer root")}));
  EXPECT_FALSE(m_Callbacks->reentered);
}

INSTANTIATE_TEST_SUITE_P(
    BothSides, HandshakeSequenceTest,
    ::testing::Values(SequenceCase{Endpoint::Client,
                                   {"key exchange", "read 0 4865 s hs", "write 0 4865 c hs", "server parameters",
                                    "released key exchange", "server authentication", "released server parameters",
                                    "read 1 4865 s ap", "client authentication", "released server authentication",
                                    "write 1 4865 c ap", "finished"}},
                      SequenceCase{Endpoint::Server,
                                   {"key exchange", "read 0 4865 c hs", "write 0 4865 s hs", "server parameters",
                                    "released key exchange", "server authentication", "released server parameters",
                                    "write 1 4865 s ap", "client authentication", "released server authentication",
                                    "read 1 4865 c ap", "finished"}}));

TEST_F(HandshakeDriverTest, HandsTheHandshakeSecretsOnToTheNextPhase) {
  auto handshake = RunTo(Endpoint::Client, 1);
  auto parameters = m_Script->Phase(1);
  ASSERT_TRUE(parameters && parameters->data);
  EXPECT_EQ(parameters->data->clientHandshakeTrafficSecret, Secret("c hs", "CH SH "));
  EXPECT_EQ(parameters->data->serverHandshakeTrafficSecret, Secret("s hs", "CH SH "));
  EXPECT_EQ(parameters->data->sharedSecret, (Bytes{0x77, 0x78}));
  // Every phase gets the same message transport.
  auto keyExchangeTransport = parameters->transport;
  CompletePhase(1);
  EXPECT_EQ(m_Script->Phase(2)->transport, keyExchangeTransport);
}

struct FailureCase {
  const char* name;
  Endpoint endpoint;
  std::size_t failingPhase;
  ksresult::Error error;
  // Empty: no alert is sent.
  std::optional<int> alert;
  std::string text;
};

class HandshakeFailureTest : public HandshakeDriverTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HandshakeFailureTest, ReportsOneOutcomeAfterTheAlertIfAny) {
  const FailureCase& c = GetParam();
  auto handshake = RunTo(c.endpoint, c.failingPhase);
  const std::size_t before = m_Journal->Events().size();
  auto failing = m_Script->Phase(c.failingPhase);
  ASSERT_TRUE(failing);
  failing->completion(c.error);
  EXPECT_TRUE(m_Journal->Events().size() == before) << "a phase completion must not run on the phase's stack";
  failing.reset();
  m_Strand->RunAll();

  std::vector<std::string> events = m_Journal->Events();
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
  if (c.alert) {
    // The alert replaces the failing phase; the outcome waits for the alert.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "alert " + std::to_string(*c.alert));
    EXPECT_EQ(events[1].rfind("released ", 0), 0u);
    EXPECT_EQ(m_Callbacks->Outcomes(), 0u);
    m_Callbacks->alertSent();
    EXPECT_EQ(m_Callbacks->Outcomes(), 0u) << "the outcome is posted, never reported inside the alert completion";
    m_Strand->RunAll();
  } else {
    EXPECT_EQ(events, std::vector<std::string>{"finished"});
  }
  ASSERT_EQ(m_Callbacks->Outcomes(), 1u);
  const auto& outcome = m_Callbacks->outcomes[0];
  ASSERT_TRUE(outcome.HasError());
  EXPECT_EQ(outcome.GetError().Code(), c.error.Code());
  EXPECT_EQ(outcome.GetError().Message(), c.text);

  // Nothing more happens, whatever arrives late.
  m_Callbacks->alertSent();
  for (const auto& completion : m_Callbacks->alertCompletions) {
    completion();
  }
  m_Strand->RunAll();
  EXPECT_EQ(m_Callbacks->Outcomes(), 1u);
  EXPECT_EQ(m_Script->Created(), c.failingPhase + 1);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, HandshakeFailureTest,
    ::testing::Values(
        FailureCase{"ClientKeyExchange", Endpoint::Client, 0,
                    MakeError(ErrorCode::IllegalParameter, "server hello cipher suite: 4868"), 8,
                    "client: key exchange: server hello cipher suite: 4868"},
        FailureCase{"ServerParametersTransport", Endpoint::Client, 1,
                    ksresult::Error(boost::system::errc::make_error_code(boost::system::errc::connection_reset),
                                    "receive: peer closed"),
                    std::nullopt, "client: server parameters: receive: peer closed"},
        FailureCase{"ClientServerAuthentication", Endpoint::Client, 2,
                    MakeError(ErrorCode::IllegalParameter, "certificate verify"), 8,
                    "client: server authentication: certificate verify"},
        FailureCase{"ServerKeyExchange", Endpoint::Server, 0,
                    MakeError(ErrorCode::HandshakeFailure, "no common cipher suite"), 3,
                    "server: key exchange: no common cipher suite"},
        FailureCase{"ServerClientAuthenticationWithoutText", Endpoint::Server, 3,
                    MakeError(ErrorCode::CertificateRequired), 16, "server: client authentication"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(HandshakeDriverTest, AlertCompletionRunningInlineStillReportsFromTheStrand) {
  m_Callbacks->completeAlertsInline = true;
  auto handshake = RunTo(Endpoint::Client, 1);
  FailPhase(1, MakeError(ErrorCode::DecodeError, "encrypted extensions"));
  EXPECT_EQ(m_Callbacks->Outcomes(), 1u);
  EXPECT_FALSE(m_Callbacks->reentered) << "HandshakeFinished ran inside SendAlertRecord";
}

TEST_F(HandshakeDriverTest, ReleasedBeforeTheStartTaskNeverStarts) {
  auto handshake = StartHandshake(Endpoint::Client);
  handshake.reset();
  m_Strand->RunAll();
  EXPECT_EQ(m_Script->Created(), 0u);
  EXPECT_TRUE(m_Journal->Events().empty());
}

// The owner releasing the handshake releases the running phase; a
// completion that still arrives from it changes nothing.
TEST_F(HandshakeDriverTest, ReleasedDuringAPhaseReportsNothing) {
  for (std::size_t index = 0; index < 4; ++index) {
    SCOPED_TRACE(index);
    m_Journal = std::make_shared<Journal>();
    m_Script = std::make_shared<Script>();
    m_Callbacks = std::make_shared<RecordingCallbacks>(m_Journal);
    auto handshake = RunTo(Endpoint::Server, index);
    PhaseCompletion late = m_Script->Phase(index)->completion;
    handshake.reset();
    EXPECT_FALSE(m_Script->Phase(index)) << "the phase outlived the handshake";
    const auto events = m_Journal->Events();
    late(MakeError(ErrorCode::InternalError, "late"));
    late(KeyExchangeData());
    m_Strand->RunAll();
    EXPECT_EQ(m_Journal->Events(), events);
    EXPECT_EQ(m_Callbacks->Outcomes(), 0u);
  }
}

TEST_F(HandshakeDriverTest, ReleasedWhileTheAlertIsPendingReportsNothing) {
  auto handshake = RunTo(Endpoint::Client, 2);
  FailPhase(2, MakeError(ErrorCode::BadCertificate, "chain"));
  ASSERT_EQ(m_Callbacks->alertCompletions.size(), 1u);
  handshake.reset();
  // Even a transport that ignores the released connection reaches nothing.
  m_Callbacks->alertCompletions[0]();
  m_Strand->RunAll();
  EXPECT_EQ(m_Callbacks->Outcomes(), 0u);
}

TEST_F(HandshakeDriverTest, ReleasedAfterCompletionPostedButBeforeItRanReportsNothing) {
  auto handshake = RunTo(Endpoint::Client, 3);
  m_Script->Phase(3)->completion(KeyExchangeData());
  EXPECT_EQ(m_Strand->Pending(), 1u);
  handshake.reset();
  m_Strand->RunAll();
  EXPECT_EQ(m_Callbacks->Outcomes(), 0u);
}

// A phase that completes twice, or an earlier phase that completes late,
// must not start a step twice or report a second outcome.
TEST_F(HandshakeDriverTest, RepeatedAndStaleCompletionsAreIgnored) {
  auto handshake = RunTo(Endpoint::Client, 1);
  auto keyExchange = m_Script->Phase(0);
  EXPECT_FALSE(keyExchange) << "the finished key exchange is released when the next phase starts";
  PhaseCompletion parameters = m_Script->Phase(1)->completion;
  CompletePhase(1);
  parameters(KeyExchangeData());
  m_Strand->RunAll();
  EXPECT_EQ(m_Script->Created(), 3u);

  CompletePhase(2);
  PhaseCompletion clientAuthentication = m_Script->Phase(3)->completion;
  CompletePhase(3);
  clientAuthentication(MakeError(ErrorCode::DecryptError, "after the end"));
  m_Strand->RunAll();
  ASSERT_EQ(m_Callbacks->Outcomes(), 1u);
  EXPECT_TRUE(m_Callbacks->outcomes[0].HasValue());
  EXPECT_TRUE(m_Callbacks->alertCompletions.empty());
  // The finished phase stays with the handshake.
  EXPECT_TRUE(m_Script->Phase(3));
}

TEST_F(HandshakeDriverTest, ErrorAfterAFailureIsIgnored) {
  auto handshake = RunTo(Endpoint::Server, 1);
  PhaseCompletion parameters = m_Script->Phase(1)->completion;
  FailPhase(1, ksresult::Error(boost::system::errc::make_error_code(boost::system::errc::timed_out), "slow"));
  parameters(MakeError(ErrorCode::DecodeError, "again"));
  parameters(KeyExchangeData());
  m_Strand->RunAll();
  EXPECT_EQ(m_Callbacks->Outcomes(), 1u);
  EXPECT_TRUE(m_Callbacks->alertCompletions.empty());
  EXPECT_EQ(m_Script->Created(), 2u);
}

// Phases answering from their own threads: every call into the phases and
// the callbacks still comes from the strand, one at a time.
TEST(HandshakeDriverStrandTest, EveryStepRunsOnTheStrandWhenPhasesAnswerFromOtherThreads) {
  boost::asio::io_context ioContext;
  auto work = boost::asio::make_work_guard(ioContext);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&ioContext] { ioContext.run(); });
  }
  {
    auto strand = std::make_shared<ksasyncwrapper::AsioStrand>(ioContext);
    auto journal = std::make_shared<Journal>();
    auto script = std::make_shared<Script>();
    script->completeOnOtherThread = true;
    script->strand = strand;
    auto callbacks = std::make_shared<RecordingCallbacks>(journal);
    callbacks->strand = strand;
    for (const Endpoint endpoint : {Endpoint::Client, Endpoint::Server}) {
      auto handshake = Handshake::Start(ksstd::nn_checked(strand),
                                        ksstd::nn_make_unique<ScriptedPhases>(endpoint, script, journal),
                                        ksstd::nn_checked(callbacks), TaggingFactory);
      const std::size_t expected = endpoint == Endpoint::Client ? 1 : 2;
      EXPECT_TRUE(ksstd::testing::WaitUntil([&] { return callbacks->Outcomes() == expected; }));
    }
    EXPECT_FALSE(callbacks->offStrand);
    EXPECT_FALSE(script->createdOffStrand);
    EXPECT_FALSE(callbacks->reentered);
    for (const auto& outcome : callbacks->outcomes) {
      EXPECT_TRUE(outcome.HasValue()) << outcome.GetError();
    }
  }
  work.reset();
  for (auto& worker : workers) {
    worker.join();
  }
}

}  // namespace
}  // namespace kslowleveltls::Handshake
