#pragma once

// Fakes for the session's tests: an X server chooser whose server "runs"
// as the test says, and a command process that records its starts.

#include "agent/xserver/headless_process.h"
#include "system/process/process_unix.h"

#include <mutex>
#include <string>
#include <vector>

namespace ksvornick::XServer::testing {

class FakeHeadlessProcessImplementation final : public IHeadlessProcessImplementation {
 public:
  struct State {
    bool available = true;
    // Whether Start brings the server up.
    bool startSucceeds = true;
    bool running = false;
    int display = 42;
    int starts = 0;
    int stops = 0;
    HeadlessOptions options;
    kssystem::SysUser user;
  };

  explicit FakeHeadlessProcessImplementation(std::shared_ptr<State> state) : m_State(std::move(state)) {}

  bool Start() override {
    ++m_State->starts;
    if (!m_State->running) {
      m_State->running = m_State->startSucceeds;
    }
    return m_State->running;
  }
  void Stop() override {
    ++m_State->stops;
    m_State->running = false;
  }
  bool IsRunning() override { return m_State->running; }
  bool IsAvailable() override { return m_State->available; }
  void Configure(const HeadlessOptions& options, const kssystem::SysUser& user) override {
    m_State->options = options;
    m_State->user = user;
  }
  void AddEnvironment(kssystem::ProcessEnvironment& environment) override {
    environment.Set("DISPLAY") = ":" + std::to_string(m_State->display);
    environment.Set("XAUTHORITY") = "/fake/.Xauthority_" + std::to_string(m_State->display);
  }
  std::int32_t GetDisplay() override { return m_State->starts > 0 ? m_State->display : -1; }

 private:
  std::shared_ptr<State> m_State;
};

// A process that never exists outside the test: CreateProcess records the
// call and "runs" until stopped.
class FakeProcess final : public kssystem::IProcessUnix {
 public:
  struct Start {
    bool asUser;
    std::string userName;
    std::string program;
    std::vector<std::string> arguments;
    kssystem::ProcessEnvironment environment;
  };

  int GetPid() const override { return m_Pid; }
  int CreateProcess(const std::string& program, const std::vector<std::string>& arguments) override {
    return Record(false, "", program, arguments);
  }
  int CreateProcessAsUser(const kssystem::SysUser& user, const std::string& program,
                          const std::vector<std::string>& arguments) override {
    return Record(true, user.GetName(), program, arguments);
  }
  void SetEnvironment(const kssystem::ProcessEnvironment& environment) override { m_Environment = environment; }
  kssystem::ProcessEnvironment GetEnvironment() const override { return m_Environment; }
  void SetRedirections(const std::string&, const std::string&, const std::string&) override {}
  Redirections GetRedirections() const override { return {"", "", ""}; }
  void SetWorkingDirectory(const std::string&) override {}
  std::string GetWorkingDirectory() const override { return {}; }
  void SetExitCallback(std::shared_ptr<std::function<void(int)>>) override {}
  std::string GetProcessName() const override { return {}; }
  kssystem::SysUser GetUser() const override { return {}; }
  int GetVirtualTerminal() const override { return 0; }
  void Terminate() override { m_Alive = false; }
  void Kill() override { m_Alive = false; }
  void Stop(int, int) override {
    ++stops;
    m_Alive = false;
  }
  kssystem::ProcessEnvironment GetProcessEnvironment() const override { return m_Environment; }
  std::string GetExecutablePath(int* = nullptr) const override { return {}; }
  std::vector<std::string> GetCommandLine() const override { return {}; }
  bool IsOwnProcess() const override { return true; }
  bool IsAlive() const override { return m_Alive; }
  bool HasFileOpen(const std::string&) const override { return false; }
  bool IsZombie() const override { return false; }
  std::string GetSpawnedMarker() const override { return {}; }

  void Die() { m_Alive = false; }

  // What a start returns; -1 makes starts fail.
  int nextPid = 1000;
  std::vector<Start> starts;
  int stops = 0;

 private:
  int Record(bool asUser, const std::string& userName, const std::string& program,
             const std::vector<std::string>& arguments) {
    starts.push_back({asUser, userName, program, arguments, m_Environment});
    if (nextPid == -1) {
      return -1;
    }
    m_Pid = nextPid++;
    m_Alive = true;
    return m_Pid;
  }

  int m_Pid = 0;
  bool m_Alive = false;
  kssystem::ProcessEnvironment m_Environment;
};

}  // namespace ksvornick::XServer::testing
