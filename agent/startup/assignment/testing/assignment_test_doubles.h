#pragma once

// Doubles for the assignment commands' tests: a daemon's runtime files that
// say what the test wants, an IPC object that answers requests at once from
// a script, a connector handing it out, and an in-memory settings object
// with the keys the commands read.

#include "agent/startup/commands/setup_context.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/ipc_connector.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "settings/core/settings_object.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ksassignmenttesting {

class FakeRuntimeReader final : public kshelper::DaemonRuntimeInfo::IReader {
 public:
  explicit FakeRuntimeReader(bool running, uint32_t port = 5938) : m_Running(running), m_Port(port) {}
  std::filesystem::path GetPidFilePath() const override { return {}; }
  std::filesystem::path GetIpcFilePath() const override { return {}; }
  uint32_t ReadPid() const override { return m_Running ? 4242 : 0; }
  uint32_t ReadIpcPort() const override { return m_Running ? m_Port : 0; }
  bool IsDaemonRunning() const override { return m_Running; }

 private:
  const bool m_Running;
  const uint32_t m_Port;
};

// Answers each request with what the script returns for it; no answer when
// the script returns nothing (the sender then waits for its limit).
class ScriptedIpc final : public ksinterprocessbase::testing::FakeInterProcessBase {
 public:
  using Script = std::function<std::optional<ksbcommand::BCommand>(const ksbcommand::BCommand& request)>;

  explicit ScriptedIpc(Script script) : FakeInterProcessBase(ksinterprocessbase::kProcessTypeCommandLine), m_Script(std::move(script)) {}

  using FakeInterProcessBase::SendCommand;
  int32_t SendCommand(ksbcommand::BCommand& command, uint32_t destinationTypes, const ResponseCallback& callback,
                      uint32_t timeoutSeconds, bool onlyIfConnected, AdminVerification adminVerification) override {
    const int32_t number = FakeInterProcessBase::SendCommand(command, destinationTypes, callback, timeoutSeconds,
                                                             onlyIfConnected, adminVerification);
    if (m_Script && callback) {
      if (std::optional<ksbcommand::BCommand> answer = m_Script(command)) {
        callback(*answer, ksclientbase::BCommandCallback::OK);
      }
    }
    return number;
  }

 private:
  const Script m_Script;
};

inline ksbcommand::BCommand MakeAnswer(const ksbcommand::BCommand& request, int32_t result,
                                       const std::string& text = {}) {
  ksbcommand::BCommand answer(request.GetCommandType(), request.GetCommandClass(), request);
  answer.SetParamInt(1, result);
  if (!text.empty()) {
    answer.SetParamBuffer(2, std::string_view(text));
  }
  return answer;
}

inline uint32_t FunctionOf(const ksbcommand::BCommand& request) { return std::get<1>(request.GetParamUInt(1)); }

class HandingOutConnector final : public ksinterprocessbase::IIpcConnector {
 public:
  explicit HandingOutConnector(std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc) : m_Ipc(std::move(ipc)) {}
  std::shared_ptr<ksinterprocessbase::IInterProcessBase> Connect() override { return m_Ipc; }

 private:
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> m_Ipc;
};

// The context a test's command starts from: the given runtime files, no
// pause in the IPC-port step, and `ipc` as the connection (none: the
// connector fails like a daemon that refuses).
inline ksvornick::SetupContext PrepareContext(const ksvornick::SetupContext& constructed, bool daemonRunning,
                                             std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc) {
  return constructed.WithRuntimeInfoReader(std::make_shared<FakeRuntimeReader>(daemonRunning))
      .WithIpcPortWait([](std::chrono::milliseconds) {})
      .WithIpcConnectorFactory(
          [ipc](const ksvornick::SetupContext&, uint16_t) -> std::unique_ptr<ksinterprocessbase::IIpcConnector> {
            return std::make_unique<HandingOutConnector>(ipc);
          });
}

inline std::shared_ptr<kssettings::Settings> MakeDeviceSettings() {
  namespace f = kssettings::flags;
  auto settings = std::make_shared<kssettings::Settings>(L"test", f::kMachineSettings,
                                                         std::vector<kssettings::ISettingsConverterPtr>{}, false,
                                                         kssettings::SettingsEdition::Default, nullptr);
  for (const wchar_t* key : {L"LanOnly", L"Is_Logged_In", L"IsManagedDevice", L"IoTMonitorEnabled",
                             L"CloudDeprovisionCommandSend", L"MonitoringMetaDataDeleted", L"IsManagedDeviceV2",
                             L"EulaAccepted"}) {
    settings->RegisterProperty(key, kssettings::PropertyValue(false), f::kMachineSettings | f::kKindBool);
  }
  settings->RegisterProperty(L"MaxLogFileSize", kssettings::PropertyValue(int32_t{10}),
                             f::kMachineSettings | f::kKindInt);
  return settings;
}

inline void SetBool(kssettings::ISettings& settings, const std::wstring& key, bool value) {
  settings.SetPropertyValueInternal(key, kssettings::PropertyValue(value), false, kssettings::PropertyChangedBy::Logic);
}

}  // namespace ksassignmenttesting
