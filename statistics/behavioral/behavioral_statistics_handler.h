#pragma once

// The handler through which the client reports behavioural statistics.
//
// A send operation builds the event on the calling thread (so its time stamp
// is the moment of the call) and posts it to the handler's dispatcher, where
// the helper handles it later. Any thread may send. Each posted task keeps the
// handler, and with it the helper, alive until it has run, so the reporting
// code may drop the handler right after sending without losing the event.
// A failing helper is logged by the task; the dispatcher never sees it.

#include "base/dispatcher.h"
#include "base/nn.h"
#include "statistics/behavioral/behavioral_statistics_event.h"
#include "statistics/behavioral/behavioral_statistics_helper.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ksclientprotobufstatistics {

class IBehavioralStatisticsHandler {
 public:
  virtual ~IBehavioralStatisticsHandler() = default;

  virtual void SendEvent(std::int32_t eventType, bool interaction, const std::string& category,
                         const std::string& action, const std::string& value, std::uint32_t duration, bool tkgEvent,
                         const std::string& experimentId, std::uint32_t experimentVariant,
                         const SkyvaneSessionTypeAndRole& skyvane, const BehavioralStatisticsCampaign& campaign,
                         const SessionAndPassiveDeviceId& session) = 0;
  // For an event outside any experiment: empty experiment ID, variant 0.
  virtual void SendEvent(std::int32_t eventType, bool interaction, const std::string& category,
                         const std::string& action, const std::string& value, std::uint32_t duration, bool tkgEvent,
                         const SkyvaneSessionTypeAndRole& skyvane, const BehavioralStatisticsCampaign& campaign,
                         const SessionAndPassiveDeviceId& session) = 0;
};

class BehavioralStatisticsHandler final : public IBehavioralStatisticsHandler,
                                          public std::enable_shared_from_this<BehavioralStatisticsHandler> {
 public:
  // Must be owned by a std::shared_ptr before anything is sent.
  BehavioralStatisticsHandler(ksstd::nn_shared_ptr<ksstd::IDispatcher> dispatcher,
                              ksstd::nn_shared_ptr<IBehavioralStatisticsHelper> helper);

  void SendEvent(std::int32_t eventType, bool interaction, const std::string& category, const std::string& action,
                 const std::string& value, std::uint32_t duration, bool tkgEvent, const std::string& experimentId,
                 std::uint32_t experimentVariant, const SkyvaneSessionTypeAndRole& skyvane,
                 const BehavioralStatisticsCampaign& campaign, const SessionAndPassiveDeviceId& session) override;
  void SendEvent(std::int32_t eventType, bool interaction, const std::string& category, const std::string& action,
                 const std::string& value, std::uint32_t duration, bool tkgEvent,
                 const SkyvaneSessionTypeAndRole& skyvane, const BehavioralStatisticsCampaign& campaign,
                 const SessionAndPassiveDeviceId& session) override;

  // Posts a copy of the event to the dispatcher. Throws std::bad_weak_ptr,
  // posting nothing, when the handler is not owned by a std::shared_ptr.
  void PostEvent(const BehavioralStatisticsEvent& event);

 private:
  class EventTask;

  const ksstd::nn_shared_ptr<ksstd::IDispatcher> m_Dispatcher;
  const ksstd::nn_shared_ptr<IBehavioralStatisticsHelper> m_Helper;
};

}  // namespace ksclientprotobufstatistics
