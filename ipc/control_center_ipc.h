#pragma once

// The device-management control center as the processes other than the
// daemon see it. The daemon keeps the owner, the managers, their rights and
// keys; every operation here is a class-1 type-71 command to the service
// process (parameter 1 the function number), and the daemon's answers and
// forwarded commands come back as the same command type.
//
// Answers are matched in one of two ways:
//   - requests that carry commands onwards (SendToProvider, SendToPalliskID,
//     SendManagerCommand, SendEncryptedManagerCommand) put the ID of a send
//     callback into the request, answered by function 5;
//   - requests with a result (AddOwner, DeleteAllManagers, SetMobileWake,
//     GetManagerRights, GetKey, QueryFlag, the account info of
//     SendManagerCommand) put a fresh random UUID into the request, answered
//     by the daemon with the same function number and UUID.
// Every callback given to an operation is called exactly once, on any
// thread, never under a lock of this object: by the answer, by the failure
// of the send, or with a failure when the IPC endpoint goes away (Reset).

#include "base/byte_array.h"
#include "base/signal.h"
#include "wire/bcommand.h"
#include "ipc/control_center_records.h"
#include "ipc/ipc_command_routes.h"
#include "ipc/ipc_callback_map.h"

#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ksrcmd {
class RCmdAck;
}

namespace ksresult {
class Error;
}

namespace ksclientbase::DeviceManagement {

class ControlCenterImplementationInterface {
 public:
  using CallbackData = ControlCenterCallbackData;
  // A handler that keeps the acknowledgement answers later; the last owner
  // to let go completes it.
  using CommandCallback =
      std::function<void(const CallbackData& record, const std::shared_ptr<ksrcmd::RCmdAck>& acknowledgement)>;
  using SendCallback = ksconfiguration::IPCCallbackMap::ResultCallback;
  // errorCode: a value of the "ManagedDevice" category.
  using ResultCallback = std::function<void(bool success, uint32_t errorCode)>;
  using AccountInfoCallback =
      std::function<void(const std::shared_ptr<DeviceManagerAccountInfo>& accountInfo, bool success)>;
  using RightsCallback = std::function<void(int32_t rights)>;
  // Empty when the daemon has no key for the manager.
  using KeyCallback = std::function<void(const std::shared_ptr<ksencrypt::CryptoKeyRSA>& key)>;
  using FlagCallback = std::function<void(bool flag)>;
  using AccountInfoPtr = std::shared_ptr<const DeviceManagerAccountInfo>;

  virtual ~ControlCenterImplementationInterface() = default;

  virtual ksstd::SignalConnection ConnectCallback(uint8_t commandClass, uint8_t commandType,
                                                  CommandCallback callback) = 0;
  // accountInfo may be null (then not sent).
  virtual void SendToProvider(uint32_t service, const ksbcommand::BCommand& command, SendCallback sendCallback,
                              const AccountInfoPtr& accountInfo) = 0;
  virtual void SendToPalliskID(int64_t deviceID, const ksbcommand::BCommand& command, SendCallback sendCallback,
                               int32_t value, const AccountInfoPtr& accountInfo) = 0;
  virtual void SendManagerCommand(int64_t deviceID, const ksbcommand::BCommand& command,
                                  const AccountInfoPtr& accountInfo, AccountInfoCallback accountInfoCallback,
                                  SendCallback sendCallback) = 0;
  virtual void SendEncryptedManagerCommand(int64_t deviceID, int32_t value1, int32_t value2,
                                           const boost::uuids::uuid& managerUUID, const ksbcommand::BCommand& command,
                                           SendCallback sendCallback) = 0;
  // ownerData may be empty (then not sent).
  virtual void AddOwner(int32_t accountID, uint32_t value2, uint32_t value3, const ksstd::ByteArrayTuple& ownerData,
                        ResultCallback callback) = 0;
  virtual void ChangeRights(int32_t value1, int32_t value2) = 0;
  virtual void DeleteAllManagers(ResultCallback callback) = 0;
  virtual void SetMobileWake(bool active, ResultCallback callback) = 0;
  virtual void GetManagerRights(const boost::uuids::uuid& managerUUID, RightsCallback callback) = 0;
  virtual void GetKey(const boost::uuids::uuid& managerUUID, KeyCallback callback) = 0;
  virtual void QueryFlag(FlagCallback callback) = 0;
  virtual void ChangeMoveRestrictions(int32_t value, int32_t restrictionBits) = 0;
};

// The outcome of a ResultCallback as an error: the empty error on success,
// otherwise the "ManagedDevice" code (a failure without a code reads as
// "Invalid response").
ksresult::Error ToManagedDeviceError(bool success, uint32_t errorCode);

}  // namespace ksclientbase::DeviceManagement

