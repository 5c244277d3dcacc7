#include "iot/mqtt/mqtt_manager.h"

#include "base/log_format.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <utility>

namespace ksmqtt {

namespace {

constexpr int kKeepAliveSeconds = 60;

void InitializeLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// One connection's library handle and the counters its network thread
// updates. The network thread only touches the atomics.
struct MqttManager::Session {
  ~Session() {
    if (handle != nullptr) {
      mosquitto_destroy(handle);
    }
  }

  mosquitto* handle = nullptr;
  bool loopStarted = false;
  std::atomic<bool> connected{false};
  std::atomic<std::size_t> outstanding{0};
};

MqttManager::MqttManager() { InitializeLibraryOnce(); }

MqttManager::~MqttManager() { Disconnect(); }

bool MqttManager::Connect(const std::string& host, uint16_t port) {
  Disconnect();
  auto session = std::make_shared<Session>();
  session->handle = mosquitto_new(nullptr, true, session.get());
  if (session->handle == nullptr) {
    kslogging::Log(kslogging::Error, L"MqttManager::Connect: cannot create an MQTT client");
    return false;
  }
  mosquitto_int_option(session->handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(session->handle, [](mosquitto*, void* userData, int result) {
    static_cast<Session*>(userData)->connected.store(result == 0);
  });
  mosquitto_disconnect_callback_set(session->handle, [](mosquitto*, void* userData, int) {
    auto* s = static_cast<Session*>(userData);
    // The library forgets what it had not sent.
    s->connected.store(false);
    s->outstanding.store(0);
  });
  mosquitto_publish_callback_set(session->handle, [](mosquitto*, void* userData, int) {
    auto* s = static_cast<Session*>(userData);
    std::size_t current = s->outstanding.load();
    while (current > 0 && !s->outstanding.compare_exchange_weak(current, current - 1)) {
    }
  });
  const int connected = mosquitto_connect(session->handle, host.c_str(), port, kKeepAliveSeconds);
  if (connected != MOSQ_ERR_SUCCESS) {
    kslogging::Log(kslogging::Error, L"MqttManager::Connect: cannot connect to %1%:%2%: %3%", host, port,
                   std::string(mosquitto_strerror(connected)));
    return false;
  }
  const int started = mosquitto_loop_start(session->handle);
  if (started != MOSQ_ERR_SUCCESS) {
    kslogging::Log(kslogging::Error, L"MqttManager::Connect: cannot start the network thread: %1%",
                   std::string(mosquitto_strerror(started)));
    return false;
  }
  session->loopStarted = true;
  std::lock_guard lock(m_Mutex);
  m_Session = std::move(session);
  return true;
}

bool MqttManager::Publish(const std::string& topic, const std::string& payload, int qos) {
  std::lock_guard lock(m_Mutex);
  if (!m_Session) {
    kslogging::Log(kslogging::Warning, L"MqttManager::Publish: not connected, dropped a message for %1%", topic);
    return false;
  }
  if (qos < 0 || qos > 2 || payload.size() > static_cast<std::size_t>(MQTT_MAX_PAYLOAD)) {
    kslogging::Log(kslogging::Error, L"MqttManager::Publish: invalid QoS %1% or payload size %2%", qos,
                   payload.size());
    return false;
  }
  if (m_Session->outstanding.load() >= kMaxOutstandingPublications) {
    kslogging::Log(kslogging::Warning, L"MqttManager::Publish: %1% messages wait for the broker, dropped one for %2%",
                   kMaxOutstandingPublications, topic);
    return false;
  }
  ++m_Session->outstanding;
  const int result = mosquitto_publish(m_Session->handle, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                       payload.data(), qos, false);
  if (result != MOSQ_ERR_SUCCESS) {
    std::size_t current = m_Session->outstanding.load();
    while (current > 0 && !m_Session->outstanding.compare_exchange_weak(current, current - 1)) {
    }
    kslogging::Log(kslogging::Warning, L"MqttManager::Publish: publishing on %1% failed: %2%", topic,
                   std::string(mosquitto_strerror(result)));
    return false;
  }
  return true;
}

void MqttManager::Disconnect() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(m_Mutex);
    session = std::move(m_Session);
  }
  if (!session) {
    return;
  }
  // Outside the lock: stopping joins the network thread.
  mosquitto_disconnect(session->handle);
  if (session->loopStarted) {
    mosquitto_loop_stop(session->handle, false);
  }
}

bool MqttManager::IsConnected() const {
  std::lock_guard lock(m_Mutex);
  return m_Session && m_Session->connected.load();
}

}  // namespace ksmqtt
