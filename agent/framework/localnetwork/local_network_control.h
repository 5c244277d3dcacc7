#pragma once

// The daemon's local IPC door while the network core is not part of the
// build: the network control that opens the service end of the local IPC.
//
// Start() loads (or, at the first start, creates) the IPC secret in the
// daemon's library directory, listens on 127.0.0.1 at the runtime-info
// writer's IPC port, or on a free port when that one is taken, and
// publishes the bound port through the writer so that command-line
// processes find it. Only processes that prove the secret get through.
// The framework's half connects in-process (GetFrameworkIpcConnector);
// requests addressed to the service go to the responder, except two the
// door answers itself as the network side would: a command-line process's
// settings change (class 1, type 3) is handed to the framework, which owns
// the daemon's settings, and a request for the administrator proof (class
// 1, type 142) is answered "not needed", since the connection already
// proved the root-only secret.
//
// States: offline (2) -> Start() succeeded -> online (1) -> Stop() -> shut
// down (3). A failed Start() stays offline. Stop() closes every connection,
// removes the IPC-port file and is final. All operations are thread-safe;
// no callback runs under the object's lock.

#include "agent/framework/network_control.h"
#include "base/build_version.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kshelper::DaemonRuntimeInfo {
class IWriter;
}

namespace ksnetwork {

class IServiceCommandResponder;

struct LocalNetworkOptions {
  ksversion::BuildVersion buildVersion;
  // Holds the IPC secret file.
  std::filesystem::path libraryDirectory;
  // Where the bound port is published and the port to try first; null
  // takes the process-wide runtime-info provider's writer at Start().
  std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> runtimeInfoWriter;
  // Null drops every service request (logged once per kind).
  std::shared_ptr<IServiceCommandResponder> responder;
};

class LocalNetworkControl final : public INetworkControl {
 public:
  explicit LocalNetworkControl(LocalNetworkOptions options);
  ~LocalNetworkControl() override;
  LocalNetworkControl(const LocalNetworkControl&) = delete;
  LocalNetworkControl& operator=(const LocalNetworkControl&) = delete;

  // Null before a successful Start() and after Stop().
  std::shared_ptr<FrameworkIpcConnector> GetFrameworkIpcConnector() override;
  bool Start(const std::string& language, std::function<void()> started) override;
  void Stop() override;
  std::int32_t GetState() override;

  // The loopback port listened on; 0 when not listening.
  std::uint16_t GetIpcPort() const;

 private:
  struct Listening;
  const LocalNetworkOptions m_Options;
  mutable std::mutex m_Mutex;
  std::int32_t m_State = kStateOffline;
  std::shared_ptr<Listening> m_Listening;
};

}  // namespace ksnetwork
