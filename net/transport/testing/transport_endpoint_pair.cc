#include "net/transport/testing/transport_endpoint_pair.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/basic_io_service.h"
#include "base/strand.h"
#include "base/tcp.h"
#include "base/testing/fake_timer_factory.h"
#include "base/timers.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/carrier_factory.h"
#include "net/transport/carrier_interface.h"
#include "net/transport/carrier_producer_container.h"
#include "net/transport/carrier_reconnect_logic.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/connection_manager.h"
#include "net/transport/identify_record.h"
#include "net/transport/remote_session_impl.h"
#include "net/transport/remote_session_manager.h"
#include "net/transport/tcp_connection.h"
#include "net/transport/tcp_happy_eyeballs.h"
#include "net/transport/testing/fake_connection.h"
#include "testing/net/tcp_relay.h"

namespace ksasiolib::testing {

// ---------------------------------------------------------------------------
// CommandRecorder and RecordingCommandHandler

void CommandRecorder::Record(const CCommand& command) {
  Observer observer;
  {
    std::lock_guard lock(m_Mutex);
    ReceivedCommand received;
    received.type = command.GetType();
    if (m_StorePayloads) command.ReadBytes(received.payload, 0, 0);
    m_Commands.push_back(std::move(received));
    observer = m_Observer;
  }
  m_Bytes.fetch_add(command.GetLength());
  m_Count.fetch_add(1);
  if (observer) observer(command);
}

void CommandRecorder::SetObserver(Observer observer) {
  std::lock_guard lock(m_Mutex);
  m_Observer = std::move(observer);
}

std::vector<ReceivedCommand> CommandRecorder::Commands() const {
  std::lock_guard lock(m_Mutex);
  return m_Commands;
}

namespace {

ProcessCommandHandlerBase::Services HandlerServices(std::shared_ptr<ksstd::IDispatcher> ioService) {
  ProcessCommandHandlerBase::Services services;
  services.ioService = std::move(ioService);
  return services;
}

}  // namespace

RecordingCommandHandler::RecordingCommandHandler(IRemoteSession& owner, std::shared_ptr<CommandRecorder> recorder,
                                                 std::shared_ptr<IAsioStatistics> statistics,
                                                 std::shared_ptr<ksstd::IDispatcher> ioService)
    : ProcessCommandHandlerBase(&owner, nullptr, std::move(statistics), HandlerServices(std::move(ioService))),
      m_Recorder(std::move(recorder)) {}

void RecordingCommandHandler::CmdReconnectToSession(const CCommand& command, CarrierType carrier) {
  if (std::shared_ptr<ICarrier> receiving = GetOwner()->GetCarrier(carrier)) {
    receiving->ProcessReconnectToSession(command);
  }
}

// ---------------------------------------------------------------------------
// The pair

namespace {

using ksasyncwrapper::AsioStrand;

// One endpoint's process-wide objects.
struct Side {
  std::shared_ptr<CAsioStatistics> statistics = std::make_shared<CAsioStatistics>();
  ConnectionManager registry{*statistics};
  RemoteSessionManager manager{*statistics};
};

// A session on the server side with what it records and runs on.
struct ServerEntry {
  std::shared_ptr<IRemoteSession> session;
  std::shared_ptr<CommandRecorder> recorder;
  std::shared_ptr<AsioStrand> strand;
};

void WaitOn(ksstd::IDispatcher& strand) {
  std::promise<void> done;
  strand.Post(ksstd::MakeDispatcherFunction([&done] { done.set_value(); }));
  done.get_future().wait();
}

}  // namespace

struct TransportEndpointPair::Impl {
  class ReconnectFactory;

  explicit Impl(TransportEndpointPairOptions options);
  ~Impl();

