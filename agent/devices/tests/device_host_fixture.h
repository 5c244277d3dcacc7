#pragma once

// A device for tests: a fixture tree as the file root, a fake environment,
// a fake shell answering fixed command lines, and a web-UI probe that finds
// an address only on the ports the test opens.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/devices/device_host.h"
#include "base/testing/temp_dir.h"

namespace ksvornick::testing {

// 192.168.1.20, where the fake probe finds the open ports.
inline constexpr std::uint32_t kWebUiAddress = 0xC0A80114;
inline constexpr char kWebUiAddressText[] = "192.168.1.20";

class FakeDevice {
 public:
  FakeDevice() = default;

  // A file of the device, its folders made as needed.
  void WriteFile(const std::string& devicePath, const std::string& content) const {
    const std::filesystem::path path = root_.Path() + devicePath;
    std::filesystem::create_directories(path.parent_path());
    root_.WriteText(devicePath.substr(1), content);
  }
  void MakeDirectory(const std::string& devicePath) const {
    std::filesystem::create_directories(root_.Path() + devicePath);
  }
  std::string PathOf(const std::string& devicePath) const { return root_.Path() + devicePath; }

  void SetVariable(const std::string& name, const std::string& value) { state_->environment[name] = value; }
  void AnswerCommand(const std::string& commandLine, const std::string& output) {
    state_->answers[commandLine] = output;
  }
  // Every command then fails to start with this error number.
  void FailShell(int error) { state_->shellError = error; }
  void OpenPort(std::uint16_t port) { state_->openPorts.insert(port); }

  const std::vector<std::string>& CommandsRun() const { return state_->commands; }
  const std::vector<std::uint16_t>& PortsProbed() const { return state_->probed; }

  // The host reads the state at each call, so a test may change it after
  // building an adapter.
  DeviceHost Host() const {
    DeviceHost host;
    host.adapter.files = DeviceFileRoot(root_.Path());
    host.adapter.webUiProbe = [state = state_](std::uint16_t port) -> std::uint32_t {
      state->probed.push_back(port);
      return state->openPorts.count(port) != 0 ? kWebUiAddress : 0;
    };
    host.environment = [state = state_](const std::string& name) -> std::optional<std::string> {
      const auto it = state->environment.find(name);
      if (it == state->environment.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    host.shell = [state = state_](const std::string& commandLine) {
      state->commands.push_back(commandLine);
      ShellOutput result;
      if (state->shellError != 0) {
        result.error = state->shellError;
        return result;
      }
      result.started = true;
      // A tool that is not there answers nothing on standard output.
      const auto it = state->answers.find(commandLine);
      if (it != state->answers.end()) {
        result.output = it->second;
      }
      return result;
    };
    host.executableDirectory = "/opt/kestrune/bin/";
    return host;
  }

 private:
  struct State {
    std::map<std::string, std::string> environment;
    std::map<std::string, std::string> answers;
    std::vector<std::string> commands;
    std::set<std::uint16_t> openPorts;
    std::vector<std::uint16_t> probed;
    int shellError = 0;
  };

  ksstd::testing::TempDir root_{"ks-device-host"};
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ksvornick::testing
