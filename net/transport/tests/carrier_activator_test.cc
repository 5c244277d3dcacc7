// Carrier activators, the carrier producer container and the TCP reconnect
// logic: what happens to a carrier around its production and after its
// connection broke.

#include "net/transport/carrier_activator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/carrier_container.h"
#include "net/transport/carrier_producer_container.h"
#include "net/transport/carrier_reconnect_logic.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/connection_manager.h"
#include "net/transport/send_queue.h"
#include "net/transport/testing/fake_carrier.h"
#include "net/transport/testing/fake_connection.h"
#include "net/transport/testing/fake_remote_session.h"
#include "net/transport/testing/queue_strand.h"

namespace ksasiolib {
namespace {

using ksnetworkprotocol::CarrierType;
using ksstd::testing::CapturingLog;
using ksstd::testing::FakeSteadyTimerFactory;
using ksstd::testing::FakeTimerQueue;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeCarrier;
using testing::FakeRemoteSession;
using testing::QueueStrand;

// A session whose strand the test runs.
struct SessionOnStrand {
  SessionOnStrand() { session->strand = strand; }
  ~SessionOnStrand() { strand->RunAll(); }

  std::shared_ptr<QueueStrand> strand = std::make_shared<QueueStrand>();
  std::shared_ptr<FakeRemoteSession> session = std::make_shared<FakeRemoteSession>();
};

// --- activators -----------------------------------------------------------------

TEST(CarrierActivatorTest, EachActivatorStartsTheTestsAndDoesItsOwnPartOnTheStrand) {
  struct Case {
    const char* name;
    CarrierActivator (*make)(ICarrier::BandwidthTestCallback);
    bool activationWorks;
    int activations;
    bool asksPartner;
  };
  const Case cases[] = {
      {"default", &MakeCarrierActivator<DefaultCarrierActivator>, true, 0, false},
      {"request switch", &MakeCarrierActivator<RequestSwitchCarrierActivator>, true, 0, true},
      {"supportive", &MakeCarrierActivator<SupportiveCarrierActivator>, true, 1, false},
      {"supportive, activation fails", &MakeCarrierActivator<SupportiveCarrierActivator>, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOnStrand s;
    auto timers = std::make_shared<FakeTimerQueue>();
    CarrierContainer container(*s.session, std::make_unique<FakeSteadyTimerFactory>(timers), true);
    auto router = s.session->AddCarrier(CarrierType::Router);
    auto partner = s.session->AddCarrier(CarrierType::UdpToPartner);
    container.InsertCarrier(router);
    container.InsertCarrier(partner);
    partner->activateResult = c.activationWorks;
    int factoryCalls = 0;
    CarrierActivator activator = c.make([&factoryCalls](const std::shared_ptr<ICarrier>&, int, int) {
      ++factoryCalls;
      return std::unique_ptr<IBandwidthEstimator>();
    });

    // From the producer's thread: nothing happens before the strand runs.
    activator(partner, container);
    EXPECT_EQ(partner->bandwidthTestStarts, 0);
    s.strand->RunAll();

    EXPECT_EQ(partner->bandwidthTestStarts, 1);
    ASSERT_TRUE(partner->bandwidthFactory);
    partner->bandwidthFactory(partner, 1400, 5);
    EXPECT_EQ(factoryCalls, 1) << "the producer's callback reaches the carrier";
    EXPECT_EQ(partner->activations, c.activations);
    EXPECT_EQ(s.session->sent.size(), c.asksPartner ? 1u : 0u);
    if (c.asksPartner && !s.session->sent.empty()) {
      const auto [length, bytes] = s.session->sent[0].command.GetData();
      const auto message = ksnetworkprotocol::tCarrierSwitch::Parse(bytes, length);
      ASSERT_TRUE(message.has_value());
      EXPECT_EQ(message->carrier, CarrierType::UdpToPartner);
      EXPECT_EQ(message->state, 1u);
    }
    EXPECT_EQ(container.GetActiveCarrier(), CarrierType::Router) << "no activator switches by itself";
  }
}

// --- carrier producer container ----------------------------------------------------

class RecordingProducer final : public CarrierProducer {
 public:
  int stops = 0;

 protected:
  void OnStop() override { ++stops; }
};

class TestProducerContainer final : public CarrierProducerContainer {
 public:
  using CarrierProducerContainer::CarrierProducerContainer;

  std::shared_ptr<CarrierProducer> CreateCarrierProducer(CarrierType type, bool activePartner) override {
    if (producible.count(type) == 0) {
      return CarrierProducerContainer::CreateCarrierProducer(type, activePartner);
    }
    auto producer = std::make_shared<RecordingProducer>();
    made.push_back(producer);
    return producer;
  }
  void PassCmdToCarrierProducer(const CCommand& command) override { passed.push_back(command.GetType()); }

  std::set<CarrierType> producible{CarrierType::UdpToPartner, CarrierType::UdpToRouter};
  std::vector<std::shared_ptr<RecordingProducer>> made;
  std::vector<uint16_t> passed;
};

struct Completion {
  CarrierType type;
  std::shared_ptr<ICarrier> carrier;
  bool hasActivator;
};

class CarrierProducerContainerTest : public ::testing::Test {
 protected:
  CarrierProducerContainer::RequestCompletion Record() {
    return [this](CarrierType type, const std::shared_ptr<ICarrier>& carrier, CarrierActivator activator) {
      completions.push_back({type, carrier, static_cast<bool>(activator)});
    };
  }
  void Request(CarrierProducerContainer& target, CarrierType type) {
    s.strand->RunOnStrand([&] { target.RequestNewCarrier(type, true, Record()); });
  }

  CapturingLog log;
  SessionOnStrand s;
  TestProducerContainer producers{*s.session};
  std::vector<Completion> completions;
};

TEST_F(CarrierProducerContainerTest, BaseContainerAnswersEveryRequestAtOnceWithoutACarrier) {
  CarrierProducerContainer base(*s.session);
  base.RequestNewCarrier(CarrierType::UdpToPartner, true, Record());
  EXPECT_TRUE(completions.empty()) << "called off the strand: the answer waits for it";
  s.strand->RunAll();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].type, CarrierType::UdpToPartner);
  EXPECT_EQ(completions[0].carrier, nullptr);
  EXPECT_TRUE(completions[0].hasActivator);
  EXPECT_TRUE(log.Contains(L"CarrierContainer::CreateCarrierProducer: carrier UdpToPartner cannot be requested"));
  // Out of range: answered the same way, never stored.
  Request(base, static_cast<CarrierType>(7));
  EXPECT_EQ(completions.size(), 2u);
}

TEST_F(CarrierProducerContainerTest, ProducedCarrierIsDeliveredOnceOnTheStrand) {
  Request(producers, CarrierType::UdpToPartner);
  ASSERT_EQ(producers.made.size(), 1u);
  EXPECT_TRUE(completions.empty());

  auto carrier = std::make_shared<FakeCarrier>(CarrierType::UdpToPartner, L"203.0.113.9");
  CarrierProductionResult result{CarrierType::UdpToPartner, carrier, NoOpCarrierActivator()};
  producers.CarrierCreatedCallback(result);
  EXPECT_TRUE(completions.empty()) << "posted to the strand";
  s.strand->RunAll();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].carrier, carrier);
  EXPECT_TRUE(completions[0].hasActivator);
  EXPECT_EQ(producers.made[0]->stops, 1);

  // A late second result finds the entry idle.
  producers.CarrierCreatedCallback(result);
  s.strand->RunAll();
  EXPECT_EQ(completions.size(), 1u);
  EXPECT_EQ(producers.made[0]->stops, 1);
  // The type can be requested again.
  Request(producers, CarrierType::UdpToPartner);
  EXPECT_EQ(producers.made.size(), 2u);
}

