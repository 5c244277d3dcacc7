#include "agent/framework/inter_process_vornick_endpoint.h"

#include "agent/framework/inter_process_vornick.h"
#include "agent/framework/network_control.h"
#include "base/io_service.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/inter_process_base.h"

#include <exception>
#include <utility>

namespace ksvornick {

std::shared_ptr<InterProcessVornickEndpoint> InterProcessVornickEndpoint::Create(
    const std::shared_ptr<ksnetwork::INetworkControl>& networkControl, const ksversion::BuildVersion& version,
    const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub, ksasyncwrapper::IIOServiceImpl& workerPool,
    const std::shared_ptr<kssettings::ISettings>& machineSettings) {
  std::shared_ptr<ksnetwork::FrameworkIpcConnector> connector =
      networkControl ? networkControl->GetFrameworkIpcConnector() : nullptr;
  std::shared_ptr<InterProcessVornick> ipc =
      InterProcessVornick::Create(kFrameworkNetworkMode, std::move(connector), version, hub);
  if (!ipc) {
    return nullptr;
  }
  ipc->FollowSettings(machineSettings);
  ksinterprocessbase::SetCurrentIpc(ipc);
  return std::shared_ptr<InterProcessVornickEndpoint>(new InterProcessVornickEndpoint(std::move(ipc), workerPool));
}

InterProcessVornickEndpoint::InterProcessVornickEndpoint(std::shared_ptr<InterProcessVornick> ipc,
                                                         ksasyncwrapper::IIOServiceImpl& workerPool)
    : m_Ipc(std::move(ipc)), m_WorkerPool(workerPool) {}

void InterProcessVornickEndpoint::ConnectToNetworkSide(std::function<void(bool connected)> done) {
  const std::shared_ptr<InterProcessVornick> ipc = m_Ipc;
  std::function<void()> attempt = [ipc, done = std::move(done)] {
    bool connected = false;
    try {
      connected = ipc->ConnectToNetworkSide();
    } catch (const std::exception& error) {
      kslogging::Log(kslogging::Error, L"[Vornick] Connecting to the network side failed: %1%",
                     ksstd::Utf8ToWide(error.what()));
    }
    done(connected);
  };
  ksasyncwrapper::AsioIOServiceRef(m_WorkerPool)
      .Post(ksstd::DispatcherFunction(ksstd::i_promise_i_checked_for_null, std::move(attempt)));
}

void InterProcessVornickEndpoint::SetReadyToProcessCommands(bool ready) { m_Ipc->SetReadyToProcessCommands(ready); }

bool InterProcessVornickEndpoint::HasClock() { return m_Ipc->SubscribeToRouterClock() != nullptr; }

void InterProcessVornickEndpoint::StopCommunication(std::int32_t state) { m_Ipc->StopCommunication(state); }

}  // namespace ksvornick
