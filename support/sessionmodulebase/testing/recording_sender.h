#pragma once

// A command sender that keeps what it is given, from any thread, and never
// answers.

#include "support/sessionmodulebase/command_broker.h"
#include "wire/bcommand.h"

#include <memory>
#include <mutex>
#include <vector>

namespace kscommandbroker::testing {

class RecordingSender final : public IBCommandSender {
 public:
  void Send(const std::shared_ptr<ksbcommand::BCommand>& command, ReplyHandler) override {
    std::lock_guard lock(m_Mutex);
    m_Sent.push_back(command);
  }
  std::vector<std::shared_ptr<ksbcommand::BCommand>> Sent() {
    std::lock_guard lock(m_Mutex);
    return m_Sent;
  }

 private:
  std::mutex m_Mutex;
  std::vector<std::shared_ptr<ksbcommand::BCommand>> m_Sent;
};

}  // namespace kscommandbroker::testing