TEST_F(CarrierProducerContainerTest, DuplicateRequestKeepsOneProducerAndAnswersTheSecondWithoutCarrier) {
  Request(producers, CarrierType::UdpToRouter);
  Request(producers, CarrierType::UdpToRouter);
  EXPECT_EQ(producers.made.size(), 1u);
  EXPECT_TRUE(log.Contains(L"RequestNewCarrier: duplicate request for carrier UdpToRouter"));
  ASSERT_EQ(completions.size(), 1u) << "the second requester is not left waiting";
  EXPECT_EQ(completions[0].carrier, nullptr);

  auto carrier = std::make_shared<FakeCarrier>(CarrierType::UdpToRouter, L"203.0.113.9");
  producers.CarrierCreatedCallback({CarrierType::UdpToRouter, carrier, NoOpCarrierActivator()});
  s.strand->RunAll();
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[1].carrier, carrier) << "the first request gets the carrier";
}

TEST_F(CarrierProducerContainerTest, ResultAfterStopStillReachesTheSession) {
  Request(producers, CarrierType::UdpToPartner);
  producers.StopCarrierProducers();
  producers.StopCarrierProducers();
  EXPECT_EQ(producers.made[0]->stops, 1) << "stop is one-shot";
  producers.CarrierCreatedCallback({CarrierType::UdpToPartner, nullptr, NoOpCarrierActivator()});
  s.strand->RunAll();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].carrier, nullptr);
  EXPECT_EQ(producers.made[0]->stops, 1);
}

