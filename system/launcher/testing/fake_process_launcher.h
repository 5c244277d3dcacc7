#pragma once

// A launcher for tests of code that starts programs through
// IProcessLauncher: it records every request and lets the test decide what
// the launcher child answers. Callbacks run on the test's thread, inside
// ConfirmStart, FailStart and Exit, never while the fake's lock is held.

#include "system/launcher/process_launcher.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kssystem::testing {

class FakeProcessLauncher final : public IProcessLauncher {
 public:
  struct Start {
    std::string program;
    std::vector<std::string> arguments;
    bool detached = false;
    ProcessResultCallback startCallback;
    ProcessResultCallback exitCallback;
  };

  KSProcessResultCode StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                                   ProcessResultCallback startCallback, ProcessResultCallback exitCallback) override {
    return Record({program, arguments, false, std::move(startCallback), std::move(exitCallback)});
  }
  KSProcessResultCode StartProcessDetached(const std::string& program, const std::vector<std::string>& arguments,
                                           ProcessResultCallback startCallback) override {
    return Record({program, arguments, true, std::move(startCallback), ProcessResultCallback()});
  }
  void StopProcess(int processId) override {
    std::lock_guard lock(m_Mutex);
    m_Stops.push_back(processId);
  }
  void Shutdown() override {
    std::lock_guard lock(m_Mutex);
    m_ShutDown = true;
  }

  // Every start request so far (callbacks included), in request order.
  std::vector<Start> Starts() const {
    std::lock_guard lock(m_Mutex);
    return m_Starts;
  }
  std::vector<int> Stops() const {
    std::lock_guard lock(m_Mutex);
    return m_Stops;
  }
  bool IsShutDown() const {
    std::lock_guard lock(m_Mutex);
    return m_ShutDown;
  }
  // Further start requests fail to be written (RequestFailed).
  void SetRequestsFail(bool fail) {
    std::lock_guard lock(m_Mutex);
    m_RequestsFail = fail;
  }

  // Answers the oldest unanswered start as the launcher child would.
  void ConfirmStart(int processId) { Answer(KSProcessResultCode::Success, processId); }
  void FailStart() { Answer(KSProcessResultCode::ForkFailed, 0); }
  // Reports the end of a confirmed, not detached program.
  void Exit(int processId, int exitValue) {
    ProcessResultCallback callback;
    {
      std::lock_guard lock(m_Mutex);
      auto entry = m_Running.find(processId);
      if (entry == m_Running.end()) {
        return;
      }
      callback = std::move(entry->second);
      m_Running.erase(entry);
    }
    if (callback) {
      callback(static_cast<KSProcessResultCode>(processId), exitValue);
    }
  }

 private:
  KSProcessResultCode Record(Start start) {
    std::lock_guard lock(m_Mutex);
    if (m_RequestsFail) {
      return KSProcessResultCode::RequestFailed;
    }
    m_Starts.push_back(std::move(start));
    return KSProcessResultCode::Success;
  }

  void Answer(KSProcessResultCode code, int processId) {
    ProcessResultCallback callback;
    {
      std::lock_guard lock(m_Mutex);
      if (m_Answered == m_Starts.size()) {
        return;
      }
      Start& start = m_Starts[m_Answered++];
      callback = start.startCallback;
      if (code == KSProcessResultCode::Success) {
        m_Running[processId] = start.exitCallback;
      }
    }
    if (callback) {
      callback(code, processId);
    }
  }

  mutable std::mutex m_Mutex;
  std::vector<Start> m_Starts;
  std::size_t m_Answered = 0;
  std::map<int, ProcessResultCallback> m_Running;
  std::vector<int> m_Stops;
  bool m_ShutDown = false;
  bool m_RequestsFail = false;
};

}  // namespace kssystem::testing
