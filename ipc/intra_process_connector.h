#pragma once

// The two halves of an in-process channel. Inside the daemon the framework
// side and the network side exchange commands this way: a send copies the
// command into the peer half's incoming queue and tells the peer through its
// event function, on the sending half's strand.
//
// A half is connected by IntraProcessConnectorServer::Connect, which creates
// the other half. Halves refer to each other weakly: a half whose peer is
// gone refuses to send.

#include "ipc/process_connector.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace ksasyncwrapper {
class IIOServiceImpl;
class IStrand;
}  // namespace ksasyncwrapper

namespace ksprocessconnector {

class IntraProcessConnectorServer;

class IntraProcessConnector final : public ProcessConnector {
 public:
  // Its strand runs on `pool` (the process-wide pool by default).
  static std::shared_ptr<IntraProcessConnector> Create(EventFunction eventFunction);
  static std::shared_ptr<IntraProcessConnector> Create(EventFunction eventFunction,
                                                       ksasyncwrapper::IIOServiceImpl& pool);
  IntraProcessConnector(EventFunction eventFunction, ksasyncwrapper::IIOServiceImpl& pool);
  ~IntraProcessConnector() override;

  ksbcommand::BCommandPtr GetNextCommand() override;
  // Tells the peer and this half EventFuncError_Closed.
  void Stop() override;
  void Close(int32_t code) override;
  int32_t GetConnectionType() const override { return kConnectionTypeIntraProcess; }
  // The peer's strand: that is where the peer's sends deliver our events.
  std::shared_ptr<ksstd::IDispatcher> GetEventStrand() const override;
  bool IsConnectionBrokenError(int32_t) const override { return false; }

 protected:
  bool SendCommandInternal(const ksbcommand::BCommand& command) override;

 private:
  friend class IntraProcessConnectorServer;

  std::shared_ptr<IntraProcessConnector> LockPeer() const;
  void SetPeer(const std::shared_ptr<IntraProcessConnector>& peer);
  std::shared_ptr<ksasyncwrapper::IStrand> GetStrand() const { return m_Strand; }

  mutable std::mutex m_QueueMutex;
  std::deque<ksbcommand::BCommandPtr> m_Incoming;
  mutable std::mutex m_PeerMutex;
  std::weak_ptr<IntraProcessConnector> m_Peer;
  ksasyncwrapper::IIOServiceImpl* m_Pool;
  std::shared_ptr<ksasyncwrapper::IStrand> m_Strand;
};

// Creates the server half for every client half that connects and keeps it
// until Remove or StopAll.
class IntraProcessConnectorServer {
 public:
  explicit IntraProcessConnectorServer(EventFunction eventFunction);
  IntraProcessConnectorServer(EventFunction eventFunction, ksasyncwrapper::IIOServiceImpl& pool);

  // Pairs `client` with a new server half and returns that half.
  std::shared_ptr<IntraProcessConnector> Connect(const std::shared_ptr<IntraProcessConnector>& client);
  std::vector<IProcessConnectorPtr> GetConnections() const;
  void Remove(const IProcessConnectorPtr& connector);
  void StopAll();

 private:
  mutable std::mutex m_Mutex;
  std::vector<IProcessConnectorPtr> m_Connections;
  EventFunction m_EventFunction;
  ksasyncwrapper::IIOServiceImpl* m_Pool;
};

}  // namespace ksprocessconnector
