#pragma once

// The agent's IPC object behind the narrow handle the daemon's core drives.
// Creation installs the IPC object as the process's current one.

#include "agent/framework/agent_ipc_endpoint.h"
#include "base/build_version.h"

#include <cstdint>
#include <memory>

namespace ksasyncwrapper {
class IIOServiceImpl;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace ksnetwork {
class INetworkControl;
}
namespace kssettings {
class ISettings;
}

namespace ksvornick {

class InterProcessVornick;

// The process type the daemon's IPC object announces.
inline constexpr std::uint32_t kFrameworkNetworkMode = 4;

class InterProcessVornickEndpoint final : public IAgentIpcEndpoint {
 public:
  // The connect attempt blocks, so it runs on `workerPool`, which must
  // outlive the attempt (StopCommunication releases it). The command-line
  // processes hear of the changes of the process's user settings and, when
  // given, of `machineSettings` (InterProcessVornick::FollowSettings).
  static std::shared_ptr<InterProcessVornickEndpoint> Create(
      const std::shared_ptr<ksnetwork::INetworkControl>& networkControl, const ksversion::BuildVersion& version,
      const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub, ksasyncwrapper::IIOServiceImpl& workerPool,
      const std::shared_ptr<kssettings::ISettings>& machineSettings = nullptr);

  void ConnectToNetworkSide(std::function<void(bool connected)> done) override;
  void SetReadyToProcessCommands(bool ready) override;
  bool HasClock() override;
  void StopCommunication(std::int32_t state) override;

 private:
  InterProcessVornickEndpoint(std::shared_ptr<InterProcessVornick> ipc, ksasyncwrapper::IIOServiceImpl& workerPool);

  const std::shared_ptr<InterProcessVornick> m_Ipc;
  ksasyncwrapper::IIOServiceImpl& m_WorkerPool;
};

}  // namespace ksvornick
