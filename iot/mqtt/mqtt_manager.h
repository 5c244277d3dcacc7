#pragma once

// The daemon's client of the local MQTT broker (libmosquitto underneath,
// never visible here).
//
// States: idle -> (Connect) connected <-> reconnecting -> (Disconnect or
// destruction) idle. After a connection loss the library's network thread
// reconnects on its own; publications meanwhile fail. Connect blocks for
// the TCP connection to the broker (meant for the broker on this machine);
// Publish never blocks on the network. Any thread may call any operation;
// the network thread never calls back into the caller's code.

#include "iot/mqtt/mqtt_client.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace ksmqtt {

class MqttManager : public IMqttClient {
 public:
  // Publications handed to the library and not yet written to the network
  // (QoS 0) or acknowledged (QoS 1 and 2) at most; more are refused, so a
  // stalled broker cannot make the library's queue grow without bound.
  static constexpr std::size_t kMaxOutstandingPublications = 1000;

  MqttManager();
  ~MqttManager() override;
  MqttManager(const MqttManager&) = delete;
  MqttManager& operator=(const MqttManager&) = delete;

  // Replaces a previous connection. False (logged) when the broker cannot be
  // reached.
  bool Connect(const std::string& host, uint16_t port);
  bool Publish(const std::string& topic, const std::string& payload, int qos) override;
  // Waits for the network thread to end; publications not yet sent are lost.
  void Disconnect();
  // Whether the broker accepted the connection and it has not been lost.
  bool IsConnected() const;

 private:
  struct Session;

  // Guards m_Session: a publication never meets a half-torn-down session.
  mutable std::mutex m_Mutex;
  std::shared_ptr<Session> m_Session;
};

}  // namespace ksmqtt