TEST_F(CarrierProducerContainerTest, EntriesAndCommandsForProducers) {
  // No producer yet: the session is asked for a (passive) carrier first.
  auto* entry = producers.GetProducerEntry(CarrierType::UdpToRouter);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(s.session->carrierRequests.size(), 1u);
  EXPECT_EQ(s.session->carrierRequests[0].type, CarrierType::UdpToRouter);
  EXPECT_FALSE(s.session->carrierRequests[0].activePartner);
  Request(producers, CarrierType::UdpToRouter);
  EXPECT_EQ(producers.GetProducerEntry(CarrierType::UdpToRouter)->producer, producers.made[0]);
  EXPECT_EQ(s.session->carrierRequests.size(), 1u);
  EXPECT_EQ(producers.GetProducerEntry(static_cast<CarrierType>(5)), nullptr);

  producers.ProcessCarrierProducerCmd(CCommand(CMD_CARRIER_SWITCH, uint64_t{0}));
  EXPECT_TRUE(producers.passed.empty());
  s.strand->RunAll();
  EXPECT_EQ(producers.passed, std::vector<uint16_t>{CMD_CARRIER_SWITCH});
}

// --- reconnect logic --------------------------------------------------------------

class FakeConnectionFactory final : public ICarrierConnectionFactory {
 public:
  struct ConnectCall {
    std::shared_ptr<IConnection> connection;
    std::string host;
    uint16_t port;
    std::optional<ksnetworkutils::ProxyOptions> proxy;
    seconds timeout;
    ConnectHandler handler;
  };

  FakeConnectionFactory(ksasyncwrapper::ISteadyTimerFactory& timers, IAsioStatistics& statistics,
                        IConnectionManager& registry)
      : m_Timers(timers), m_Statistics(statistics), m_Registry(registry) {}

  std::shared_ptr<IConnection> CreateConnectionForCarrier(ConnectionProtocol protocol, ConnectionPortKind portIndex,
                                                          const std::shared_ptr<ICarrier>&) override {
    ++created;
    if (!canBuild) {
      return nullptr;
    }
    return std::make_shared<testing::FakeConnection>(portIndex, protocol,
                                                     std::make_unique<ReliableSocketSendQueue>(
                                                         ReliableSocketSendQueue::kUnlimited),
                                                     m_Timers, m_Statistics, m_Registry,
                                                     std::make_shared<ksstd::SynchronousDispatcher>());
  }
  void Connect(const std::shared_ptr<IConnection>& connection, const std::string& host, uint16_t port,
               const std::optional<ksnetworkutils::ProxyOptions>& proxy, seconds timeout,
               ConnectHandler handler) override {
    connects.push_back({connection, host, port, proxy, timeout, std::move(handler)});
  }

  bool canBuild = true;
  int created = 0;
  std::vector<ConnectCall> connects;

 private:
  ksasyncwrapper::ISteadyTimerFactory& m_Timers;
  IAsioStatistics& m_Statistics;
  IConnectionManager& m_Registry;
};

class CarrierReconnectLogicTest : public ::testing::Test {
 protected:
  CarrierReconnectLogicTest() {
    carrier->session = s.session;
    carrier->supportsEndSession = true;
  }
  ~CarrierReconnectLogicTest() override {
    // Connections hold their registry; let them go first.
    for (auto& call : factory->connects) {
      registry.RemoveConnection(call.connection);
    }
  }

  bool Start(bool immediate = false, std::optional<ksnetworkutils::ProxyOptions> proxy = std::nullopt) {
    return logic.StartReconnectAsClient(carrier, "relay.example.net", 5938, Port5938, ConnectionProtocol::Tcp,
                                        [this] { ++readyCalls; }, proxy, immediate);
  }
  void Advance(milliseconds step) {
    timers->Advance(step);
    s.strand->RunAll();
  }

  CapturingLog log;
  SessionOnStrand s;
  std::shared_ptr<FakeTimerQueue> timers = std::make_shared<FakeTimerQueue>();
  FakeSteadyTimerFactory connectionTimers{timers};
  CAsioStatistics statistics;
  ConnectionManager registry{statistics};
  std::shared_ptr<FakeConnectionFactory> factory =
      std::make_shared<FakeConnectionFactory>(connectionTimers, statistics, registry);
  CarrierReconnectLogic logic{std::make_unique<FakeSteadyTimerFactory>(timers), factory, &registry, &statistics};
  std::shared_ptr<FakeCarrier> carrier = std::make_shared<FakeCarrier>(CarrierType::Router, L"192.0.2.7");
  int readyCalls = 0;
};

