#include "ipc/intra_process_connector.h"

#include "base/io_service.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/strand.h"

#include <algorithm>
#include <utility>

namespace ksprocessconnector {

std::shared_ptr<IntraProcessConnector> IntraProcessConnector::Create(EventFunction eventFunction) {
  return Create(std::move(eventFunction), ksasyncwrapper::GetBasicIOService());
}

std::shared_ptr<IntraProcessConnector> IntraProcessConnector::Create(EventFunction eventFunction,
                                                                     ksasyncwrapper::IIOServiceImpl& pool) {
  return std::make_shared<IntraProcessConnector>(std::move(eventFunction), pool);
}

IntraProcessConnector::IntraProcessConnector(EventFunction eventFunction, ksasyncwrapper::IIOServiceImpl& pool)
    : ProcessConnector(std::move(eventFunction)),
      m_Pool(&pool),
      m_Strand(std::make_shared<ksasyncwrapper::AsioStrand>(pool)) {}

IntraProcessConnector::~IntraProcessConnector() = default;

std::shared_ptr<IntraProcessConnector> IntraProcessConnector::LockPeer() const {
  std::lock_guard lock(m_PeerMutex);
  return m_Peer.lock();
}

void IntraProcessConnector::SetPeer(const std::shared_ptr<IntraProcessConnector>& peer) {
  std::lock_guard lock(m_PeerMutex);
  m_Peer = peer;
}

std::shared_ptr<ksstd::IDispatcher> IntraProcessConnector::GetEventStrand() const {
  auto peer = LockPeer();
  if (!peer) {
    return nullptr;
  }
  return peer->GetStrand();
}

bool IntraProcessConnector::SendCommandInternal(const ksbcommand::BCommand& command) {
  auto peer = LockPeer();
  if (!peer) {
    kslogging::Log(kslogging::Warning,
                   L"IntraProcessConnector::SendCommandInternal failed to send command bcommand dump: %1%",
                   command.ToLogString());
    return false;
  }
  auto copy = std::make_shared<ksbcommand::BCommand>(command);
  const uint64_t size = copy->GetSerializedSize();
  {
    std::lock_guard lock(peer->m_QueueMutex);
    peer->m_Incoming.push_back(std::move(copy));
  }
  AddBytesSent(size);
  if (peer->HasEventFunction()) {
    // The peer's event function is looked up again when the event runs: a
    // peer that closed meanwhile must not hear of data any more.
    m_Strand->Post(ksstd::MakeDispatcherFunction([peer] {
      DeliverEvent(peer->GetEventFunction(), peer->weak_from_this(), EventFunc_Ok);
    }));
  }
  return true;
}

ksbcommand::BCommandPtr IntraProcessConnector::GetNextCommand() {
  ksbcommand::BCommandPtr command;
  {
    std::lock_guard lock(m_QueueMutex);
    if (m_Incoming.empty()) {
      return nullptr;
    }
    command = std::move(m_Incoming.front());
    m_Incoming.pop_front();
  }
  AddBytesReceived(command->GetSerializedSize());
  return command;
}

void IntraProcessConnector::Stop() {
  SetStopped();
  if (auto peer = LockPeer(); peer && peer->HasEventFunction()) {
    m_Strand->Post(ksstd::MakeDispatcherFunction([peer] {
      DeliverEvent(peer->GetEventFunction(), peer->weak_from_this(), EventFuncError_Closed);
    }));
  }
  if (EventFunction own = GetEventFunction()) {
    m_Strand->Post(ksstd::MakeDispatcherFunction(
        [own = std::move(own), self = WeakSelf()] { DeliverEvent(own, self, EventFuncError_Closed); }));
  }
}

void IntraProcessConnector::Close(int32_t code) {
  EventFunction own = TakeEventFunction();
  if (own && code != EventFunc_Ok) {
    m_Strand->Post(ksstd::MakeDispatcherFunction(
        [own = std::move(own), self = WeakSelf(), code] { DeliverEvent(own, self, code); }));
  }
  SetPeer(nullptr);
}

IntraProcessConnectorServer::IntraProcessConnectorServer(EventFunction eventFunction)
    : IntraProcessConnectorServer(std::move(eventFunction), ksasyncwrapper::GetBasicIOService()) {}

IntraProcessConnectorServer::IntraProcessConnectorServer(EventFunction eventFunction,
                                                         ksasyncwrapper::IIOServiceImpl& pool)
    : m_EventFunction(std::move(eventFunction)), m_Pool(&pool) {}

std::shared_ptr<IntraProcessConnector> IntraProcessConnectorServer::Connect(
    const std::shared_ptr<IntraProcessConnector>& client) {
  auto server = IntraProcessConnector::Create(m_EventFunction, *m_Pool);
  server->SetPeer(client);
  client->SetPeer(server);
  std::lock_guard lock(m_Mutex);
  m_Connections.push_back(server);
  return server;
}

std::vector<IProcessConnectorPtr> IntraProcessConnectorServer::GetConnections() const {
  std::lock_guard lock(m_Mutex);
  return m_Connections;
}

void IntraProcessConnectorServer::Remove(const IProcessConnectorPtr& connector) {
  std::lock_guard lock(m_Mutex);
  std::erase(m_Connections, connector);
}

void IntraProcessConnectorServer::StopAll() {
  std::vector<IProcessConnectorPtr> connections;
  {
    std::lock_guard lock(m_Mutex);
    connections.swap(m_Connections);
  }
  for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
    (*it)->Stop();
  }
}

}  // namespace ksprocessconnector
