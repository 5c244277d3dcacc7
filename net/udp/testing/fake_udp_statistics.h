#pragma once

// Counts events in memory for tests.

#include <cstdint>
#include <map>
#include <mutex>

#include "net/udp/udp_statistics_interface.h"

namespace ksasiolib::testing {

class FakeUdpStatistics final : public IUdpStatistics {
 public:
  void Add(uint32_t event, uint64_t count) override {
    std::lock_guard lock(m_Mutex);
    m_Counts[event] += count;
  }
  Counts GetTotals() const override {
    std::lock_guard lock(m_Mutex);
    return m_Counts;
  }
  void Flush() override {
    std::lock_guard lock(m_Mutex);
    ++m_Flushes;
  }
  uint64_t Count(uint32_t event) const {
    std::lock_guard lock(m_Mutex);
    auto it = m_Counts.find(event);
    return it == m_Counts.end() ? 0 : it->second;
  }
  int Flushes() const {
    std::lock_guard lock(m_Mutex);
    return m_Flushes;
  }

 private:
  mutable std::mutex m_Mutex;
  Counts m_Counts;
  int m_Flushes = 0;
};

}  // namespace ksasiolib::testing
