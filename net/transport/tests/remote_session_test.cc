#include "net/transport/remote_session_impl.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/manual_dispatcher.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/carrier_deactivation_state.h"
#include "net/transport/carrier_producer_container.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/connection_manager.h"
#include "net/transport/process_command_handler.h"
#include "net/transport/send_queue.h"
#include "net/transport/testing/fake_carrier.h"
#include "net/transport/testing/fake_connection.h"
#include "net/transport/testing/fake_router_command_relay.h"

namespace ksasiolib {
namespace {

using ksnetworkprotocol::CarrierType;
using testing::FakeCarrier;

// Records what reaches the handler operations the session calls.
class RecordingHandler final : public ProcessCommandHandlerBase {
 public:
  RecordingHandler(IRemoteSession& owner, Services services)
      : ProcessCommandHandlerBase(&owner, nullptr, nullptr, std::move(services)) {}

  void ProcessGatewayCommand(const CCommand& command, CarrierType carrier, const AckPtr&) override {
    Add(L"Gateway", command, carrier);
  }
  void ProcessRoutedData(const CCommand& command) override { Add(L"Routed", command); }
  void CmdDataStream(const CCommand& command) override { Add(L"Stream", command); }
  void CmdDataBucketStream(const CCommand& command, CarrierType carrier) override {
    Add(L"Bucket", command, carrier);
  }
  void CmdDataBucketStreamAck(const CCommand& command) override { Add(L"BucketAck", command); }
  void CmdDataDirected(const CCommand& command) override { Add(L"Directed", command); }
  void OnSessionOver() override { calls.push_back(L"SessionOver"); }
  void Stop(const std::shared_ptr<ICarrier>& removed, bool flag) override {
    calls.push_back(std::wstring(L"Stop:") + (removed ? L"carrier" : L"none") + (flag ? L":1" : L":0"));
  }
  void Shutdown(std::function<void()> completion) override {
    calls.push_back(L"Shutdown");
    if (completion) completion();
  }

  std::vector<std::wstring> calls;

 private:
  void Add(const wchar_t* name, const CCommand& command, std::optional<CarrierType> carrier = std::nullopt) {
    std::wstring call = std::wstring(name) + L":" + std::to_wstring(command.GetType());
    if (carrier) call += L":" + std::to_wstring(static_cast<uint32_t>(*carrier));
    calls.push_back(call);
  }
};

class NullProducer final : public CarrierProducer {
 protected:
  void OnStop() override {}
};

class TestProducers final : public CarrierProducerContainer {
 public:
  using CarrierProducerContainer::CarrierProducerContainer;
  void Clear() override { ++clears; }
  std::shared_ptr<CarrierProducer> CreateCarrierProducer(CarrierType, bool) override {
    return std::make_shared<NullProducer>();
  }
  void PassCmdToCarrierProducer(const CCommand& command) override { passed.push_back(command.GetType()); }

  int clears = 0;
  std::vector<uint16_t> passed;
};

CCommand Command(uint16_t type, bool lossTolerant = false) {
  CCommand command(type, nullptr, 0);
  if (lossTolerant) command.SetFlags(kDefaultCommandFlags | kCommandLossTolerant);
  return command;
}

std::vector<uint16_t> Types(const std::vector<CCommand>& commands) {
  std::vector<uint16_t> types;
  for (const auto& command : commands) types.push_back(command.GetType());
  return types;
}

// Counts the calls of one handler and keeps the codes it got.
struct HandlerProbe {
  std::shared_ptr<std::vector<boost::system::error_code>> codes = std::make_shared<std::vector<boost::system::error_code>>();
  IRemoteSession::CompletionHandler Handler() const {
    return [codes = codes](const boost::system::error_code& error) { codes->push_back(error); };
  }
  std::size_t Calls() const { return codes->size(); }
};

class RemoteSessionTest : public ::testing::Test {
 protected:
  ~RemoteSessionTest() override {
    // Sessions must go before the manager they report to.
    for (const auto& session : manager.GetAllRemoteSessions()) manager.RemoveRemoteSession(*session);
    strand->RunAll();
    io->RunAll();
  }

