#pragma once

// An MQTT client for tests that records what is published.

#include "iot/mqtt/mqtt_client.h"

#include <mutex>
#include <string>
#include <vector>

namespace ksmqtt::testing {

class FakeMqttClient final : public IMqttClient {
 public:
  struct Publication {
    std::string topic;
    std::string payload;
    int qos;
  };

  bool Publish(const std::string& topic, const std::string& payload, int qos) override {
    std::lock_guard lock(m_Mutex);
    m_Publications.push_back({topic, payload, qos});
    return true;
  }

  std::vector<Publication> Publications() const {
    std::lock_guard lock(m_Mutex);
    return m_Publications;
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<Publication> m_Publications;
};

}  // namespace ksmqtt::testing
