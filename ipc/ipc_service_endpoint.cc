#include "ipc/ipc_service_endpoint.h"

#include "base/io_service.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/accept_server.h"
#include "ipc/inter_process_base.h"
#include "ipc/intra_process_connector.h"
#include "ipc/ipc_secret.h"
#include "base/process_info.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <span>
#include <string>

namespace ksinterprocessbase {

namespace {

using ksbcommand::BCommand;
using ksbcommand::BCommandPtr;
using ksprocessconnector::IProcessConnectorPtr;


bool IsControl(const BCommand& command, uint8_t type) {
  return command.GetCommandClass() == kControlCommandClass && command.GetCommandType() == type;
}

}  // namespace

std::shared_ptr<IpcServiceEndpoint> IpcServiceEndpoint::Create(const IpcSecret& secret,
                                                               const ksversion::BuildVersion& version) {
  auto endpoint = std::make_shared<IpcServiceEndpoint>(Private{}, secret, version);
  endpoint->m_IntraServer =
      std::make_shared<ksprocessconnector::IntraProcessConnectorServer>(endpoint->MakeEventFunction());
  return endpoint;
}

IpcServiceEndpoint::IpcServiceEndpoint(Private, const IpcSecret& secret, const ksversion::BuildVersion& version)
    : m_Secret(secret), m_Version(version) {}

IpcServiceEndpoint::~IpcServiceEndpoint() { Stop(); }

void IpcServiceEndpoint::SetCommandHandler(CommandHandler handler) {
  std::lock_guard lock(m_Mutex);
  m_Handler = std::move(handler);
}

ksprocessconnector::EventFunction IpcServiceEndpoint::MakeEventFunction() {
  std::weak_ptr<IpcServiceEndpoint> weak = weak_from_this();
  return [weak](const std::weak_ptr<ksprocessconnector::IProcessConnector>& connector, int32_t event) {
    std::shared_ptr<IpcServiceEndpoint> self = weak.lock();
    IProcessConnectorPtr locked = connector.lock();
    if (!self || !locked) {
      return;
    }
    try {
      self->OnEvent(locked, event);
    } catch (const std::exception& exception) {
      kslogging::Log(kslogging::Error, L"IpcServiceEndpoint: event handling failed: %1%",
                     ksstd::Utf8ToWide(exception.what()));
    }
  };
}

void IpcServiceEndpoint::AddPeer(const IProcessConnectorPtr& connector) {
  std::lock_guard lock(m_Mutex);
  if (m_Stopped) {
    connector->Close(0);
    return;
  }
  m_Peers.push_back(Peer{connector, 0});
}

void IpcServiceEndpoint::ConnectIntraProcess(
    const std::shared_ptr<ksprocessconnector::IntraProcessConnector>& client) {
  AddPeer(m_IntraServer->Connect(client));
}

uint16_t IpcServiceEndpoint::ListenTcp(uint16_t port, ksprocessconnector::AcceptServerOptions options) {
  std::weak_ptr<IpcServiceEndpoint> weak = weak_from_this();
  auto server = ksprocessconnector::AcceptServer::Create(
      port, MakeEventFunction(), "127.0.0.1",
      [weak](const std::shared_ptr<ksprocessconnector::TcpProcessConnector>& connector) {
        if (std::shared_ptr<IpcServiceEndpoint> self = weak.lock()) {
          self->AddPeer(connector);
        }
      },
      std::move(options));
  std::lock_guard lock(m_Mutex);
  m_AcceptServer = server;
  return server->GetPort();
}

uint32_t IpcServiceEndpoint::GetRunningProcesses() const {
  std::lock_guard lock(m_Mutex);
  uint32_t mask = kProcessTypeService;
  for (const Peer& peer : m_Peers) {
    mask |= peer.processType;
  }
  return mask;
}

std::vector<IProcessConnectorPtr> IpcServiceEndpoint::PeersOf(uint32_t processTypes,
                                                              const IProcessConnectorPtr& except) const {
  std::vector<IProcessConnectorPtr> result;
  std::lock_guard lock(m_Mutex);
  for (const Peer& peer : m_Peers) {
    if ((peer.processType & processTypes) != 0 && peer.connector != except) {
      result.push_back(peer.connector);
    }
  }
  return result;
}

void IpcServiceEndpoint::OnEvent(const IProcessConnectorPtr& connector, int32_t event) {
  switch (event) {
    case ksprocessconnector::EventFunc_Ok:
      while (BCommandPtr command = connector->GetNextCommand()) {
        if (connector->GetIPCAuthStatus() == ksprocessconnector::kIPCAuthFailed) {
          // Whatever a refused peer still had in flight is not looked at.
          break;
        }
        HandleCommand(connector, command);
      }
      break;
    case ksprocessconnector::EventFuncError_Closed:
      RemovePeer(connector, kReasonConnectionClosed);
      break;
    case ksprocessconnector::EventFuncError_ReadFailed:
    case ksprocessconnector::EventFuncError_ConnectionBroken:
      RemovePeer(connector, kReasonReadFailed);
      break;
    default:
      break;
  }
}

void IpcServiceEndpoint::HandleCommand(const IProcessConnectorPtr& from, const BCommandPtr& command) {
  if (from->GetIPCAuthStatus() != ksprocessconnector::kIPCAuthAuthorized) {
    HandleAuthentication(from, command);
    return;
  }
  if (IsControl(*command, kControlIPCAuth)) {
    Refuse(from, L"authentication repeated on an authorised connection");
    return;
  }
  if (IsControl(*command, kControlInitIPC)) {
    HandleInitIpc(from, command);
    // The other processes answer the newcomer themselves.
    Route(from, command);
    return;
  }
  if (IsControl(*command, kControlDisconnectIPC)) {
    HandleDisconnect(from, command);
    return;
  }
  if (IsControl(*command, kControlIPCConnected)) {
    return;
  }
  Route(from, command);
}

bool IpcServiceEndpoint::HandleAuthentication(const IProcessConnectorPtr& from, const BCommandPtr& command) {
  if (!IsControl(*command, kControlIPCAuth)) {
    Refuse(from, L"command before authentication");
    return true;
  }
  const int32_t status = from->GetIPCAuthStatus();
  if (status == ksprocessconnector::kIPCAuthNotStarted) {
    const ksstd::ByteArrayTuple challenge = command->GetParam(9);
    const auto [idLength, id] = command->GetParamUUID(11);
    if (ksstd::ByteArrayTupleSize(challenge) != kIpcChallengeSize) {
      Refuse(from, L"malformed challenge");
      return true;
    }
    if (idLength == 0 || id != m_Secret.id) {
      Refuse(from, L"unknown secret");
      return true;
    }
    std::array<uint8_t, CryptoPP::Weak1::MD5::DIGESTSIZE> proof{};
    {
      CryptoPP::Weak1::MD5 hash;
      hash.Update(ksstd::ByteArrayTupleData(challenge), kIpcChallengeSize);
      hash.Update(m_Secret.serviceKey.data(), m_Secret.serviceKey.size());
      hash.Final(proof.data());
    }
    std::array<uint8_t, kIpcChallengeSize> ownChallenge{};
    CryptoPP::OS_GenerateRandomBlock(false, ownChallenge.data(), ownChallenge.size());
    from->GetAuthHash().Update(ownChallenge.data(), ownChallenge.size());

    BCommand answer(kControlIPCAuth, kControlCommandClass);
    answer.SetParamBuffer(10, std::span<const uint8_t>(proof));
    answer.SetParamBuffer(9, std::span<const uint8_t>(ownChallenge));
    from->SetIPCAuthStatus(ksprocessconnector::kIPCAuthChallengeSent);
    from->SendAuthCommand(answer);
    return true;
  }
  if (status == ksprocessconnector::kIPCAuthChallengeSent) {
    const ksstd::ByteArrayTuple proof = command->GetParam(10);
    CryptoPP::Weak1::MD5 hash(from->GetAuthHash());
    hash.Update(m_Secret.clientKey.data(), m_Secret.clientKey.size());
    std::array<uint8_t, CryptoPP::Weak1::MD5::DIGESTSIZE> expected{};
    hash.Final(expected.data());
    if (ksstd::ByteArrayTupleSize(proof) != expected.size() ||
        !CryptoPP::VerifyBufsEqual(expected.data(), ksstd::ByteArrayTupleData(proof), expected.size())) {
      Refuse(from, L"wrong proof");
      return true;
    }
    from->SetIPCAuthStatus(ksprocessconnector::kIPCAuthAuthorized);
    return true;
  }
  Refuse(from, L"unexpected authentication state");
  return true;
}

void IpcServiceEndpoint::ForgetConnector(const IProcessConnectorPtr& connector) {
  std::shared_ptr<ksprocessconnector::AcceptServer> acceptServer;
  {
    std::lock_guard lock(m_Mutex);
    acceptServer = m_AcceptServer;
  }
  if (m_IntraServer) {
    m_IntraServer->Remove(connector);
  }
  if (acceptServer) {
    if (auto tcp = std::dynamic_pointer_cast<ksprocessconnector::TcpProcessConnector>(connector)) {
      acceptServer->RemoveConnection(tcp);
    }
  }
}

void IpcServiceEndpoint::Refuse(const IProcessConnectorPtr& connector, const wchar_t* why) {
  kslogging::Log(kslogging::Warning, L"IpcServiceEndpoint: refusing IPC connection: %1%", why);
  connector->SetIPCAuthStatus(ksprocessconnector::kIPCAuthFailed);
  {
    std::lock_guard lock(m_Mutex);
    std::erase_if(m_Peers, [&](const Peer& peer) { return peer.connector == connector; });
  }
  ForgetConnector(connector);
  // Stop tells the peer, so that its handshake ends at once.
  connector->Stop();
}

void IpcServiceEndpoint::HandleInitIpc(const IProcessConnectorPtr& from, const BCommandPtr& command) {
  const uint32_t type = static_cast<uint32_t>(std::get<1>(command->GetParamInt(2)));
  if (std::popcount(type) != 1 || (type & kAllProcessTypes) == 0 || type == kProcessTypeService) {
    Refuse(from, L"invalid process type");
    return;
  }
  from->SetProcessId(static_cast<int32_t>(std::get<1>(command->GetParamUInt(1))));
  from->SetProcessType(type);
  {
    std::lock_guard lock(m_Mutex);
    for (Peer& peer : m_Peers) {
      if (peer.connector == from) {
        peer.processType = type;
      }
    }
  }
  BCommand answer(kControlInitIPCResponse, kControlCommandClass);
  answer.SetParamInt(1, static_cast<int32_t>(kProcessTypeService));
  answer.SetParamInt(3, static_cast<int32_t>(GetRunningProcesses()));
  answer.SetParamUInt(4, kssystem::GetProcessId());
  answer.SetParamBool(5, kssystem::IsRunningAsRoot());
  answer.SetParamBool(7, false);
  answer.SetParamBool(13, false);
  answer.SetParamString(8, ksstd::Utf8ToWide(std::to_string(m_Version.GetMajor())));
  answer.SetParamString(9, ksstd::Utf8ToWide(std::to_string(m_Version.GetMinor())));
  answer.SetParamString(10, ksstd::Utf8ToWide(std::to_string(m_Version.GetBuild())));
  answer.SetParamInt(kParamSenderType, static_cast<int32_t>(kProcessTypeService));
  answer.SetParamUInt(kParamDestination, type);
  from->SendNonAuthCommand(answer);
}

void IpcServiceEndpoint::HandleDisconnect(const IProcessConnectorPtr& from, const BCommandPtr& command) {
  uint32_t reason = std::get<1>(command->GetParamUInt(1));
  RemovePeer(from, reason);
  from->Stop();
}

void IpcServiceEndpoint::RemovePeer(const IProcessConnectorPtr& connector, uint32_t reason) {
  uint32_t type = 0;
  bool found = false;
  {
    std::lock_guard lock(m_Mutex);
    auto it = std::find_if(m_Peers.begin(), m_Peers.end(),
                           [&](const Peer& peer) { return peer.connector == connector; });
    if (it != m_Peers.end()) {
      type = it->processType;
      m_Peers.erase(it);
      found = true;
    }
  }
  if (!found) {
    return;
  }
  ForgetConnector(connector);
  if (type == 0) {
    return;
  }
  BCommand disconnect(kControlDisconnectIPC, kControlCommandClass);
  disconnect.SetParamUInt(1, reason);
  if (const char* name = DisconnectReasonName(static_cast<int32_t>(reason))) {
    disconnect.SetParamString(7, ksstd::Utf8ToWide(name));
  }
  disconnect.SetParamInt(2, static_cast<int32_t>(type));
  SendToProcesses(disconnect, kAllProcessTypes & ~kProcessTypeService);
}

void IpcServiceEndpoint::Route(const IProcessConnectorPtr& from, const BCommandPtr& command) {
  // A process speaks only for itself: the sender type is the one its
  // connection announced, whatever the command claims.
  if (from && from->GetProcessType() != 0) {
    command->SetParamInt(kParamSenderType, static_cast<int32_t>(from->GetProcessType()));
  }
  const uint32_t destination = std::get<1>(command->GetParamUInt(kParamDestination));
  for (const IProcessConnectorPtr& peer : PeersOf(destination, from)) {
    peer->SendNonAuthCommand(*command);
  }
  if ((destination & kProcessTypeService) != 0 && !IsControl(*command, kControlInitIPC)) {
    CommandHandler handler;
    {
      std::lock_guard lock(m_Mutex);
      handler = m_Handler;
    }
    if (handler) {
      handler(command, from);
    }
  }
}

bool IpcServiceEndpoint::SendToProcesses(BCommand command, uint32_t destinationTypes) {
  if (std::get<0>(command.GetParamInt(ksbcommand::kParamRequestId)) == 0) {
    command.SetParamInt(ksbcommand::kParamRequestId, static_cast<int32_t>(ksbcommand::NextRequestId()));
  }
  command.SetParamInt(kParamSenderType, static_cast<int32_t>(kProcessTypeService));
  command.SetParamUInt(kParamDestination, destinationTypes);
  bool sent = false;
  for (const IProcessConnectorPtr& peer : PeersOf(destinationTypes, nullptr)) {
    sent = peer->SendNonAuthCommand(command) || sent;
  }
  return sent;
}

void IpcServiceEndpoint::TerminateProcess(uint32_t processTypes) {
  for (const IProcessConnectorPtr& peer : PeersOf(processTypes, nullptr)) {
    peer->SetTerminateRequested(true);
  }
  SendToProcesses(BCommand(kControlTerminateProcess, kControlCommandClass), processTypes);
}

void IpcServiceEndpoint::Stop() {
  std::vector<Peer> peers;
  std::shared_ptr<ksprocessconnector::AcceptServer> acceptServer;
  {
    std::lock_guard lock(m_Mutex);
    if (m_Stopped) {
      return;
    }
    m_Stopped = true;
    peers.swap(m_Peers);
    acceptServer = m_AcceptServer;
  }
  if (acceptServer) {
    acceptServer->Stop();
  }
  for (const Peer& peer : peers) {
    peer.connector->Stop();
  }
  if (m_IntraServer) {
    m_IntraServer->StopAll();
  }
}

}  // namespace ksinterprocessbase