  RemoteSessionArguments Arguments(IRemoteSessionManager* sessionManager = nullptr) {
    RemoteSessionArguments arguments;
    arguments.factories.commandHandlerFactory = [this](IRemoteSession& session) {
      ProcessCommandHandlerBase::Services services;
      services.relayFactory = relayFactory;
      services.ioService = io;
      return std::make_unique<RecordingHandler>(session, services);
    };
    arguments.factories.carrierProducerFactory = [](IRemoteSession& session) {
      return std::make_unique<TestProducers>(session);
    };
    arguments.strand = strand;
    arguments.timerFactory = std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(timers);
    arguments.statistics = &statistics;
    arguments.manager = sessionManager != nullptr ? sessionManager : &manager;
    arguments.carrierMaker = [this](const CarrierMakeRequest& request) {
      made.push_back(request.carrierType);
      madeReadSizes.push_back(request.readSize);
      lastMade = std::make_shared<FakeCarrier>(request.carrierType, L"192.0.2.1");
      return lastMade;
    };
    arguments.ioService = io;
    return arguments;
  }

  std::shared_ptr<RemoteSession> Make(SessionDirection direction = SessionDirection::Outgoing,
                                      SessionType type = SessionType::RoutingSession) {
    std::shared_ptr<IRemoteSession> session =
        direction == SessionDirection::Outgoing ? CreateOutgoingRemoteSession(nullptr, type, Arguments())
                                                : CreateIncomingRemoteSession(nullptr, Arguments());
    return std::static_pointer_cast<RemoteSession>(session);
  }

  static std::shared_ptr<FakeCarrier> AddFake(RemoteSession& session, CarrierType type) {
    auto carrier = std::make_shared<FakeCarrier>(type, L"198.51.100.1");
    session.GetCarrierContainer().InsertCarrier(carrier);
    return carrier;
  }

  static RecordingHandler& Handler(RemoteSession& session) {
    return static_cast<RecordingHandler&>(*session.GetProcessCommandHandler());
  }

  void Run() {
    strand->RunAll();
    io->RunAll();
  }

