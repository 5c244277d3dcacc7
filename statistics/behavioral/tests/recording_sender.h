#pragma once

// Installs a statistics sender that records what reaches it, and clears the
// sender again when the test ends, so no test leaves one behind.

#include "statistics/core/statistics.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ksclientprotobufstatistics::testing {

struct SentEvent {
  ksprotobufstatistics::StatisticsEventIdentifier identifier;
  const google::protobuf::Message* message;
  std::optional<ksprotobufstatistics::StatisticsTime> time;
};

class RecordingSender {
 public:
  RecordingSender() {
    ksprotobufstatistics::Statistics::SetSender(
        [sent = m_Sent](const ksprotobufstatistics::StatisticsEventIdentifier& identifier,
                        const google::protobuf::Message& message,
                        std::optional<ksprotobufstatistics::StatisticsTime> time) {
          std::lock_guard lock(sent->mutex);
          sent->events.push_back({identifier, &message, time});
        });
  }
  ~RecordingSender() { ksprotobufstatistics::Statistics::SetSender(nullptr); }
  RecordingSender(const RecordingSender&) = delete;
  RecordingSender& operator=(const RecordingSender&) = delete;

  std::vector<SentEvent> Sent() const {
    std::lock_guard lock(m_Sent->mutex);
    return m_Sent->events;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<SentEvent> events;
  };
  const std::shared_ptr<Shared> m_Sent = std::make_shared<Shared>();
};

}  // namespace ksclientprotobufstatistics::testing