  TcpConnectionContext Context(Side& side, const std::shared_ptr<ksstd::IDispatcher>& strand);
  std::shared_ptr<CTcpConnection> MakeClientConnection(ConnectionPortKind portKind, ConnectionProtocol protocol);
  RemoteSessionArguments Arguments(Side& side, const std::shared_ptr<ksstd::IDispatcher>& strand,
                                   const std::shared_ptr<CommandRecorder>& recorder, bool client);
  void Accept();
  void OnAccepted(std::unique_ptr<ksasyncwrapper::ITcpSocket> socket);
  std::vector<std::shared_ptr<ksstd::IDispatcher>> Strands() const;

  const TransportEndpointPairOptions options;
  std::unique_ptr<ksasyncwrapper::IIOServiceImpl> pool;
  std::shared_ptr<ksstd::IDispatcher> ioService;
  std::shared_ptr<ksstd::testing::FakeTimerQueue> timers;
  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory;
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(100000);

  Side client;
  Side server;
  std::shared_ptr<AsioStrand> clientStrand;
  std::shared_ptr<CommandRecorder> clientRecorder;
  std::shared_ptr<IRemoteSession> clientSession;
  std::shared_ptr<ICarrierConnectionFactory> reconnectFactory;

  std::shared_ptr<AsioStrand> acceptStrand;
  std::unique_ptr<ksasyncwrapper::ITcpAcceptor> acceptor;
  uint16_t serverPort = 0;
  bool acceptorClosed = false;  // accept strand only
  mutable std::mutex serverMutex;
  std::vector<ServerEntry> servers;
  // Every connection made, to wait for at the end.
  std::vector<std::weak_ptr<IConnection>> connections;
  std::unique_ptr<ksnettest::TcpRelay> relay;
};

// Opens the client's reconnect connections to the address of the lost one.
class TransportEndpointPair::Impl::ReconnectFactory final : public ICarrierConnectionFactory {
 public:
  explicit ReconnectFactory(Impl& impl) : m_Impl(impl) {}

  std::shared_ptr<IConnection> CreateConnectionForCarrier(ConnectionProtocol protocol, ConnectionPortKind portIndex,
                                                          const std::shared_ptr<ICarrier>& carrier) override {
    std::shared_ptr<CTcpConnection> connection = m_Impl.MakeClientConnection(portIndex, protocol);
    connection->SetCarrier(carrier);
    return connection;
  }
  void Connect(const std::shared_ptr<IConnection>& connection, const std::string& host, uint16_t port,
               const std::optional<ksnetworkutils::ProxyOptions>& /*proxy*/, std::chrono::seconds timeout,
               ConnectHandler handler) override {
    auto tcp = std::dynamic_pointer_cast<CTcpConnection>(connection);
    if (!tcp) {
      if (handler) handler(static_cast<int>(ConnectResult::kFailed));
      return;
    }
    tcp->Connect(
        host, port, [handler](ConnectResult result) {
          if (handler) handler(static_cast<int>(result));
        },
        true, static_cast<int>(timeout.count()));
  }

 private:
  Impl& m_Impl;
};

TransportEndpointPair::Impl::Impl(TransportEndpointPairOptions opts)
    : options(opts),
      pool(ksasyncwrapper::BasicIOService::Create(opts.threads, [](uint64_t) {}, "")),
      ioService(std::make_shared<ksasyncwrapper::AsioIOServiceRef>(*pool)) {
  if (options.fakeTime) {
    timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
    timerFactory = std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(timers);
  } else {
    timerFactory = std::make_unique<ksasyncwrapper::AsioSteadyTimerFactory>(*pool);
  }
  // Server session IDs start at 1001, so that log lines tell the sides apart.
  for (int i = 0; i < 1000; ++i) server.manager.GetNextRemoteSessionID();
  clientStrand = std::make_shared<AsioStrand>(*pool);
  clientRecorder = std::make_shared<CommandRecorder>(options.storePayloads);
  reconnectFactory = std::make_shared<ReconnectFactory>(*this);

  acceptStrand = std::make_shared<AsioStrand>(*pool);
  acceptor = std::make_unique<ksasyncwrapper::TcpAcceptor>(pool->GetIOService());
  acceptor->OpenAndBind(ksasyncwrapper::TcpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0), 0);
  acceptor->Listen();
  serverPort = acceptor->LocalEndpoint().port();
  if (options.throughRelay) {
    relay = std::make_unique<ksnettest::TcpRelay>("127.0.0.1", serverPort);
  }
  acceptStrand->Post(ksstd::MakeDispatcherFunction([this] { Accept(); }));
}

