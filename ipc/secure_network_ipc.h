#pragma once

// The secure network as seen from a process that is not the network side:
// every operation travels as a control command over the process's IPC
// connection to the network side, which performs it on the real secure
// network and reports back.
//
//   client -> network side: 75 send, 78 register, 79 unregister, 81 callback result
//   network side -> client: 76 send result, 80 received command for a registration
//
// Each send's callback is called exactly once: with the network side's
// answer (76), or with an error when no answer can come any more (the IPC
// object is missing, the connection dropped, or the send's time limit
// passed). One object per process at a time (GetInstance).

#include "base/byte_array.h"
#include "base/nn.h"
#include "base/signal.h"
#include "ipc/acknowledgement.h"
#include "wire/bcommand.h"
#include "ipc/pallisk_id.h"
#include "ipc/secure_network_context.h"

#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kssecurenetwork {

namespace Commands {
using PayloadType = uint32_t;
// The payload is a serialised ksbcommand::BCommand.
inline constexpr PayloadType kPayloadBCommand = 2;
}  // namespace Commands

// One command received over the secure network, with the acknowledgement
// its receiver completes (or lets go of, which answers "not handled").
struct SecureNetworkData {
  kspalliskid::PalliskID sender;
  kspalliskid::PalliskID receiver;
  ksbcommand::BCommand command;
  Commands::PayloadType payloadType = 0;
  std::shared_ptr<ksrcmd::RCmdAck> ack;
  Context context;
};

// A registration at the secure network; it ends with Release or with the
// last reference to the object.
class CallbackRegistration {
 public:
  virtual ~CallbackRegistration() = default;
  virtual void Release() = 0;
};

class ISecureNetwork {
 public:
  using SendCallback = std::function<void(const boost::system::error_code&, const ksbcommand::BCommand&)>;
  using DataCallback = std::function<void(SecureNetworkData)>;

  virtual ~ISecureNetwork() = default;
  virtual void SendBCommandToPalliskID(const kspalliskid::PalliskID& target, const ksbcommand::BCommand& command,
                                       SendCallback callback) = 0;
  virtual void SendToPalliskIDWithContext(const kspalliskid::PalliskID& target, Commands::PayloadType type,
                                          const ksstd::ByteArrayTuple& payload, SendCallback callback,
                                          const Context& context) = 0;
  virtual std::shared_ptr<CallbackRegistration> RegisterCommandClassCallback(uint8_t commandClass,
                                                                             DataCallback callback) = 0;
  virtual std::shared_ptr<CallbackRegistration> RegisterSenderCallback(const kspalliskid::PalliskID& sender,
                                                                       DataCallback callback) = 0;
};

}  // namespace kssecurenetwork

namespace ksinterprocessbase {

// Control command types of the secure network over IPC (class 1).
inline constexpr uint8_t kControlSecureNetworkSend = 75;
inline constexpr uint8_t kControlSecureNetworkSendAck = 76;
inline constexpr uint8_t kControlRegisterSharedBCmdCallback = 78;
inline constexpr uint8_t kControlUnregisterSharedBCmdCallback = 79;
inline constexpr uint8_t kControlSharedBCmdCallback = 80;
inline constexpr uint8_t kControlSharedBCmdAck = 81;
// The record inside a type 80 command: type 1 of this class.
inline constexpr uint8_t kSharedBCmdDataClass = 17;

// How long a send waits for the network side's answer before its callback
// fails with a time-out. With a custom time-out the network side gives up
// on its own first; the margin leaves room for its answer to travel back.
inline constexpr uint32_t kDefaultSendTimeLimitSeconds = 120;
inline constexpr uint32_t kCustomTimeoutMarginSeconds = 30;

class NetworkCallbackHandleBase : public kssecurenetwork::CallbackRegistration {
 public:
  explicit NetworkCallbackHandleBase(ksstd::SignalConnection connection) : m_Connection(std::move(connection)) {}
  // Only drops the reference; a derived handle decides whether to disconnect.
  ~NetworkCallbackHandleBase() override = default;
  void Release() override { m_Connection.Disconnect(); }

 private:
  ksstd::SignalConnection m_Connection;
};

// Ends its registration at the network side when released or destroyed.
class NetworkCallbackHandle : public NetworkCallbackHandleBase {
 public:
  NetworkCallbackHandle(ksstd::SignalConnection connection, const boost::uuids::uuid& registrationId);
  ~NetworkCallbackHandle() override;
  void Release() override;
  const boost::uuids::uuid& GetRegistrationId() const { return m_RegistrationId; }

 private:
  const boost::uuids::uuid m_RegistrationId;
};

class ISecureNetworkIPC : public kssecurenetwork::ISecureNetwork {
 public:
  // Empty when the registration could not be sent.
  virtual std::shared_ptr<NetworkCallbackHandleBase> RegisterBCommandCallback(uint8_t commandClass,
                                                                              DataCallback callback) = 0;
};

class SecureNetwork : public ISecureNetworkIPC, public std::enable_shared_from_this<SecureNetwork> {
 public:
  // The live object if anybody still holds one, else a fresh one.
  static ksstd::nn<std::shared_ptr<SecureNetwork>> GetInstance();

  SecureNetwork();
  ~SecureNetwork() override;
  SecureNetwork(const SecureNetwork&) = delete;
  SecureNetwork& operator=(const SecureNetwork&) = delete;

  void SendBCommandToPalliskID(const kspalliskid::PalliskID& target, const ksbcommand::BCommand& command,
                               SendCallback callback) override;
  void SendToPalliskIDWithContext(const kspalliskid::PalliskID& target, kssecurenetwork::Commands::PayloadType type,
                                  const ksstd::ByteArrayTuple& payload, SendCallback callback,
                                  const kssecurenetwork::Context& context) override;
  // Not available over IPC: always empty.
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterCommandClassCallback(uint8_t commandClass,
                                                                                      DataCallback callback) override;
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterSenderCallback(
      const kspalliskid::PalliskID& sender, DataCallback callback) override;
  std::shared_ptr<NetworkCallbackHandleBase> RegisterBCommandCallback(uint8_t commandClass,
                                                                      DataCallback callback) override;

  // Entry points of the IPC control-command handler: type 76 and type 80.
  void HandleAcknowledge(const ksbcommand::BCommand& command);
  void HandleBCmdCallback(const ksbcommand::BCommand& command);

  std::size_t PendingSendCount() const;

 private:
  // Takes the send's callback out, if it is still waiting, and finishes it.
  void FinishSend(uint32_t sendId, const boost::system::error_code& error, const ksbcommand::BCommand& answer);

  using DataSignal = ksstd::DirectSignal<std::function<void(kssecurenetwork::SecureNetworkData)>>;

  mutable std::mutex m_SendMutex;
  std::map<uint32_t, SendCallback> m_PendingSends;
  uint32_t m_NextSendId = 0;

  std::mutex m_RegistrationMutex;
  std::map<boost::uuids::uuid, std::shared_ptr<DataSignal>> m_Registrations;
};

}  // namespace ksinterprocessbase
