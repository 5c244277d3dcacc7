#pragma once

// A client of the local MQTT broker as the code that publishes sees it.

#include <string>

namespace ksmqtt {

class IMqttClient {
 public:
  virtual ~IMqttClient() = default;
  // Hands the publication to the client and returns at once; it never waits
  // for the broker. False when the client is not connected, the topic is not
  // a valid topic name, or too many publications still wait for the
  // network: the publication is dropped (and logged).
  // qos: 0, 1 or 2.
  virtual bool Publish(const std::string& topic, const std::string& payload, int qos) = 0;
};

}  // namespace ksmqtt