TransportEndpointPair::Impl::~Impl() {
  WaitOn(*acceptStrand);
  {
    std::promise<void> closed;
    acceptStrand->Post(ksstd::MakeDispatcherFunction([this, &closed] {
      acceptorClosed = true;
      acceptor->Close();
      closed.set_value();
    }));
    closed.get_future().wait();
  }

  // End both sessions at once and close every socket; then wait until no
  // session, carrier or connection is left holding another.
  std::vector<std::weak_ptr<IRemoteSession>> sessions;
  std::vector<std::shared_ptr<IRemoteSession>> all = client.manager.GetAllRemoteSessions();
  for (const auto& session : server.manager.GetAllRemoteSessions()) all.push_back(session);
  if (clientSession) all.push_back(clientSession);
  {
    std::lock_guard lock(serverMutex);
    for (const ServerEntry& entry : servers) all.push_back(entry.session);
  }
  for (const auto& session : all) {
    sessions.push_back(session);
    session->EndRemoteSession(true);
  }
  all.clear();
  clientSession.reset();
  {
    std::lock_guard lock(serverMutex);
    for (ServerEntry& entry : servers) entry.session.reset();
  }
  for (Side* side : {&client, &server}) {
    for (const auto& connection : side->registry.GetConnections(nullptr)) connection->CloseConnection(false);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (timers) timers->RunReady();
    for (const auto& strand : Strands()) WaitOn(*strand);
    bool alive = false;
    for (const auto& weak : sessions) alive = alive || !weak.expired();
    {
      std::lock_guard lock(serverMutex);
      for (const auto& weak : connections) alive = alive || !weak.expired();
    }
    if (!alive || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  relay.reset();
  // Let the last posted completions run before the pool stops.
  for (const auto& strand : Strands()) WaitOn(*strand);
  WaitOn(*ioService);
  pool->Stop(std::chrono::seconds(1));
  if (timers) timers->RunReady();
}

std::vector<std::shared_ptr<ksstd::IDispatcher>> TransportEndpointPair::Impl::Strands() const {
  std::vector<std::shared_ptr<ksstd::IDispatcher>> strands{clientStrand, acceptStrand};
  std::lock_guard lock(serverMutex);
  for (const ServerEntry& entry : servers) strands.push_back(entry.strand);
  return strands;
}

TcpConnectionContext TransportEndpointPair::Impl::Context(Side& side,
                                                          const std::shared_ptr<ksstd::IDispatcher>& strand) {
  TcpConnectionContext context;
  context.timerFactory = timerFactory.get();
  context.statistics = side.statistics.get();
  context.registry = &side.registry;
  context.strand = strand;
  context.ioContext = &pool->GetIOService();
  context.disableNagle = options.noDelay;
  if (options.fakeTime) {
    context.clockFactory = [clock = now] { return std::make_unique<ManualTickCount>(clock); };
  }
  return context;
}

std::shared_ptr<CTcpConnection> TransportEndpointPair::Impl::MakeClientConnection(ConnectionPortKind portKind,
                                                                                  ConnectionProtocol protocol) {
  auto connector = std::make_unique<TcpHappyEyeBall>(clientStrand, pool->GetIOService(), *timerFactory);
  auto connection =
      std::make_shared<CTcpConnection>(portKind, protocol, std::move(connector), Context(client, clientStrand));
  std::lock_guard lock(serverMutex);
  connections.push_back(connection);
  return connection;
}

RemoteSessionArguments TransportEndpointPair::Impl::Arguments(Side& side,
                                                              const std::shared_ptr<ksstd::IDispatcher>& strand,
                                                              const std::shared_ptr<CommandRecorder>& recorder,
                                                              bool isClient) {
  RemoteSessionArguments arguments;
  arguments.factories.commandHandlerFactory = [recorder, statistics = side.statistics,
                                               io = ioService](IRemoteSession& session) {
    return std::make_unique<RecordingCommandHandler>(session, recorder, statistics, io);
  };
  arguments.factories.carrierProducerFactory = [](IRemoteSession& session) {
    return std::make_unique<CarrierProducerContainer>(session);
  };
  arguments.strand = strand;
  arguments.timerFactory = timerFactory->Clone();
  arguments.statistics = side.statistics.get();
  arguments.manager = &side.manager;
  arguments.connectionManager = &side.registry;
  arguments.ioService = ioService;
  arguments.carrierMaker = [this, isClient](const CarrierMakeRequest& request) {
    CarrierFactoryContext context;
    context.registry = request.manager;
    context.timerFactory = timerFactory.get();
    context.statistics = request.statistics;
    context.connectionManager = request.connectionManager;
    context.connectionFactory = isClient ? reconnectFactory : nullptr;
    context.ackAfterNumCmds = options.ackAfterNumCmds;
    context.remoteSessionChunkSize = options.maxBytesPerWrite;
    context.ioService = ioService;
    std::shared_ptr<ICarrier> carrier = CarrierFactory::Create(request.connection, request.session, request.readSize,
                                                               context, request.carrierType, false);
    request.connection->SetCarrier(carrier);
    return carrier;
  };
  return arguments;
}

void TransportEndpointPair::Impl::Accept() {
  if (acceptorClosed) return;
  acceptor->AsyncAccept([this](const boost::system::error_code& error,
                               ksstd::nn_unique_ptr<ksasyncwrapper::ITcpSocket>&& socket) {
    auto held = std::make_shared<std::unique_ptr<ksasyncwrapper::ITcpSocket>>(std::move(socket).as_nullable());
    acceptStrand->Dispatch(ksstd::MakeDispatcherFunction([this, error, held] {
      if (acceptorClosed || error == boost::asio::error::operation_aborted) return;
      if (!error) OnAccepted(std::move(*held));
      Accept();
    }));
  });
}

void TransportEndpointPair::Impl::OnAccepted(std::unique_ptr<ksasyncwrapper::ITcpSocket> socket) {
  if (options.noDelay) socket->SetNoDelay(true);
  auto strand = std::make_shared<AsioStrand>(*pool);
  auto connection =
      std::make_shared<CTcpConnection>(Port5938, ConnectionProtocol::Tcp, std::move(socket), Context(server, strand));
  server.registry.AddConnection(connection);
  auto recorder = std::make_shared<CommandRecorder>(options.storePayloads);
  std::shared_ptr<IRemoteSession> session =
      CreateIncomingRemoteSession(connection, Arguments(server, strand, recorder, false));
  bool first = false;
  {
    std::lock_guard lock(serverMutex);
    connections.push_back(connection);
    first = servers.empty();
    servers.push_back(ServerEntry{session, recorder, strand});
  }
  if (first) {
    session->setSessionType(options.sessionType);
    session->SetFlags(options.sessionFlags);
    session->SetModeFlag(true);
  }
  connection->HandleAccept();
  if (first) {
    const std::vector<unsigned char> record = BuildSessionIdRecord(session->GetOrCreateReconnectInfo());
    session->SendCCommandAsync(CCommand(CMD_SESSIONID, record.data(), record.size()), {}, {});
  }
}

TransportEndpointPair::TransportEndpointPair(TransportEndpointPairOptions options)
    : m_Impl(std::make_unique<Impl>(options)) {}

TransportEndpointPair::~TransportEndpointPair() = default;

bool TransportEndpointPair::Connect(std::chrono::milliseconds limit) {
  Impl& impl = *m_Impl;
  std::shared_ptr<CTcpConnection> connection = impl.MakeClientConnection(Port5938, ConnectionProtocol::Tcp);
  impl.client.registry.AddConnection(connection);
  impl.clientSession = CreateOutgoingRemoteSession(
      connection, impl.options.sessionType, impl.Arguments(impl.client, impl.clientStrand, impl.clientRecorder, true));
  impl.clientSession->SetFlags(impl.options.sessionFlags);
  std::weak_ptr<IRemoteSession> weak = impl.clientSession;
  const uint16_t port = impl.relay ? impl.relay->Port() : impl.serverPort;
  connection->Connect(
      "127.0.0.1", port,
      [weak](ConnectResult result) {
        std::shared_ptr<IRemoteSession> session = weak.lock();
        if (result != ConnectResult::kConnected || !session) return;
        session->GetStrand()->Dispatch(ksstd::MakeDispatcherFunction([session] { session->StartReceiving(); }));
      },
      true, 10);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (impl.clientSession->GetReconnectInfo().sessionNumber == 0 || !ServerSession()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::shared_ptr<IRemoteSession> TransportEndpointPair::ClientSession() const { return m_Impl->clientSession; }

std::shared_ptr<IRemoteSession> TransportEndpointPair::ServerSession() const {
  std::lock_guard lock(m_Impl->serverMutex);
  return m_Impl->servers.empty() ? nullptr : m_Impl->servers.front().session;
}

const std::shared_ptr<CommandRecorder>& TransportEndpointPair::ClientRecorder() const {
  return m_Impl->clientRecorder;
}

std::shared_ptr<CommandRecorder> TransportEndpointPair::ServerRecorder() const {
  std::lock_guard lock(m_Impl->serverMutex);
  return m_Impl->servers.empty() ? nullptr : m_Impl->servers.front().recorder;
}

IRemoteSessionManager& TransportEndpointPair::ClientManager() { return m_Impl->client.manager; }

IRemoteSessionManager& TransportEndpointPair::ServerManager() { return m_Impl->server.manager; }

std::size_t TransportEndpointPair::AcceptedConnections() const {
  std::lock_guard lock(m_Impl->serverMutex);
  return m_Impl->servers.size();
}

ksnettest::TcpRelay* TransportEndpointPair::Relay() { return m_Impl->relay.get(); }

uint16_t TransportEndpointPair::ServerPort() const { return m_Impl->serverPort; }

std::shared_ptr<IConnection> TransportEndpointPair::RouterConnection(IRemoteSession& session) {
  std::shared_ptr<IConnection> connection;
  RunOnStrand(session, [&] {
    if (std::shared_ptr<ICarrier> carrier = session.GetCarrier(ksnetworkprotocol::CarrierType::Router)) {
      connection = carrier->GetFirstConnection();
    }
  });
  return connection;
}

void TransportEndpointPair::RunOnStrand(IRemoteSession& session, const std::function<void()>& work) {
  std::promise<void> done;
  session.GetStrand()->Post(ksstd::MakeDispatcherFunction([&] {
    work();
    done.set_value();
  }));
  done.get_future().wait();
}

void TransportEndpointPair::Settle() {
  // Rounds cover chains of posts: a timer's step posts the connection's
  // close, which posts the carrier's removal, which posts its follow-up.
  for (int round = 0; round < 4; ++round) {
    for (const auto& strand : m_Impl->Strands()) WaitOn(*strand);
  }
}

void TransportEndpointPair::Advance(std::chrono::milliseconds step) {
  if (!m_Impl->timers) throw std::logic_error("TransportEndpointPair::Advance needs fake time");
  m_Impl->now->fetch_add(static_cast<uint64_t>(step.count()));
  m_Impl->timers->Advance(step);
  Settle();
}

ksstd::testing::FakeTimerQueue* TransportEndpointPair::Timers() { return m_Impl->timers.get(); }

}  // namespace ksasiolib::testing