  ksstd::testing::CapturingLog log;
  CAsioStatistics statistics;
  RemoteSessionManager manager{statistics};
  std::shared_ptr<ksstd::testing::ManualDispatcher> strand = std::make_shared<ksstd::testing::ManualDispatcher>();
  std::shared_ptr<ksstd::testing::ManualDispatcher> io = std::make_shared<ksstd::testing::ManualDispatcher>();
  std::shared_ptr<ksstd::testing::FakeTimerQueue> timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  std::shared_ptr<testing::FakeRouterCommandRelayFactory> relayFactory =
      std::make_shared<testing::FakeRouterCommandRelayFactory>();
  std::vector<CarrierType> made;
  std::vector<uint64_t> madeReadSizes;
  std::shared_ptr<FakeCarrier> lastMade;
};

// ---------------------------------------------------------------------------
// Send path

TEST_F(RemoteSessionTest, EachCarrierChoiceReachesItsCarrier) {
  struct Case {
    const char* name;
    bool lossTolerant;
    CarrierType choice;
    std::optional<CarrierType> expected;  // none: the request fails
  };
  const Case cases[] = {
      {"best, reliable -> primary", false, CarrierType::BestCarrier, CarrierType::Router},
      {"best, loss-tolerant -> prefer lossy", true, CarrierType::BestCarrier, CarrierType::UdpToRouter},
      {"primary", false, CarrierType::PrimaryCarrier, CarrierType::Router},
      {"passive", false, CarrierType::PassiveCarrier, CarrierType::UdpToPartner},
      {"prefer lossy", false, CarrierType::PreferLossy, CarrierType::UdpToRouter},
      {"concrete", true, CarrierType::UdpToPartner, CarrierType::UdpToPartner},
      {"concrete missing", false, CarrierType::WebRtcP2P, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = Make();
    std::map<CarrierType, std::shared_ptr<FakeCarrier>> carriers;
    for (CarrierType type : {CarrierType::Router, CarrierType::UdpToPartner, CarrierType::UdpToRouter}) {
      carriers[type] = AddFake(*session, type);
    }
    HandlerProbe completion, acknowledged;
    session->SendCCommandAsync(Command(CMD_DATA, c.lossTolerant), completion.Handler(), acknowledged.Handler(),
                               c.choice);
    Run();

    for (const auto& [type, carrier] : carriers) {
      if (c.expected && type == *c.expected) {
        ASSERT_EQ(carrier->sends.size(), 1u);
        EXPECT_EQ(Types(carrier->sends[0].commands), std::vector<uint16_t>{CMD_DATA});
        EXPECT_TRUE(carrier->sends[0].completion && carrier->sends[0].acknowledged);
      } else {
        EXPECT_TRUE(carrier->sends.empty()) << static_cast<uint32_t>(type);
      }
    }
    if (!c.expected) {
      ASSERT_EQ(completion.Calls(), 1u);
      ASSERT_EQ(acknowledged.Calls(), 1u);
      EXPECT_EQ((*completion.codes)[0], error::make_error_code(error::CarrierMissing));
      EXPECT_EQ((*acknowledged.codes)[0], error::make_error_code(error::CarrierMissing));
      EXPECT_TRUE(log.Contains(L"Carrier WebRtcP2P is null!"));
    } else {
      EXPECT_EQ(completion.Calls() + acknowledged.Calls(), 0u);
    }
  }
}

TEST_F(RemoteSessionTest, BestCarrierListsSendLossTolerantCommandsFirstAndEachHandlerOnce) {
  struct Case {
    const char* name;
    std::vector<CCommand> commands;
    std::vector<uint16_t> lossy;
    std::vector<uint16_t> reliable;
    bool completionWithLossy;
  };
  const Case cases[] = {
      {"mixed, last loss-tolerant",
       {Command(1), Command(2, true), Command(3), Command(4, true)},
       {2, 4},
       {1, 3},
       true},
      {"mixed, last reliable", {Command(2, true), Command(1)}, {2}, {1}, false},
      {"only loss-tolerant", {Command(2, true), Command(4, true)}, {2, 4}, {}, true},
      {"only reliable", {Command(1), Command(3)}, {}, {1, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = Make();
    auto router = AddFake(*session, CarrierType::Router);
    auto lossyCarrier = AddFake(*session, CarrierType::UdpToRouter);
    HandlerProbe completion, acknowledged;
    session->SendCCommandAsync(c.commands, completion.Handler(), acknowledged.Handler());
    Run();

    ASSERT_EQ(lossyCarrier->sends.size(), c.lossy.empty() ? 0u : 1u);
    ASSERT_EQ(router->sends.size(), c.reliable.empty() ? 0u : 1u);
    if (!c.lossy.empty()) {
      EXPECT_EQ(Types(lossyCarrier->sends[0].commands), c.lossy);
      // The peer never acknowledges loss-tolerant commands.
      EXPECT_FALSE(lossyCarrier->sends[0].acknowledged);
    }
    if (!c.reliable.empty()) {
      EXPECT_EQ(Types(router->sends[0].commands), c.reliable);
      EXPECT_TRUE(router->sends[0].acknowledged);
      EXPECT_EQ(static_cast<bool>(router->sends[0].completion), !c.completionWithLossy);
    }

    // The carriers report success for everything they got.
    for (auto* carrier : {lossyCarrier.get(), router.get()}) {
      for (auto& send : carrier->sends) {
        if (send.completion) send.completion({});
        if (send.acknowledged) send.acknowledged({});
      }
    }
    EXPECT_EQ(completion.Calls(), 1u);
    EXPECT_EQ(acknowledged.Calls(), 1u);
  }
}

TEST_F(RemoteSessionTest, EmptyListWithBestCarrierSucceedsWithoutSending) {
  auto session = Make();
  auto router = AddFake(*session, CarrierType::Router);
  HandlerProbe completion, acknowledged;
  session->SendCCommandAsync(std::vector<CCommand>{}, completion.Handler(), acknowledged.Handler());
  Run();
  EXPECT_TRUE(router->sends.empty());
  ASSERT_EQ(completion.Calls(), 1u);
  ASSERT_EQ(acknowledged.Calls(), 1u);
  EXPECT_FALSE((*completion.codes)[0]);
  EXPECT_TRUE(log.Contains(L"called with empty cmd vector! handler was set, ackHandler was set"));

  // With a concrete choice the list goes to the carrier unchanged.
  session->SendCCommandAsync(std::vector<CCommand>{}, nullptr, nullptr, CarrierType::Router);
  Run();
  EXPECT_EQ(router->sends.size(), 1u);
}

TEST_F(RemoteSessionTest, SendsDuringASwitchAreHeldBackAndFollowInOrderOnce) {
  auto session = Make();
  auto router = AddFake(*session, CarrierType::Router);
  auto udp = AddFake(*session, CarrierType::UdpToPartner);
  DeactivationCallback deactivated;
  router->onDeactivate = [&](DeactivationCallback callback) { deactivated = std::move(callback); };
  strand->Post(ksstd::MakeDispatcherFunction(
      [&] { session->GetCarrierContainer().SetPrimaryCarrier(CarrierType::UdpToPartner, [](bool) {}); }));
  Run();
  ASSERT_TRUE(deactivated);
  ASSERT_EQ(session->GetActiveCarrierType(), CarrierType::Transitioning);

  HandlerProbe first, second;
  session->SendCCommandAsync(std::vector<CCommand>{Command(1), Command(2)}, first.Handler(), nullptr);
  session->PostCCommandAsync(Command(3), second.Handler(), nullptr);
  // The switch handshake itself names its carrier and is not held back.
  session->SendCCommandAsync(Command(CMD_CARRIER_SWITCH), nullptr, nullptr, CarrierType::Router);
  Run();
  EXPECT_EQ(session->GetCachedRequestCount(), 2u);
  ASSERT_EQ(router->sends.size(), 1u);
  EXPECT_EQ(Types(router->sends[0].commands), std::vector<uint16_t>{CMD_CARRIER_SWITCH});
  EXPECT_TRUE(udp->sends.empty());

  deactivated(std::make_shared<CarrierDeactivationState>(CarrierType::Router));
  Run();
  EXPECT_EQ(session->GetCachedRequestCount(), 0u);
  ASSERT_EQ(udp->sends.size(), 2u);
  EXPECT_EQ(Types(udp->sends[0].commands), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(Types(udp->sends[1].commands), std::vector<uint16_t>{3});
  EXPECT_TRUE(udp->sends[0].completion && udp->sends[1].completion);
  EXPECT_EQ(router->sends.size(), 1u);
  EXPECT_EQ(first.Calls() + second.Calls(), 0u);
}

TEST_F(RemoteSessionTest, OnlyTheUndeliveredPartOfAListIsCachedAndResent) {
  auto session = Make();
  auto router = AddFake(*session, CarrierType::Router);
  auto lossy = AddFake(*session, CarrierType::UdpToRouter);
  router->ending = true;
  HandlerProbe completion, acknowledged;
  session->SendCCommandAsync(std::vector<CCommand>{Command(1), Command(2, true)}, completion.Handler(),
                             acknowledged.Handler());
  Run();
  ASSERT_EQ(lossy->sends.size(), 1u);
  EXPECT_EQ(session->GetCachedRequestCount(), 1u);

  router->ending = false;
  session->ResendCachedSendRequests();
  Run();
  // Command 2 went out once; command 1 once, with the acknowledgement only.
  EXPECT_EQ(lossy->sends.size(), 1u);
  ASSERT_EQ(router->sends.size(), 1u);
  EXPECT_EQ(Types(router->sends[0].commands), std::vector<uint16_t>{1});
  EXPECT_FALSE(router->sends[0].completion);
  EXPECT_TRUE(router->sends[0].acknowledged);
  EXPECT_EQ(session->GetCachedRequestCount(), 0u);
}

TEST_F(RemoteSessionTest, NewSendsQueueBehindCachedOnes) {
  auto session = Make();
  auto router = AddFake(*session, CarrierType::Router);
  router->ending = true;
  session->SendCCommandAsync(Command(1), nullptr, nullptr);
  Run();
  router->ending = false;
  session->SendCCommandAsync(Command(2), nullptr, nullptr);
  Run();
  EXPECT_TRUE(router->sends.empty());
  EXPECT_EQ(session->GetCachedRequestCount(), 2u);

  session->ResendCachedSendRequests();
  Run();
  ASSERT_EQ(router->sends.size(), 2u);
  EXPECT_EQ(Types(router->sends[0].commands), std::vector<uint16_t>{1});
  EXPECT_EQ(Types(router->sends[1].commands), std::vector<uint16_t>{2});
}

TEST_F(RemoteSessionTest, CachedRequestsGoToACarrierThatArrives) {
  auto session = Make();
  auto router = AddFake(*session, CarrierType::Router);
  router->ending = true;
  session->SendCCommandAsync(Command(5), nullptr, nullptr, CarrierType::PreferLossy);
  Run();
  // PreferLossy asked for a UdpToRouter carrier; the producer delivers one.
  auto udp = std::make_shared<FakeCarrier>(CarrierType::UdpToRouter, L"198.51.100.9");
  session->GetCarrierProducers().CarrierCreatedCallback(CarrierProductionResult{CarrierType::UdpToRouter, udp, {}});
  Run();
  EXPECT_EQ(session->GetCarrier(CarrierType::UdpToRouter), udp);
  ASSERT_EQ(udp->sends.size(), 1u);
  EXPECT_EQ(Types(udp->sends[0].commands), std::vector<uint16_t>{5});
  EXPECT_TRUE(router->sends.empty());
}

TEST_F(RemoteSessionTest, CachedHandlersFailOnceWhenTheSessionEnds) {
  auto session = Make();
  auto router = AddFake(*session, CarrierType::Router);
  router->ending = true;
  HandlerProbe completion, acknowledged;
  session->SendCCommandAsync(Command(1), completion.Handler(), acknowledged.Handler());
  session->SendCCommandAsync(std::vector<CCommand>{Command(2), Command(3, true)}, completion.Handler(), nullptr);
  Run();
  // The list is held back as its two parts.
  ASSERT_EQ(session->GetCachedRequestCount(), 3u);

  session->CarrierEnded(CarrierType::Router, std::make_shared<CarrierDeactivationState>(CarrierType::Router), true);
  Run();
  ASSERT_EQ(completion.Calls(), 2u);
  ASSERT_EQ(acknowledged.Calls(), 1u);
  for (const auto& code : *completion.codes) EXPECT_EQ(code, error::make_error_code(error::RemoteSessionEnding));
  EXPECT_EQ(Handler(*session).calls, (std::vector<std::wstring>{L"SessionOver", L"Stop:carrier:1"}));
  EXPECT_EQ(manager.FindRemoteSession(session->GetRemoteSessionID()), nullptr);
  EXPECT_TRUE(router->sends.empty());
}

TEST_F(RemoteSessionTest, CachedHandlersFailOnceWhenTheSessionIsDestroyed) {
  auto session = Make();
  auto router = AddFake(*session, CarrierType::Router);
  router->ending = true;
  HandlerProbe completion, acknowledged;
  session->SendCCommandAsync(Command(1), completion.Handler(), acknowledged.Handler());
  Run();
  std::weak_ptr<RemoteSession> weak = session;
  manager.RemoveRemoteSession(*session);
  session.reset();
  Run();
  ASSERT_TRUE(weak.expired());
  ASSERT_EQ(completion.Calls(), 1u);
  ASSERT_EQ(acknowledged.Calls(), 1u);
  EXPECT_EQ((*completion.codes)[0], error::make_error_code(error::RemoteSessionEnding));
}

// ---------------------------------------------------------------------------
// Receive path

TEST_F(RemoteSessionTest, ReceivedCommandsReachTheHandlerOperationOfTheirType) {
  struct Case {
    uint16_t type;
    std::wstring call;
  };
  const Case cases[] = {
      {0, L"Gateway:0:2"},
      {89, L"Gateway:89:2"},
      {90, L"Routed:90"},
      {CMD_DATA_STREAM, L"Stream:107"},
      {CMD_DATA_STREAM_DOUBLE_LAYERED, L"Stream:118"},
      {CMD_DATA_BUCKET_STREAM, L"Bucket:116:2"},
      {CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED, L"Bucket:119:2"},
      {CMD_DATA_BUCKET_STREAM_ACK, L"BucketAck:117"},
      {CMD_DATA_DIRECTED, L"Directed:109"},
      {200, L"Routed:200"},
  };
  auto session = Make();
  for (const Case& c : cases) {
    session->ProcessCommand(Command(c.type), CarrierType::UdpToPartner);
    ASSERT_FALSE(Handler(*session).calls.empty());
    EXPECT_EQ(Handler(*session).calls.back(), c.call);
  }
  EXPECT_EQ(Handler(*session).calls.size(), std::size(cases));
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST_F(RemoteSessionTest, FactoryWrapsTheFirstConnectionCountsAndRegisters) {
  ConnectionManager registry{statistics};
  ksstd::testing::FakeSteadyTimerFactory connectionTimers(timers);
  auto connection = std::make_shared<testing::FakeConnection>(
      Port5938, ConnectionProtocol::Tcp, std::make_unique<ReliableSocketSendQueue>(ReliableSocketSendQueue::kUnlimited),
      connectionTimers, statistics, registry, strand);
  auto session = std::static_pointer_cast<RemoteSession>(
      CreateOutgoingRemoteSession(connection, SessionType::KeepAliveConnection, Arguments()));
  Run();

  EXPECT_EQ(made, std::vector<CarrierType>{CarrierType::Router});
  EXPECT_EQ(madeReadSizes, std::vector<uint64_t>{1024});
  ASSERT_TRUE(lastMade);
  EXPECT_EQ(lastMade->activations, 1);
  EXPECT_TRUE(lastMade->ip.has_value());
  EXPECT_EQ(session->GetCarrier(CarrierType::Router), lastMade);
  EXPECT_EQ(session->GetActiveCarrierType(), CarrierType::Router);
  EXPECT_EQ(static_cast<TestProducers&>(session->GetCarrierProducers()).clears, 1);
  EXPECT_EQ(session->GetRemoteSessionID(), 1u);
  EXPECT_EQ(manager.FindRemoteSession(1), session);
  EXPECT_EQ(manager.GetLiveRemoteSessionCount(), 1u);
  EXPECT_EQ(manager.GetSessionTypeCount(SessionType::KeepAliveConnection), 1u);
  EXPECT_EQ(manager.GetSessionTypeCount(SessionType::Unknown), 0u);
  EXPECT_EQ(manager.GetDirectionCount(SessionDirection::Outgoing), 1u);
  EXPECT_EQ(session->GetReadSize(), 65536u);
}

TEST_F(RemoteSessionTest, EmptyFactoryThrowsAndLeavesNothingCounted) {
  for (int which = 0; which < 2; ++which) {
    RemoteSessionArguments arguments = Arguments();
    if (which == 0) {
      arguments.factories.commandHandlerFactory = nullptr;
    } else {
      arguments.factories.carrierProducerFactory = nullptr;
    }
    EXPECT_THROW(CreateIncomingRemoteSession(nullptr, std::move(arguments)), std::bad_function_call);
  }
  EXPECT_EQ(manager.GetRemoteSessionCount(), 0u);
  EXPECT_EQ(manager.GetLiveRemoteSessionCount(), 0u);
  EXPECT_EQ(manager.GetDirectionCount(SessionDirection::Incoming), 0u);
}

TEST_F(RemoteSessionTest, ClientIdIsSetOnceAndIndexed) {
  struct Step {
    int64_t id;
    int64_t expected;
  };
  const Step steps[] = {{0, 0}, {-3, 0}, {5, 5}, {7, 5}, {5, 5}};
  auto session = Make(SessionDirection::Incoming);
  for (const Step& step : steps) {
    session->setClientID(step.id);
    EXPECT_EQ(session->GetClientID(), step.expected) << step.id;
  }
  EXPECT_TRUE(log.Contains(L"trying to set ClientID from 5 to 7"));
  session->setSessionType(SessionType::KeepAliveConnection);
  auto other = Make(SessionDirection::Incoming);
  other->setClientID(5);
  other->setSessionType(SessionType::KeepAliveConnection);
  EXPECT_EQ(manager.FindOtherIncomingSession(5, SessionType::KeepAliveConnection, session.get()), other);
}

TEST_F(RemoteSessionTest, SessionTypeIsSetOnceAndMovesTheCounts) {
  auto session = Make(SessionDirection::Incoming);
  EXPECT_EQ(manager.GetSessionTypeCount(SessionType::Unknown), 1u);
  session->setSessionType(SessionType::KeepAliveConnection);
  EXPECT_EQ(manager.GetSessionTypeCount(SessionType::Unknown), 0u);
  EXPECT_EQ(manager.GetSessionTypeCount(SessionType::KeepAliveConnection), 1u);
  session->setSessionType(SessionType::RoutingSession);
  EXPECT_EQ(session->GetSessionType(), SessionType::KeepAliveConnection);
  EXPECT_EQ(manager.GetSessionTypeCount(SessionType::RoutingSession), 0u);
  EXPECT_TRUE(log.Contains(
      L"It is not allowed to set session type from SessionType_KeepAliveConnection to SessionType_RoutingSession"));
}

TEST_F(RemoteSessionTest, ReadSizeFollowsTypeAndDirection) {
  struct Case {
    SessionDirection direction;
    SessionType type;
    uint64_t size;
  };
  const Case cases[] = {
      {SessionDirection::Incoming, SessionType::Unknown, 1024},
      {SessionDirection::Incoming, SessionType::KeepAliveConnection, 1024},
      {SessionDirection::Outgoing, SessionType::KeepAliveConnection, 65536},
      {SessionDirection::Outgoing, SessionType::MainKeepAliveConnection, 65536},
      {SessionDirection::Incoming, SessionType::RoutingSession, 65536},
      {SessionDirection::Outgoing, SessionType::DirectConnection, 65536},
      {SessionDirection::Outgoing, SessionType::Ping, 8192},
      {SessionDirection::Outgoing, SessionType::ForwardingSession, 8192},
  };
  for (const Case& c : cases) {
    auto session = Make(c.direction, c.type);
    if (c.direction == SessionDirection::Incoming) session->setSessionType(c.type);
    EXPECT_EQ(session->GetReadSize(), c.size) << SessionTypeToString(c.type);
    EXPECT_EQ(session->IsPartnerSession(),
              c.type == SessionType::RoutingSession || c.type == SessionType::DirectConnection);
  }
}

TEST_F(RemoteSessionTest, SessionNumberCounterWrapsIntoItsRange) {
  SeedSessionNumberCounter(99999999);
  EXPECT_EQ(NextSessionNumber(), 10000001u);
  EXPECT_EQ(NextSessionNumber(), 10000002u);
  SeedSessionNumberCounter(12345678);
  EXPECT_EQ(NextSessionNumber(), 12345679u);
}

TEST_F(RemoteSessionTest, ReconnectInfoIsMadeOnceAndIndexed) {
  for (bool withKey : {false, true}) {
    SCOPED_TRACE(withKey);
    auto session = Make();
    if (withKey) session->AddFlags(kSessionFlagReconnectKey);
    const ReconnectInfo first = session->GetOrCreateReconnectInfo();
    session->AddFlags(kSessionFlagReconnectKey);
    const ReconnectInfo second = session->GetOrCreateReconnectInfo();
    EXPECT_GE(first.sessionNumber, 10000000u);
    EXPECT_LE(first.sessionNumber, 99999999u);
    EXPECT_LE(first.checkValue, 65534u);
    EXPECT_EQ(second.sessionNumber, first.sessionNumber);
    EXPECT_EQ(second.checkValue, first.checkValue);
    EXPECT_EQ(second.key, first.key);
    EXPECT_EQ(first.key.size(), withKey ? 16u : 0u);
    EXPECT_EQ(manager.FindBySessionNumber(first.sessionNumber), session);
  }
  auto session = Make();
  session->SetReconnectInfo(4242, 7, {});
  EXPECT_EQ(manager.FindBySessionNumber(4242), session);
  EXPECT_EQ(session->GetReconnectInfo().checkValue, 7u);
}

TEST_F(RemoteSessionTest, RouterWithWrongGatewayLevelIsCorrected) {
  struct Case {
    std::optional<PeerInfo> peer;
    uint32_t sent;
    uint32_t kept;
  };
  const Case cases[] = {
      {PeerInfo{kPeerKindRouter, L"router", 0}, 100, 333},
      {PeerInfo{kPeerKindRouter, L"router", 0}, 333, 333},
      {PeerInfo{1, L"partner", 0}, 100, 100},
      {std::nullopt, 100, 100},
  };
  for (const Case& c : cases) {
    auto session = Make();
    session->SetPeerInfo(c.peer);
    IdentifyRecord ident;
    ident.gatewayLevel = c.sent;
    ident.supportedFeaturesBuddy = 24;
    ident.secondFeatures = 28;
    session->setIdent(ident);
    EXPECT_EQ(session->GetGatewayLevel(), c.kept);
    EXPECT_EQ(session->GetIdentWord24(), 24u);
    EXPECT_EQ(session->GetIdentWord28(), 28u);
  }
  EXPECT_EQ(log.Count(L"sending wrong gateway level 100"), 1u);
}

TEST_F(RemoteSessionTest, DestroyingAnIncomingKeepAliveEndsItsKeepAliveCount) {
  for (SessionDirection direction : {SessionDirection::Incoming, SessionDirection::Outgoing}) {
    statistics.KeepAliveStarted();
    const uint64_t before = statistics.GetActiveKeepAlives();
    auto session = Make(direction, SessionType::KeepAliveConnection);
    if (direction == SessionDirection::Incoming) session->setSessionType(SessionType::KeepAliveConnection);
    manager.RemoveRemoteSession(*session);
    session.reset();
    Run();
    EXPECT_EQ(statistics.GetActiveKeepAlives(), direction == SessionDirection::Incoming ? before - 1 : before);
    EXPECT_EQ(manager.GetLiveRemoteSessionCount(), 0u);
    EXPECT_EQ(manager.GetSessionTypeCount(SessionType::KeepAliveConnection), 0u);
    EXPECT_EQ(manager.GetDirectionCount(direction), 0u);
  }
}

TEST_F(RemoteSessionTest, ClearingAllSessionsWaitsForTheirDestruction) {
  RemoteSessionManager::Options options;
  auto clock = std::make_shared<std::atomic<uint64_t>>(1000);
  options.clock = std::make_unique<testing::ManualTickCount>(clock);
  // The sessions' strand runs while the manager waits, as it would on the
  // process's worker threads.
  options.wait = [&](std::condition_variable&, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds) {
    lock.unlock();
    *clock += 10;
    Run();
    lock.lock();
  };
  RemoteSessionManager clearing(statistics, std::move(options));
  {
    auto first = CreateIncomingRemoteSession(nullptr, Arguments(&clearing));
    auto second = CreateOutgoingRemoteSession(nullptr, SessionType::Ping, Arguments(&clearing));
  }
  ASSERT_EQ(clearing.GetLiveRemoteSessionCount(), 2u);
  clearing.ClearAllRemoteSessions();
  EXPECT_EQ(clearing.GetLiveRemoteSessionCount(), 0u);
  EXPECT_EQ(clearing.GetRemoteSessionCount(), 0u);
  EXPECT_TRUE(log.Contains(L"ClearAllRemoteSessions(): Waited 10ms"));
}

TEST_F(RemoteSessionTest, RequestedCarrierIsAddedAndActivated) {
  auto session = Make();
  session->AddCarrier(CarrierType::UdpToPartner, true);
  Run();
  auto produced = std::make_shared<FakeCarrier>(CarrierType::UdpToPartner, L"198.51.100.2");
  std::shared_ptr<ICarrier> activated;
  session->GetCarrierProducers().CarrierCreatedCallback(CarrierProductionResult{
      CarrierType::UdpToPartner, produced,
      [&](const std::shared_ptr<ICarrier>& carrier, CarrierContainer&) { activated = carrier; }});
  Run();
  EXPECT_EQ(session->GetCarrier(CarrierType::UdpToPartner), produced);
  EXPECT_EQ(activated, produced);

  // A production without a carrier only logs.
  session->AddCarrier(CarrierType::UdpToRouter, true);
  Run();
  session->GetCarrierProducers().CarrierCreatedCallback(CarrierProductionResult{CarrierType::UdpToRouter, nullptr, {}});
  Run();
  EXPECT_EQ(session->GetCarrier(CarrierType::UdpToRouter), nullptr);
  EXPECT_TRUE(log.Contains(L"request carrier UdpToRouter failed!"));
}

TEST_F(RemoteSessionTest, DisconnectStopsEveryCarrierOrUnregistersWithoutCarriers) {
  auto session = Make();
  auto router = AddFake(*session, CarrierType::Router);
  auto udp = AddFake(*session, CarrierType::UdpToPartner);
  session->DisconnectAndEndSession(EndSessionReason::PlannedDisconnect);
  Run();
  EXPECT_EQ(router->stopReasons, std::vector<EndSessionReason>{EndSessionReason::PlannedDisconnect});
  EXPECT_EQ(udp->stopReasons, std::vector<EndSessionReason>{EndSessionReason::PlannedDisconnect});
  EXPECT_NE(manager.FindRemoteSession(session->GetRemoteSessionID()), nullptr);

  session->EndRemoteSession(true);
  Run();
  EXPECT_EQ(router->calls.back(), L"EndCarrier:1");

  auto bare = Make();
  bare->DisconnectAndEndSession(EndSessionReason::PlannedDisconnect);
  Run();
  EXPECT_EQ(manager.FindRemoteSession(bare->GetRemoteSessionID()), nullptr);
  EXPECT_TRUE(log.Contains(L"DisconnectAndEndSessionInternal: no carriers"));
}

TEST_F(RemoteSessionTest, BandwidthResultsAreStoredByTestType) {
  auto session = Make();
  session->SetBandwithEstimatorResult(BandwidthTestResult{2, 1500, 3, 1400});
  session->SetBandwithEstimatorResult(BandwidthTestResult{4, 99, 1, 1});
  EXPECT_EQ(session->GetBandwidthEstimatorResult(2), (BandwidthTestResult{2, 1500, 3, 1400}));
  EXPECT_EQ(session->GetBandwidthEstimatorResult(1), (BandwidthTestResult{1, 0, 0, 0}));
  EXPECT_TRUE(log.Contains(L"unexpected test type 4"));
  EXPECT_TRUE(log.Contains(L"SetBandwithEstimatorResult(): Callback not set"));
}

TEST_F(RemoteSessionTest, AggregatesSumOverCarriers) {
  auto session = Make();
  auto router = AddFake(*session, CarrierType::Router);
  auto udp = AddFake(*session, CarrierType::UdpToPartner);
  router->statistics = ConnectionStatisticsSum{10, 20, 1, 2};
  udp->statistics = ConnectionStatisticsSum{5, 6, 3, 4};
  router->snapshot.receivedBytes = 100;
  udp->snapshot.receivedBytes = 7;
  router->transportType = 3;
  EXPECT_EQ(session->GetConnectionStatistics().bytesReceived, 15u);
  EXPECT_EQ(session->GetConnectionStatistics().sendRate, 6u);
  EXPECT_EQ(session->GetByteCountI(), 107u);
  EXPECT_EQ(session->GetTransferRateO(), 6u);
  EXPECT_EQ(session->GetConnectionType(), L"Fake");
  EXPECT_TRUE(log.Contains(L"GetConnectionType(): unknown type 3"));
  EXPECT_FALSE(session->AreAllCarriersEnding());
  router->ending = true;
  udp->stopping = true;
  EXPECT_TRUE(session->AreAllCarriersEnding());
}

}  // namespace
}  // namespace ksasiolib
