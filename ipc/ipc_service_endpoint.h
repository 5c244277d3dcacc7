#pragma once

// The service's end of the local IPC: accepts the connections of the other
// processes (in-process halves and local TCP), runs the service side of the
// IPC authentication with the daemon's secret, answers InitIPC with the mask
// of running processes, introduces every new process to the others and
// routes commands by their destination mask (parameter 253).
//
// A connection that does not prove the secret is refused and closed before
// any other command of it is looked at. Over TCP the accept server also
// bounds how many connections may be authenticating at once and for how
// long (AcceptServerOptions), and the connectors take only handshake-sized
// frames until the proof is in.
//
// Per connection: not authenticated -> challenge answered -> authorised ->
// initialised (InitIPC received) -> gone (closed, refused or disconnected).
//
// Owned by a std::shared_ptr (Create); Stop() before the last reference
// goes.

#include "base/build_version.h"
#include "ipc/accept_server.h"
#include "wire/bcommand.h"
#include "ipc/ipc_secret.h"
#include "ipc/process_connector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ksprocessconnector {
class IntraProcessConnector;
class IntraProcessConnectorServer;
}  // namespace ksprocessconnector

namespace ksinterprocessbase {

class IpcServiceEndpoint : public std::enable_shared_from_this<IpcServiceEndpoint> {
 public:
  // Commands addressed to the service (destination bit 1) other than the
  // IPC's own control commands; called on the sending connection's event
  // strand, with no lock of the endpoint held.
  using CommandHandler = std::function<void(const ksbcommand::BCommandPtr& command,
                                            const ksprocessconnector::IProcessConnectorPtr& from)>;

  static std::shared_ptr<IpcServiceEndpoint> Create(const IpcSecret& secret,
                                                    const ksversion::BuildVersion& version);
  ~IpcServiceEndpoint();
  IpcServiceEndpoint(const IpcServiceEndpoint&) = delete;
  IpcServiceEndpoint& operator=(const IpcServiceEndpoint&) = delete;

  void SetCommandHandler(CommandHandler handler);

  // Pairs an in-process client half with a new service half.
  void ConnectIntraProcess(const std::shared_ptr<ksprocessconnector::IntraProcessConnector>& client);
  // Listens on 127.0.0.1; port 0 picks a free port. Returns the port bound;
  // throws boost::system::system_error when binding fails.
  uint16_t ListenTcp(uint16_t port, ksprocessconnector::AcceptServerOptions options = {});

  // Sends a command of the service to the processes of the mask. False when
  // none of them is connected.
  bool SendToProcesses(ksbcommand::BCommand command, uint32_t destinationTypes);
  // Asks the processes of the mask to end (Control_TerminateProcess).
  void TerminateProcess(uint32_t processTypes);

  // The service's own type and every initialised process.
  uint32_t GetRunningProcesses() const;

  // Closes every connection and stops accepting.
  void Stop();

  struct Private {};
  IpcServiceEndpoint(Private, const IpcSecret& secret, const ksversion::BuildVersion& version);

 private:
  struct Peer {
    ksprocessconnector::IProcessConnectorPtr connector;
    uint32_t processType = 0;  // 0 until its InitIPC arrived
  };

  ksprocessconnector::EventFunction MakeEventFunction();
  void OnEvent(const ksprocessconnector::IProcessConnectorPtr& connector, int32_t event);
  void AddPeer(const ksprocessconnector::IProcessConnectorPtr& connector);
  void HandleCommand(const ksprocessconnector::IProcessConnectorPtr& from, const ksbcommand::BCommandPtr& command);
  // True when the command was an authentication step (answered or refused).
  bool HandleAuthentication(const ksprocessconnector::IProcessConnectorPtr& from,
                            const ksbcommand::BCommandPtr& command);
  void HandleInitIpc(const ksprocessconnector::IProcessConnectorPtr& from, const ksbcommand::BCommandPtr& command);
  void HandleDisconnect(const ksprocessconnector::IProcessConnectorPtr& from, const ksbcommand::BCommandPtr& command);
  void Route(const ksprocessconnector::IProcessConnectorPtr& from, const ksbcommand::BCommandPtr& command);
  void Refuse(const ksprocessconnector::IProcessConnectorPtr& connector, const wchar_t* why);
  // Forgets the connection; tells the others when it was an initialised
  // process.
  void RemovePeer(const ksprocessconnector::IProcessConnectorPtr& connector, uint32_t reason);
  // Drops the connector from the lists of the servers that made it.
  void ForgetConnector(const ksprocessconnector::IProcessConnectorPtr& connector);
  std::vector<ksprocessconnector::IProcessConnectorPtr> PeersOf(
      uint32_t processTypes, const ksprocessconnector::IProcessConnectorPtr& except) const;

  const IpcSecret m_Secret;
  const ksversion::BuildVersion m_Version;

  mutable std::mutex m_Mutex;
  std::vector<Peer> m_Peers;
  CommandHandler m_Handler;
  bool m_Stopped = false;

  std::shared_ptr<ksprocessconnector::IntraProcessConnectorServer> m_IntraServer;
  std::shared_ptr<ksprocessconnector::AcceptServer> m_AcceptServer;
};

}  // namespace ksinterprocessbase
