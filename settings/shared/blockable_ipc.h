#pragma once

// An IPC object that can hold back the session commands (class 4) of one
// session while that session must not talk to its peer, for instance while a
// change of roles between the two sides is negotiated, and send them later in
// the order in which they were given.
//
// States:
//   unblocked (initial)  every command is forwarded at once
//   blocked              class-4 commands are held; all others go at once
//   blocked -> unblocked the held commands go out in arrival order before any
//                        class-4 command given after the switch
//
// Every command without parameter 252 gets the wrapper's session value there.
//
// The wrapped object is never called while the wrapper's lock is held, so a
// callback that the wrapped object runs synchronously may send through the
// wrapper again. Destroying the wrapper cancels the held commands' callbacks.

#include "ipc/inter_process_base.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace ksshared {

// The command parameter that names the session a command belongs to.
inline constexpr uint8_t kParamSessionValue = 252;
// The class of the commands a blocked wrapper holds back.
inline constexpr uint8_t kBlockableCommandClass = 4;

class BlockableIPC : public ksinterprocessbase::IInterProcessBase {
 public:
  BlockableIPC(std::shared_ptr<ksinterprocessbase::IInterProcessBase> wrapped, int32_t sessionValue);
  ~BlockableIPC() override;
  BlockableIPC(const BlockableIPC&) = delete;
  BlockableIPC& operator=(const BlockableIPC&) = delete;

  // False holds class-4 commands back; true sends the held ones and lets
  // later ones through.
  void SetUnblocked(bool unblocked);
  bool IsUnblocked() const;

  // IInterProcessBase
  void ShutDown(int32_t reason, bool final) override;
  // Writes sessionId as the command's IPC session value, -1 included.
  int32_t SendCommand(ksbcommand::BCommand& command, uint32_t destinationTypes, int32_t sessionId) override;
  // The wrapped object's answer when forwarded, 0 when held.
  int32_t SendCommand(ksbcommand::BCommand& command, uint32_t destinationTypes, const ResponseCallback& callback,
                      uint32_t timeoutSeconds, bool onlyIfConnected, AdminVerification adminVerification) override;
  void RegisterHandler(uint8_t commandClass, const std::set<uint8_t>& commandTypes,
                       const ksinterprocessbase::PrioritizedHandler<ksinterprocessbase::IIpcCommandHandler>& handler)
      override;
  void SetDefaultHandler(
      uint8_t commandClass,
      const ksinterprocessbase::PrioritizedHandler<ksinterprocessbase::IIpcCommandHandler>& handler) override;
  ksstd::SignalConnection ConnectConnectionEstablished(
      std::function<void(const std::shared_ptr<ksprocessconnector::ProcessConnector>&)> slot) override;
  ksstd::SignalConnection ConnectProcessTypeChanged(std::function<void(unsigned int)> slot) override;
  int32_t GetDisconnectReason() const override;
  std::shared_ptr<kstimeutils::IBaseClock> SubscribeToRouterClock() override;
  bool NeedsAdminVerification() const override;
  bool IsServiceRunningAsRoot() const override;
  bool HasProcessType(uint32_t typeMask) const override;
  ksinterprocessbase::ConnectedProcessRecord GetConnectedProcessInfo(uint32_t processType) const override;
  void SetReadyToProcessCommands(bool ready) override;
  uint32_t GetOwnProcessType() const override;

 private:
  struct HeldCommand {
    ksbcommand::BCommand command;
    uint32_t destinationTypes;
    ResponseCallback callback;
    uint32_t timeoutSeconds;
    bool onlyIfConnected;
    AdminVerification adminVerification;
  };

  int32_t Forward(HeldCommand& held);

  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> m_Wrapped;
  const int32_t m_SessionValue;

  mutable std::mutex m_Mutex;
  bool m_Unblocked = true;
  // True while one thread sends the held commands; class-4 commands given
  // meanwhile queue behind them.
  bool m_Flushing = false;
  std::deque<HeldCommand> m_Held;
};

}  // namespace ksshared
