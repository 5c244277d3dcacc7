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
  uint64_t Count(uint32_t event) const {
    std::lock_guard lock(m_Mutex);
    auto it = m_Counts.find(event);
    return it == m_Counts.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex m_Mutex;
  std::map<uint32_t, uint64_t> m_Counts;
};

}  // namespace ksasiolib::testing
