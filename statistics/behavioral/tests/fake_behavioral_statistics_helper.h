#pragma once

// A helper that records the events it is given. The records live in a list of
// their own, so a test can drop every reference to the helper and still see
// whether it ran.

#include "statistics/behavioral/behavioral_statistics_helper.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ksclientprotobufstatistics::testing {

class HandledEvents {
 public:
  void Add(const BehavioralStatisticsEvent& event) {
    std::lock_guard lock(m_Mutex);
    m_Events.push_back(event);
  }
  std::vector<BehavioralStatisticsEvent> Events() const {
    std::lock_guard lock(m_Mutex);
    return m_Events;
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<BehavioralStatisticsEvent> m_Events;
};

class FakeBehavioralStatisticsHelper final : public IBehavioralStatisticsHelper {
 public:
  explicit FakeBehavioralStatisticsHelper(std::shared_ptr<HandledEvents> handled) : m_Handled(std::move(handled)) {}

  // Runs before the event is recorded; a test makes the helper fail with it.
  std::function<void()> beforeHandling;

  void HandleEvent(const BehavioralStatisticsEvent& event) override {
    if (beforeHandling) {
      beforeHandling();
    }
    m_Handled->Add(event);
  }

 private:
  const std::shared_ptr<HandledEvents> m_Handled;
};

}  // namespace ksclientprotobufstatistics::testing
