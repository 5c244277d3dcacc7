#pragma once

// The values one behavioural statistics event carries from the code that
// reports it to the statistics helper that turns it into a message.
//
// Both records are plain values that own their texts: the reporting code may
// change or drop its strings as soon as a record is made, and the record may
// be handled later on another thread.

#include <cstdint>
#include <string>
#include <utility>

namespace ksclientprotobufstatistics {

// Event types the cloud distinguishes; the helper sends any other value as
// "none".
inline constexpr std::int32_t kBehavioralEventTypeView = 1;
inline constexpr std::int32_t kBehavioralEventTypeEvent = 2;
inline constexpr std::int32_t kBehavioralEventTypeTiming = 3;

// The marketing campaign an event is attributed to.
struct BehavioralStatisticsCampaign {
  BehavioralStatisticsCampaign(std::string source, std::string id, std::string keyword, std::string medium,
                               std::string content);

  std::string source;
  std::string id;
  std::string keyword;
  std::string medium;
  std::string content;
};

// Skyvane session type, then Skyvane role.
using SkyvaneSessionTypeAndRole = std::pair<std::int32_t, std::int32_t>;
// Session ID, then passive device ID.
using SessionAndPassiveDeviceId = std::pair<std::uint32_t, std::int64_t>;

struct BehavioralStatisticsEvent {
  // Copies the texts and the campaign, and stamps the event with the
  // monotonic clock: the time of the report, not of its later handling.
  BehavioralStatisticsEvent(std::int32_t eventType, bool interaction, const std::string& category,
                            const std::string& action, const std::string& value, std::uint32_t duration,
                            bool tkgEvent, const std::string& experimentId, std::uint32_t experimentVariant,
                            const SkyvaneSessionTypeAndRole& skyvane, const BehavioralStatisticsCampaign& campaign,
                            const SessionAndPassiveDeviceId& session);

  std::int32_t eventType;
  bool interaction;
  std::string category;
  std::string action;
  std::string value;
  std::uint32_t duration;
  // Reported under the "TKG" event code and without the passive device ID;
  // otherwise under "BA".
  bool tkgEvent;
  // Empty: the event belongs to no experiment and the variant is not sent.
  std::string experimentId;
  std::uint32_t experimentVariant;
  std::int32_t skyvaneSessionType;
  std::int32_t skyvaneRole;
  BehavioralStatisticsCampaign campaign;
  std::uint32_t sessionId;
  std::int64_t passiveDeviceId;
  // Nanoseconds of std::chrono::steady_clock when the record was made.
  std::int64_t timeStamp;
};

}  // namespace ksclientprotobufstatistics
