#include "statistics/behavioral/behavioral_statistics_event.h"

#include <chrono>

namespace ksclientprotobufstatistics {

namespace {

std::int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

BehavioralStatisticsCampaign::BehavioralStatisticsCampaign(std::string source, std::string id, std::string keyword,
                                                           std::string medium, std::string content)
    : source(std::move(source)),
      id(std::move(id)),
      keyword(std::move(keyword)),
      medium(std::move(medium)),
      content(std::move(content)) {}

BehavioralStatisticsEvent::BehavioralStatisticsEvent(std::int32_t eventType, bool interaction,
                                                     const std::string& category, const std::string& action,
                                                     const std::string& value, std::uint32_t duration, bool tkgEvent,
                                                     const std::string& experimentId, std::uint32_t experimentVariant,
                                                     const SkyvaneSessionTypeAndRole& skyvane,
                                                     const BehavioralStatisticsCampaign& campaign,
                                                     const SessionAndPassiveDeviceId& session)
    : eventType(eventType),
      interaction(interaction),
      category(category),
      action(action),
      value(value),
      duration(duration),
      tkgEvent(tkgEvent),
      experimentId(experimentId),
      experimentVariant(experimentVariant),
      skyvaneSessionType(skyvane.first),
      skyvaneRole(skyvane.second),
      campaign(campaign),
      sessionId(session.first),
      passiveDeviceId(session.second),
      timeStamp(MonotonicNanoseconds()) {}

}  // namespace ksclientprotobufstatistics
