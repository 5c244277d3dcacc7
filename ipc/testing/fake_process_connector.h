#pragma once

// A process connector without a channel, for tests of code that is handed a
// connector: it records what is sent and hands out what the test queued.

#include "ipc/process_connector.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace ksprocessconnector::testing {

class FakeProcessConnector : public ProcessConnector {
 public:
  FakeProcessConnector() : ProcessConnector(nullptr) {}
  explicit FakeProcessConnector(EventFunction eventFunction) : ProcessConnector(std::move(eventFunction)) {}

  ksbcommand::BCommandPtr GetNextCommand() override {
    std::lock_guard lock(m_Mutex);
    if (m_Incoming.empty()) {
      return nullptr;
    }
    auto command = m_Incoming.front();
    m_Incoming.pop_front();
    return command;
  }
  void Stop() override { SetStopped(); }
  void Close(int32_t code) override {
    std::lock_guard lock(m_Mutex);
    m_CloseCodes.push_back(code);
  }
  int32_t GetConnectionType() const override { return kConnectionTypeIntraProcess; }
  std::shared_ptr<ksstd::IDispatcher> GetEventStrand() const override { return m_Dispatcher; }
  bool IsConnectionBrokenError(int32_t) const override { return false; }

  void QueueIncoming(const ksbcommand::BCommand& command) {
    std::lock_guard lock(m_Mutex);
    m_Incoming.push_back(std::make_shared<ksbcommand::BCommand>(command));
  }
  std::vector<ksbcommand::BCommand> Sent() const {
    std::lock_guard lock(m_Mutex);
    return m_Sent;
  }
  std::vector<int32_t> CloseCodes() const {
    std::lock_guard lock(m_Mutex);
    return m_CloseCodes;
  }

 protected:
  bool SendCommandInternal(const ksbcommand::BCommand& command) override {
    std::lock_guard lock(m_Mutex);
    m_Sent.push_back(command);
    return true;
  }

 private:
  mutable std::mutex m_Mutex;
  std::deque<ksbcommand::BCommandPtr> m_Incoming;
  std::vector<ksbcommand::BCommand> m_Sent;
  std::vector<int32_t> m_CloseCodes;
  std::shared_ptr<ksstd::IDispatcher> m_Dispatcher = std::make_shared<ksstd::SynchronousDispatcher>();
};

}  // namespace ksprocessconnector::testing
