#pragma once

// What the behavioural statistics handler needs of the statistics helper, and
// the path through which the helper hands a finished message on.
//
// The helper itself (filling the message from the event and the settings,
// holding events back until the user is signed in) belongs to the statistics
// service, which registers it with the factory in
// behavioral_statistics_factory.h.

#include "statistics/behavioral/behavioral_statistics_event.h"
#include "statistics/core/statistics.h"

#include <functional>
#include <optional>

namespace ksclientprotobufstatistics {

class IBehavioralStatisticsHelper {
 public:
  virtual ~IBehavioralStatisticsHelper() = default;
  // Called on the handler's dispatcher, with the handler's own copy.
  virtual void HandleEvent(const BehavioralStatisticsEvent& event) = 0;
};

// How the helper sends a finished message: event identifier, message, time
// of the event.
using BehavioralStatisticsSend = std::function<void(const ksprotobufstatistics::StatisticsEventIdentifier& identifier,
                                                    const google::protobuf::Message& message,
                                                    std::optional<ksprotobufstatistics::StatisticsTime> time)>;

// The send function the factory gives the helper: passes the three unchanged
// to ksprotobufstatistics::Statistics::SendEvent. It has no state, so copies
// are interchangeable.
struct BehavioralStatisticsSendFunction {
  void operator()(const ksprotobufstatistics::StatisticsEventIdentifier& identifier,
                  const google::protobuf::Message& message,
                  std::optional<ksprotobufstatistics::StatisticsTime> time) const;
};

}  // namespace ksclientprotobufstatistics
