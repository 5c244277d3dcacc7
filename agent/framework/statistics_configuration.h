#pragma once

// The statistics configuration the network layer asks the daemon to make
// once the machine settings and the configuration hub exist: which of the
// agent's statistics events may be sent. An event is enabled while the
// event filter admits it and the device has not opted out; subscribers hear
// of every change of that answer.
//
// The filter is fed by the statistics service (SetEventEnabled); until it
// admits an event, requests for it wait. Any thread may call; callbacks run
// on the changing thread after the lock is released.

#include "statistics/core/client_statistics_configuration.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ksclientstatistics {

class StatisticsConfigurationAdapter : public IClientStatisticsConfiguration {
 public:
  StatisticsConfigurationAdapter() = default;
  StatisticsConfigurationAdapter(const StatisticsConfigurationAdapter&) = delete;
  StatisticsConfigurationAdapter& operator=(const StatisticsConfigurationAdapter&) = delete;
  ~StatisticsConfigurationAdapter() override = default;

  ksstd::SignalConnection SubscribeEventEnabled(const ksprotobufstatistics::StatisticsEventIdentifier& event,
                                                EnabledCallback callback, bool immediate) override {
    bool enabledNow = false;
    ksstd::SignalConnection connection;
    std::shared_ptr<EventState> state;
    {
      std::lock_guard lock(m_Mutex);
      state = StateOf(event);
      connection = state->changed.Connect(std::move(callback));
      enabledNow = state->admitted && !m_OptedOut;
    }
    if (immediate && enabledNow) {
      // Only the new subscriber hears of the present state.
      state->changed.EmitTo(connection, true);
    }
    return connection;
  }

  void SetOptOut(bool optedOut) override {
    Update([&] { m_OptedOut = optedOut; });
  }

  // The event filter's answer for one event.
  void SetEventEnabled(const ksprotobufstatistics::StatisticsEventIdentifier& event, bool admitted) {
    Update([&] { StateOf(event)->admitted = admitted; });
  }

  bool IsOptedOut() const {
    std::lock_guard lock(m_Mutex);
    return m_OptedOut;
  }

  bool IsEventEnabled(const ksprotobufstatistics::StatisticsEventIdentifier& event) const {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Events.find(KeyOf(event));
    return found != m_Events.end() && found->second->admitted && !m_OptedOut;
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  struct EventState {
    bool admitted = false;
    bool reported = false;  // the enablement subscribers last heard of
    ksstd::DirectSignal<std::function<void(bool)>> changed;
  };

  static Key KeyOf(const ksprotobufstatistics::StatisticsEventIdentifier& event) {
    return {event.group, event.eventCode, event.type};
  }

  // Caller holds m_Mutex.
  std::shared_ptr<EventState> StateOf(const ksprotobufstatistics::StatisticsEventIdentifier& event) {
    std::shared_ptr<EventState>& state = m_Events[KeyOf(event)];
    if (!state) {
      state = std::make_shared<EventState>();
    }
    return state;
  }

  template <typename Change>
  void Update(Change change) {
    std::vector<std::pair<std::shared_ptr<EventState>, bool>> changed;
    {
      std::lock_guard lock(m_Mutex);
      change();
      for (auto& [key, state] : m_Events) {
        const bool enabled = state->admitted && !m_OptedOut;
        if (enabled != state->reported) {
          state->reported = enabled;
          changed.emplace_back(state, enabled);
        }
      }
    }
    for (auto& [state, enabled] : changed) {
      state->changed(enabled);
    }
  }

  mutable std::mutex m_Mutex;
  bool m_OptedOut = false;
  std::map<Key, std::shared_ptr<EventState>> m_Events;
};

}  // namespace ksclientstatistics
