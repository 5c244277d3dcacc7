#include "support/sessionmodulebase/module_handshake.h"

#include <utility>

namespace kssessionmodulebase {
namespace {

constexpr std::int32_t kFunctionRequest = 10;
constexpr std::int32_t kFunctionAccepted = 11;
constexpr std::int32_t kFunctionFailed = 12;
constexpr std::int32_t kFunctionEffectiveVersion = 13;
constexpr std::int32_t kHandshakeProtocolVersion = 1;

std::optional<ksbcommand::BCommand> ReplyIfWanted(const ksbcommand::BCommand& call) {
  if (std::get<1>(call.GetParamBool(kscommandbroker::kParamReplyWanted))) {
    return MakeReplyCommand(call);
  }
  return std::nullopt;
}

}  // namespace

ModuleHandshakePassive::ModuleHandshakePassive(std::int32_t ownModuleVersion, CheckFunction check,
                                               std::weak_ptr<kscommandbroker::RemoteProcedureCallHandler> calls,
                                               std::weak_ptr<kscommandbroker::IBCommandSender> sender)
    : m_OwnVersion(ownModuleVersion), m_Check(std::move(check)), m_Calls(std::move(calls)), m_Sender(std::move(sender)) {}

std::shared_ptr<ModuleHandshakePassive> ModuleHandshakePassive::Create(
    std::int32_t ownModuleVersion, CheckFunction check, std::weak_ptr<kscommandbroker::RemoteProcedureCallHandler> calls,
    std::weak_ptr<kscommandbroker::IBCommandSender> sender) {
  std::shared_ptr<ModuleHandshakePassive> handshake(
      new ModuleHandshakePassive(ownModuleVersion, std::move(check), std::move(calls), std::move(sender)));
  handshake->m_Self = handshake;
  if (const auto locked = handshake->m_Calls.lock()) {
    std::weak_ptr<ModuleHandshakePassive> weak = handshake;
    locked->Register(kFunctionRequest, [weak](const ksbcommand::BCommand& call) {
      if (const auto self = weak.lock()) {
        self->OnRequest(call);
      }
      return ReplyIfWanted(call);
    });
  }
  return handshake;
}

ksstd::SignalConnection ModuleHandshakePassive::ConnectStarted(std::function<void(std::int32_t, std::int32_t)> handler) {
  return m_Started.Connect(std::move(handler));
}

ksstd::SignalConnection ModuleHandshakePassive::ConnectSucceeded(std::function<void(std::int32_t)> handler) {
  return m_Succeeded.Connect(std::move(handler));
}

ksstd::SignalConnection ModuleHandshakePassive::ConnectFailed(std::function<void(ModuleHandshakeError)> handler) {
  return m_Failed.Connect(std::move(handler));
}

void ModuleHandshakePassive::OnRequest(const ksbcommand::BCommand& call) {
  const auto calls = m_Calls.lock();
  if (!calls) {
    return;
  }
  calls->Unregister(kFunctionRequest);
  const std::int32_t protocol = std::get<1>(call.GetParamInt(10));
  m_PartnerVersion = std::get<1>(call.GetParamInt(11));
  m_Started(protocol, m_PartnerVersion);
  if (protocol != kHandshakeProtocolVersion) {
    SendFailure(ModuleHandshakeError::UnsupportedHandshakeProtocol);
    m_Failed(ModuleHandshakeError::UnsupportedHandshakeProtocol);
    return;
  }
  std::weak_ptr<ModuleHandshakePassive> weak = m_Self;
  calls->Register(kFunctionEffectiveVersion, [weak](const ksbcommand::BCommand& effective) {
    if (const auto self = weak.lock()) {
      self->OnEffectiveVersion(effective);
    }
    return ReplyIfWanted(effective);
  });
  auto accepted = kscommandbroker::MakeCall(kFunctionAccepted);
  accepted->SetParamInt(10, m_OwnVersion);
  Send(accepted);
}

void ModuleHandshakePassive::OnEffectiveVersion(const ksbcommand::BCommand& call) {
  if (const auto calls = m_Calls.lock()) {
    calls->Unregister(kFunctionEffectiveVersion);
  }
  const std::int32_t effective = std::get<1>(call.GetParamInt(10));
  const std::optional<ModuleHandshakeError> error = m_Check ? m_Check(m_PartnerVersion, effective) : std::nullopt;
  if (error) {
    SendFailure(*error);
    m_Failed(*error);
    return;
  }
  m_Succeeded(effective);
}

void ModuleHandshakePassive::SendFailure(ModuleHandshakeError error) {
  auto failed = kscommandbroker::MakeCall(kFunctionFailed);
  failed->SetParamInt(10, m_OwnVersion);
  failed->SetParamInt(11, static_cast<std::int32_t>(error));
  Send(failed);
}

void ModuleHandshakePassive::Send(const std::shared_ptr<ksbcommand::BCommand>& call) {
  if (const auto sender = m_Sender.lock()) {
    sender->Send(call, nullptr);
  }
}

}  // namespace kssessionmodulebase
