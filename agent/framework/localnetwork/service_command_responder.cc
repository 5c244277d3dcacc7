#include "agent/framework/localnetwork/service_command_responder.h"

#include "base/log_format.h"

#include <string_view>

namespace ksnetwork {

namespace {

std::mutex g_DefaultResponderMutex;
std::shared_ptr<IServiceCommandResponder> g_DefaultResponder;

}  // namespace

void SetDefaultServiceCommandResponder(std::shared_ptr<IServiceCommandResponder> responder) {
  std::lock_guard lock(g_DefaultResponderMutex);
  g_DefaultResponder = std::move(responder);
}

std::shared_ptr<IServiceCommandResponder> GetDefaultServiceCommandResponder() {
  {
    std::lock_guard lock(g_DefaultResponderMutex);
    if (g_DefaultResponder) {
      return g_DefaultResponder;
    }
  }
  return CreateAbsentFeatureResponder();
}

void ServiceCommandTable::Set(std::uint8_t commandClass, std::uint8_t commandType, Handler handler) {
  std::lock_guard lock(m_Mutex);
  m_Handlers[{commandClass, commandType}] = std::move(handler);
}

void ServiceCommandTable::OnServiceCommand(const ksbcommand::BCommand& request, Reply reply) {
  Handler handler;
  {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Handlers.find({request.GetCommandClass(), request.GetCommandType()});
    if (found != m_Handlers.end()) {
      handler = found->second;
    }
  }
  if (!handler) {
    bool first = false;
    {
      std::lock_guard lock(m_Mutex);
      first = m_Dropped.insert({request.GetCommandClass(), request.GetCommandType()}).second;
    }
    // The framework's own half sends some commands to the service all the
    // time; one line per kind says enough.
    if (first) {
      kslogging::Log(kslogging::Info, L"[LocalNetwork] No handler for service command CC=%1% CT=%2%, dropped",
                     static_cast<int>(request.GetCommandClass()), static_cast<int>(request.GetCommandType()));
    }
    return;
  }
  handler(request, reply);
}

std::shared_ptr<ServiceCommandTable> CreateAbsentFeatureResponder() {
  auto table = std::make_shared<ServiceCommandTable>();
  table->Set(kServiceCommandClass, kIoTMonitoringControlCommandType,
             [](const ksbcommand::BCommand& request, const IServiceCommandResponder::Reply& reply) {
               ksbcommand::BCommand answer(request.GetCommandType(), request.GetCommandClass());
               answer.SetParamUInt16(kIoTMonitoringResultParam, kIoTMonitoringNotSupported);
               reply(std::move(answer));
             });
  table->Set(kServiceCommandClass, kProxyConfigurationCommandType,
             [](const ksbcommand::BCommand& request, const IServiceCommandResponder::Reply& reply) {
               kslogging::Log(kslogging::Warning,
                              L"[LocalNetwork] A proxy configuration was refused: this daemon has no network core");
               ksbcommand::BCommand answer(request.GetCommandType(), request.GetCommandClass());
               answer.SetParamInt(kProxyResultParam, kProxyNotSupported);
               reply(std::move(answer));
             });
  // Without an answer the command would ask again and again until it gives
  // up; a refusal with the reason ends it at once.
  const auto refuseAssignment = [](const ksbcommand::BCommand& request, const IServiceCommandResponder::Reply& reply) {
    constexpr std::string_view kReason = "this daemon has no connection to the device management service";
    ksbcommand::BCommand answer(request.GetCommandType(), request.GetCommandClass());
    answer.SetParamInt(kAssignmentResultParam, kAssignmentFailed);
    answer.SetParamBytesOrEmpty(kAssignmentMessageParam, kReason);
    reply(std::move(answer));
  };
  table->Set(kServiceCommandClass, kAssignmentCommandType, refuseAssignment);
  table->Set(kServiceCommandClass, kLegacyAssignmentCommandType, refuseAssignment);
  return table;
}

}  // namespace ksnetwork
