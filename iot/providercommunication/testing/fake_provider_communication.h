#pragma once

// Records the messages handed to the provider communication and lets the
// test acknowledge them, oldest first, whenever it chooses.

#include "iot/providercommunication/provider_communication_consumer.h"

#include <boost/system/error_code.hpp>
#include <json/value.h>

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace ksvornick::PlatformProviderCommunication::testing {

class FakeProviderCommunication : public IProviderCommunicationConsumer {
 public:
  struct Message {
    ProviderMessageKind kind = 0;
    Json::Value body;
  };

  void SendMessage(ProviderMessageKind kind, const Json::Value& message, AcknowledgeCallback acknowledge) override {
    std::lock_guard lock(m_Mutex);
    m_Messages.push_back({kind, message});
    m_Waiting.push_back(std::move(acknowledge));
  }

  std::vector<Message> Messages() const {
    std::lock_guard lock(m_Mutex);
    return m_Messages;
  }
  std::size_t Waiting() const {
    std::lock_guard lock(m_Mutex);
    return m_Waiting.size();
  }
  // Acknowledges the oldest waiting message; false when none waits.
  bool Acknowledge(const boost::system::error_code& error = {}, const Json::Value& answer = Json::Value()) {
    AcknowledgeCallback acknowledge;
    {
      std::lock_guard lock(m_Mutex);
      if (m_Waiting.empty()) {
        return false;
      }
      acknowledge = std::move(m_Waiting.front());
      m_Waiting.pop_front();
    }
    if (acknowledge) {
      acknowledge(error, answer);
    }
    return true;
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<Message> m_Messages;
  std::deque<AcknowledgeCallback> m_Waiting;
};

}  // namespace ksvornick::PlatformProviderCommunication::testing