namespace ksinterprocessbase::DeviceManagement {

inline constexpr uint8_t kControlCenterCommandType = 71;

class ControlCenterIPCImplementation
    : public ksclientbase::DeviceManagement::ControlCenterImplementationInterface,
      public std::enable_shared_from_this<ControlCenterIPCImplementation> {
 public:
  using AccountInfoProvider = std::function<std::shared_ptr<ksclientbase::DeviceManagement::DeviceManagerAccountInfo>()>;

  // The process's instance: made on first use and shared while anyone holds
  // it; the next call after the last holder let go makes a new one.
  static std::shared_ptr<ControlCenterIPCImplementation> GetInstance();

  // Use GetInstance(); public only for std::make_shared.
  ControlCenterIPCImplementation();
  ~ControlCenterIPCImplementation() override;
  ControlCenterIPCImplementation(const ControlCenterIPCImplementation&) = delete;
  ControlCenterIPCImplementation& operator=(const ControlCenterIPCImplementation&) = delete;

  // ControlCenterImplementationInterface
  ksstd::SignalConnection ConnectCallback(uint8_t commandClass, uint8_t commandType,
                                          CommandCallback callback) override;
  void SendToProvider(uint32_t service, const ksbcommand::BCommand& command, SendCallback sendCallback,
                      const AccountInfoPtr& accountInfo) override;
  void SendToPalliskID(int64_t deviceID, const ksbcommand::BCommand& command, SendCallback sendCallback,
                       int32_t value, const AccountInfoPtr& accountInfo) override;
  void SendManagerCommand(int64_t deviceID, const ksbcommand::BCommand& command, const AccountInfoPtr& accountInfo,
                          AccountInfoCallback accountInfoCallback, SendCallback sendCallback) override;
  void SendEncryptedManagerCommand(int64_t deviceID, int32_t value1, int32_t value2,
                                   const boost::uuids::uuid& managerUUID, const ksbcommand::BCommand& command,
                                   SendCallback sendCallback) override;
  void AddOwner(int32_t accountID, uint32_t value2, uint32_t value3, const ksstd::ByteArrayTuple& ownerData,
                ResultCallback callback) override;
  void ChangeRights(int32_t value1, int32_t value2) override;
  void DeleteAllManagers(ResultCallback callback) override;
  void SetMobileWake(bool active, ResultCallback callback) override;
  void GetManagerRights(const boost::uuids::uuid& managerUUID, RightsCallback callback) override;
  void GetKey(const boost::uuids::uuid& managerUUID, KeyCallback callback) override;
  void QueryFlag(FlagCallback callback) override;
  void ChangeMoveRestrictions(int32_t value, int32_t restrictionBits) override;

  // Every received class-1 type-71 command.
  void HandleCommand(const ksbcommand::BCommand& command);
  // The IPC endpoint shuts down: handlers are dropped and every waiting
  // callback fails with "IPC not available" (or its kind's empty result).
  void Reset();

  // Handlers of forwarded commands, by the registration UUID the daemon was
  // given for them.
  ksstd::SignalConnection RegisterHandler(uint8_t commandClass, uint8_t commandType,
                                          const boost::uuids::uuid& registration, CommandCallback callback);
  // Handlers of decrypted managed-device packets.
  ksstd::SignalConnection RegisterManagedDeviceHandler(uint8_t commandClass, uint8_t commandType,
                                                       CommandCallback callback);
  // The account whose key opens managed-device packets; empty to unset.
  void SetAccountInfoProvider(AccountInfoProvider provider);

 private:
  struct State;

  void HandleForwardedCommand(const ksbcommand::BCommand& command);
  void HandleManagedDeviceCommand(ksclientbase::DeviceManagement::ControlCenterCallbackData& record,
                                  const std::shared_ptr<ksrcmd::RCmdAck>& acknowledgement);
  void HandleGetKeyCallback(const ksbcommand::BCommand& command);
  void HandlePacketAck(uint32_t resultValue, const ksstd::ByteArrayTuple& payload, int32_t acknowledgementID,
                       const boost::uuids::uuid& registration);
  // Sends a request that carries a send-callback ID; fails the callback when
  // the send is impossible.
  // Stores the callback and names its ID in the request's parameter; 0 (and
  // nothing stored) without a callback.
  int32_t AttachSendCallback(ksbcommand::BCommand& request, uint8_t paramId, SendCallback sendCallback);
  void SendWithSendCallback(ksbcommand::BCommand& request, int32_t sendCallbackID,
                            const std::function<void()>& onRefused);
  // Sends with a result callback that fails the AddOwner or DeleteAllManagers
  // request of `id` when the send fails.
  bool SendAdminRequest(ksbcommand::BCommand& request, bool addOwner, const boost::uuids::uuid& id);

  std::unique_ptr<State> m_State;
};

// What a process holds of the instance for its IPC endpoint: once attached,
// the endpoint's type-71 commands go to the instance and the endpoint's
// shut-down resets it. Holding it keeps the instance (and the callbacks
// waiting in it) alive; destroying it detaches. Made by whoever sets up the
// process's IPC endpoint: the IPC core does not know it.
class ControlCenterIPC {
 public:
  ControlCenterIPC() : m_Instance(ControlCenterIPCImplementation::GetInstance()) {}
  explicit ControlCenterIPC(std::shared_ptr<ControlCenterIPCImplementation> instance)
      : m_Instance(std::move(instance)) {}
  ControlCenterIPC(const ControlCenterIPC&) = delete;
  ControlCenterIPC& operator=(const ControlCenterIPC&) = delete;

  // Registers with `ipc` (one endpoint at a time: a second call moves the
  // registrations). Throws std::logic_error when type 71 is routed already.
  void AttachTo(ksinterprocessbase::IIpcCommandRoutes& ipc);

  void HandleCommand(const std::shared_ptr<ksbcommand::BCommand>& command) const {
    if (m_Instance && command) {
      m_Instance->HandleCommand(*command);
    }
  }
  void Reset() const {
    if (m_Instance) {
      m_Instance->Reset();
    }
  }

 private:
  const std::shared_ptr<ControlCenterIPCImplementation> m_Instance;
  ksinterprocessbase::IpcRegistration m_Route;
  ksstd::SignalConnection m_ShutDown;
};

}  // namespace ksinterprocessbase::DeviceManagement
