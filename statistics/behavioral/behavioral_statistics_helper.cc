#include "statistics/behavioral/behavioral_statistics_helper.h"

namespace ksclientprotobufstatistics {

void BehavioralStatisticsSendFunction::operator()(const ksprotobufstatistics::StatisticsEventIdentifier& identifier,
                                                  const google::protobuf::Message& message,
                                                  std::optional<ksprotobufstatistics::StatisticsTime> time) const {
  ksprotobufstatistics::Statistics::SendEvent(identifier, message, time);
}

}  // namespace ksclientprotobufstatistics