TEST_F(CarrierReconnectLogicTest, FirstAttemptAtOnceThenOneFourAndFiveSeconds) {
  EXPECT_TRUE(Start());
  EXPECT_TRUE(logic.IsReconnecting());
  EXPECT_EQ(factory->created, 1);
  const int waits[] = {1000, 4000, 5000, 5000, 5000};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Start());
    Advance(milliseconds(waits[i] - 1));
    EXPECT_EQ(factory->created, static_cast<int>(i) + 1);
    Advance(milliseconds(1));
    EXPECT_EQ(factory->created, static_cast<int>(i) + 2);
  }
}

TEST_F(CarrierReconnectLogicTest, RunMakesTwentyThreeAttemptsUntilASuccessResetsIt) {
  for (int i = 0; i < 23; ++i) {
    EXPECT_TRUE(Start(true)) << i;
  }
  EXPECT_EQ(factory->created, 23);
  EXPECT_FALSE(Start(true));
  EXPECT_EQ(factory->created, 23);
  logic.ReconnectSucceeded();
  EXPECT_FALSE(logic.IsReconnecting());
  EXPECT_EQ(logic.GetTotalReconnectCount(), 1u);
  EXPECT_TRUE(Start());
  EXPECT_EQ(factory->created, 24) << "a new run starts at once";
}

TEST_F(CarrierReconnectLogicTest, AttemptAddsRegistersAndConnectsTheNewConnection) {
  ASSERT_TRUE(Start());
  ASSERT_EQ(factory->connects.size(), 1u);
  const auto& call = factory->connects[0];
  EXPECT_EQ(call.host, "relay.example.net");
  EXPECT_EQ(call.port, 5938);
  EXPECT_EQ(call.timeout, seconds(5));
  ASSERT_EQ(carrier->addedConnections.size(), 1u);
  EXPECT_EQ(carrier->addedConnections[0], call.connection);
  EXPECT_EQ(carrier->calls.back(), L"AddConnection:" + std::to_wstring(s.session->readSize));
  EXPECT_EQ(registry.GetConnection(call.connection->GetConnectionId()), call.connection);

  call.handler(0);  // failed: the connection's own handling
  EXPECT_EQ(readyCalls, 0);
  call.handler(ICarrierConnectionFactory::kConnected);
  EXPECT_EQ(readyCalls, 1);
  EXPECT_TRUE(log.Contains(L"StartReconnectAsClientInternal: TCP connect successful"));
}

TEST_F(CarrierReconnectLogicTest, RefusalsAndStoppedWaits) {
  carrier->supportsEndSession = false;
  EXPECT_FALSE(Start());
  EXPECT_FALSE(logic.IsReconnecting());
  carrier->supportsEndSession = true;

  // A wait cancelled before it expires makes no attempt.
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Start());
  logic.CancelReconnect();
  Advance(milliseconds(10000));
  EXPECT_EQ(factory->created, 1);

  // A kind the factory cannot build is logged and not connected.
  factory->canBuild = false;
  ASSERT_TRUE(Start(true));
  EXPECT_EQ(factory->created, 2);
  EXPECT_EQ(factory->connects.size(), 1u);
  EXPECT_TRUE(log.Contains(L"StartReconnectAsClientInternal: Not Supported ConnectionType 'Type_Tcp'",
                           kslogging::Critical));
}

TEST_F(CarrierReconnectLogicTest, ReconnectAsServerCountsTowardsTheTotal) {
  ASSERT_TRUE(Start());
  logic.FinishReconnectAsServer(41, s.session);
  EXPECT_FALSE(logic.IsReconnecting());
  EXPECT_EQ(logic.GetTotalReconnectCount(), 1u);
  EXPECT_EQ(statistics.GetCounter(CarrierReconnectLogic::kServerReconnectCounter), 1u);
  EXPECT_TRUE(log.Contains(L"FinishReconnectAsServer: AckNumber: 41, TotalReconnectCount 1"));
}

TEST(CarrierReconnectProxyTextTest, NamesHostPortAndUserNeverThePassword) {
  struct Case {
    std::optional<ksnetworkutils::ProxyOptions> proxy;
    std::wstring expected;
  };
  ksnetworkutils::ProxyOptions withUser;
  withUser.host = L"proxy.lan";
  withUser.port = 3128;
  withUser.user = L"bob";
  withUser.password = L"secret";
  ksnetworkutils::ProxyOptions withoutUser;
  withoutUser.host = L"proxy.lan";
  withoutUser.port = 8080;
  const Case cases[] = {
      {std::nullopt, L""},
      {ksnetworkutils::ProxyOptions{}, L""},
      {withUser, L", proxy: proxy.lan:3128 user=bob"},
      {withoutUser, L", proxy: proxy.lan:8080 user="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CarrierReconnectLogic::ProxyText(c.proxy), c.expected);
  }
}

}  // namespace
}  // namespace ksasiolib
