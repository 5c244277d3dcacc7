#pragma once

// What the command tests put in place of the daemon: a runtime-info reader
// with the answers the case wants, a connector that hands out a fake IPC
// object (or throws), and a wait that records its pauses instead of
// sleeping.

#include "agent/startup/commands/setup_context.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/ipc_connector.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "settings/clientbase/process_control.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace ksvornick::testing {

class FakeReader final : public kshelper::DaemonRuntimeInfo::IReader {
 public:
  // The port the n-th look (from 0) finds; the last entry repeats.
  FakeReader(bool running, std::vector<uint32_t> ports) : m_Running(running), m_Ports(std::move(ports)) {}

  std::filesystem::path GetPidFilePath() const override { return "/nonexistent/pid"; }
  std::filesystem::path GetIpcFilePath() const override { return "/nonexistent/ipc"; }
  uint32_t ReadPid() const override { return m_Running ? 4242 : 0; }
  uint32_t ReadIpcPort() const override {
    const std::size_t look = m_Looks++;
    if (m_Ports.empty()) {
      return 0;
    }
    return m_Ports[std::min(look, m_Ports.size() - 1)];
  }
  bool IsDaemonRunning() const override { return m_Running; }
  std::size_t Looks() const { return m_Looks; }

 private:
  const bool m_Running;
  const std::vector<uint32_t> m_Ports;
  mutable std::atomic<std::size_t> m_Looks{0};
};

// Connect() gives the IPC object, or runs `fail` (which throws).
class FakeConnector final : public ksinterprocessbase::IIpcConnector {
 public:
  FakeConnector(std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc, std::function<void()> fail)
      : m_Ipc(std::move(ipc)), m_Fail(std::move(fail)) {}
  std::shared_ptr<ksinterprocessbase::IInterProcessBase> Connect() override {
    if (m_Fail) {
      m_Fail();
    }
    return m_Ipc;
  }

 private:
  std::shared_ptr<ksinterprocessbase::IInterProcessBase> m_Ipc;
  std::function<void()> m_Fail;
};

// A daemon as the commands see it.
struct FakeDaemon {
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>(true, std::vector<uint32_t>{5939});
  std::shared_ptr<ksinterprocessbase::testing::FakeInterProcessBase> ipc =
      std::make_shared<ksinterprocessbase::testing::FakeInterProcessBase>(ksinterprocessbase::kProcessTypeCommandLine);
  // Set to make Connect() throw.
  std::function<void()> connectFailure;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<uint16_t> connectedPorts;

  // For the commands' addRuntimeInfo hooks.
  std::function<SetupContext(const SetupContext&)> Hook() {
    return [this](const SetupContext& context) {
      return context.WithRuntimeInfoReader(reader)
          .WithIpcPortWait([this](std::chrono::milliseconds pause) { pauses.push_back(pause); })
          .WithIpcConnectorFactory([this](const SetupContext&, uint16_t port) {
            connectedPorts.push_back(port);
            return std::make_unique<FakeConnector>(ipc, connectFailure);
          });
    };
  }
};

class FakeProcessControl final : public ksclientbase::IProcessControl {
 public:
  bool IsShutdownRequested() override { return requested; }
  std::int32_t GetExitCode() override { return 0; }
  void RequestShutdown(std::int32_t) override { requested = true; }
  bool requested = false;
};

}  // namespace ksvornick::testing
