#include "statistics/behavioral/behavioral_statistics_factory.h"

#include "base/log_format.h"

#include <mutex>
#include <utility>

namespace ksclientprotobufstatistics {

namespace {

// Constructed on first use and never destroyed: a module may still ask for a
// handler while static objects are torn down at exit.
struct MakerSlot {
  std::mutex mutex;
  BehavioralStatisticsHelperMaker maker;
};

MakerSlot& Slot() {
  static MakerSlot* slot = new MakerSlot();
  return *slot;
}

}  // namespace

void SetBehavioralStatisticsHelperMaker(BehavioralStatisticsHelperMaker maker) {
  BehavioralStatisticsHelperMaker previous;
  {
    std::lock_guard lock(Slot().mutex);
    previous = std::exchange(Slot().maker, std::move(maker));
  }
  // Released outside the lock: its captures may hold the last reference to
  // an object whose destructor registers again.
}

std::shared_ptr<IBehavioralStatisticsHandler> CreateBehavioralStatisticsHandler(
    const ksstd::nn_shared_ptr<kssettings::ISettings>& settings,
    const ksstd::nn_shared_ptr<ksstd::IDispatcher>& dispatcher,
    const std::shared_ptr<const BehavioralStatisticsHelperOptions>& options) {
  BehavioralStatisticsHelperMaker maker;
  {
    std::lock_guard lock(Slot().mutex);
    maker = Slot().maker;
  }
  if (!maker) {
    kslogging::Log(kslogging::Info,
                   L"CreateBehavioralStatisticsHandler: behavioral statistics are not available, "
                   L"no helper maker is registered");
    return nullptr;
  }
  std::shared_ptr<IBehavioralStatisticsHelper> helper =
      maker(settings, dispatcher, options, BehavioralStatisticsSend(BehavioralStatisticsSendFunction{}));
  if (!helper) {
    kslogging::Log(kslogging::Warning, L"CreateBehavioralStatisticsHandler: the helper maker made no helper, "
                                       L"behavioral statistics are not available");
    return nullptr;
  }
  return std::make_shared<BehavioralStatisticsHandler>(dispatcher,
                                                       ksstd::nn_checked(std::move(helper)));
}

}  // namespace ksclientprotobufstatistics
