#include "statistics/behavioral/behavioral_statistics_handler.h"

#include "base/log_format.h"

#include <exception>
#include <utility>

namespace ksclientprotobufstatistics {

// What the dispatcher runs for one event. It holds the handler strongly: the
// reporting code often drops the handler right after sending, and the event
// must still reach the helper.
class BehavioralStatisticsHandler::EventTask {
 public:
  EventTask(std::shared_ptr<BehavioralStatisticsHandler> handler, const BehavioralStatisticsEvent& event)
      : m_Handler(std::move(handler)), m_Event(event) {}

  void operator()() const {
    // The dispatcher may be a worker pool whose thread must survive a
    // failing helper, so nothing escapes.
    try {
      m_Handler->m_Helper->HandleEvent(m_Event);
    } catch (const std::exception& e) {
      if (kslogging::ShouldLog(kslogging::Error)) {
        kslogging::WriteLogException(L"BehavioralStatisticsHandler: handling an event failed", e);
      }
    } catch (...) {
      kslogging::Log(kslogging::Error,
                     L"BehavioralStatisticsHandler: handling an event failed with an unknown exception");
    }
  }

 private:
  std::shared_ptr<BehavioralStatisticsHandler> m_Handler;
  BehavioralStatisticsEvent m_Event;
};

BehavioralStatisticsHandler::BehavioralStatisticsHandler(ksstd::nn_shared_ptr<ksstd::IDispatcher> dispatcher,
                                                         ksstd::nn_shared_ptr<IBehavioralStatisticsHelper> helper)
    : m_Dispatcher(std::move(dispatcher)), m_Helper(std::move(helper)) {}

void BehavioralStatisticsHandler::SendEvent(std::int32_t eventType, bool interaction, const std::string& category,
                                            const std::string& action, const std::string& value,
                                            std::uint32_t duration, bool tkgEvent, const std::string& experimentId,
                                            std::uint32_t experimentVariant, const SkyvaneSessionTypeAndRole& skyvane,
                                            const BehavioralStatisticsCampaign& campaign,
                                            const SessionAndPassiveDeviceId& session) {
  PostEvent(BehavioralStatisticsEvent(eventType, interaction, category, action, value, duration, tkgEvent,
                                      experimentId, experimentVariant, skyvane, campaign, session));
}

void BehavioralStatisticsHandler::SendEvent(std::int32_t eventType, bool interaction, const std::string& category,
                                            const std::string& action, const std::string& value,
                                            std::uint32_t duration, bool tkgEvent,
                                            const SkyvaneSessionTypeAndRole& skyvane,
                                            const BehavioralStatisticsCampaign& campaign,
                                            const SessionAndPassiveDeviceId& session) {
  PostEvent(BehavioralStatisticsEvent(eventType, interaction, category, action, value, duration, tkgEvent,
                                      std::string(), 0, skyvane, campaign, session));
}

void BehavioralStatisticsHandler::PostEvent(const BehavioralStatisticsEvent& event) {
  // shared_from_this() throws std::bad_weak_ptr before anything is posted.
  m_Dispatcher->Post(ksstd::MakeDispatcherFunction(EventTask(shared_from_this(), event)));
}

}  // namespace ksclientprotobufstatistics
