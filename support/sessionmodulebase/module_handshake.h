#pragma once

// Passive side of the module version handshake.
//
// States: waiting for function 10 (registered by Create)
//   -> function 10 with handshake protocol 1: started, function 11 sent,
//      waiting for function 13 -> check -> succeeded(effective version) or
//      failed(error, function 12 sent)
//   -> function 10 with another protocol: started, function 12 sent,
//      failed(1).
// Signals are emitted on the call handler's thread with no lock held.

#include "base/signal.h"
#include "support/sessionmodulebase/command_broker.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kssessionmodulebase {

enum class ModuleHandshakeError : std::int32_t {
  UnsupportedHandshakeProtocol = 1,
  UnsupportedModuleVersion = 2,
};

class ModuleHandshakePassive {
 public:
  using CheckFunction =
      std::function<std::optional<ModuleHandshakeError>(std::int32_t partnerModuleVersion, std::int32_t effectiveVersion)>;

  static std::shared_ptr<ModuleHandshakePassive> Create(std::int32_t ownModuleVersion, CheckFunction check,
                                                        std::weak_ptr<kscommandbroker::RemoteProcedureCallHandler> calls,
                                                        std::weak_ptr<kscommandbroker::IBCommandSender> sender);

  [[nodiscard]] ksstd::SignalConnection ConnectStarted(std::function<void(std::int32_t, std::int32_t)> handler);
  [[nodiscard]] ksstd::SignalConnection ConnectSucceeded(std::function<void(std::int32_t)> handler);
  [[nodiscard]] ksstd::SignalConnection ConnectFailed(std::function<void(ModuleHandshakeError)> handler);

 private:
  ModuleHandshakePassive(std::int32_t ownModuleVersion, CheckFunction check,
                         std::weak_ptr<kscommandbroker::RemoteProcedureCallHandler> calls,
                         std::weak_ptr<kscommandbroker::IBCommandSender> sender);
  void OnRequest(const ksbcommand::BCommand& call);
  void OnEffectiveVersion(const ksbcommand::BCommand& call);
  void SendFailure(ModuleHandshakeError error);
  void Send(const std::shared_ptr<ksbcommand::BCommand>& call);

  const std::int32_t m_OwnVersion;
  const CheckFunction m_Check;
  const std::weak_ptr<kscommandbroker::RemoteProcedureCallHandler> m_Calls;
  const std::weak_ptr<kscommandbroker::IBCommandSender> m_Sender;
  std::weak_ptr<ModuleHandshakePassive> m_Self;
  std::int32_t m_PartnerVersion = 0;
  ksstd::DirectSignal<std::function<void(std::int32_t, std::int32_t)>> m_Started;
  ksstd::DirectSignal<std::function<void(std::int32_t)>> m_Succeeded;
  ksstd::DirectSignal<std::function<void(ModuleHandshakeError)>> m_Failed;
};

}  // namespace kssessionmodulebase
