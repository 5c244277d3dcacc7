#pragma once

// Collects the return codes a discovery client emits, from whichever thread
// emits them.

#include "agent/discovery/discovery_client.h"
#include "base/testing/wait_until.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace ksavahi::testing {

class ReturnCodeRecorder {
 public:
  void Record(AvahiReturnCode code) {
    std::lock_guard lock(m_Mutex);
    m_Codes.push_back(code);
  }
  std::vector<AvahiReturnCode> Codes() const {
    std::lock_guard lock(m_Mutex);
    return m_Codes;
  }
  bool Saw(AvahiReturnCode code) const {
    const auto codes = Codes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
  bool WaitFor(AvahiReturnCode code) const {
    return ksstd::testing::WaitUntil([&] { return Saw(code); });
  }
  void Clear() {
    std::lock_guard lock(m_Mutex);
    m_Codes.clear();
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<AvahiReturnCode> m_Codes;
};

}  // namespace ksavahi::testing
