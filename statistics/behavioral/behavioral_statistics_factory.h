#pragma once

// Wiring of the behavioural statistics: handler, helper and send function.
//
// The helper is made by the statistics service, which registers a helper
// maker at start-up. Without one behavioural statistics are not available in
// this process: CreateBehavioralStatisticsHandler then logs that and returns
// an empty pointer, and the caller carries on without statistics (every user
// of the handler must accept an empty one).

#include "base/dispatcher.h"
#include "base/nn.h"
#include "statistics/behavioral/behavioral_statistics_handler.h"
#include "statistics/behavioral/behavioral_statistics_helper.h"

#include <functional>
#include <memory>

namespace kssettings {
class ISettings;
}

namespace ksclientprotobufstatistics {

// The helper's construction values beyond settings, dispatcher and send
// function. Defined by the statistics service together with its helper; the
// factory only hands them on, unchanged.
struct BehavioralStatisticsHelperOptions;

// Makes the helper from the user settings, the dispatcher on which it handles
// events, the options given to the factory and the send function to keep.
// Returns null when it cannot make one.
using BehavioralStatisticsHelperMaker = std::function<std::shared_ptr<IBehavioralStatisticsHelper>(
    const ksstd::nn_shared_ptr<kssettings::ISettings>& settings,
    const ksstd::nn_shared_ptr<ksstd::IDispatcher>& dispatcher,
    const std::shared_ptr<const BehavioralStatisticsHelperOptions>& options, BehavioralStatisticsSend send)>;

// Registers the process's helper maker, replacing an earlier one; an empty
// function withdraws it. Any thread may call, also from inside a maker.
void SetBehavioralStatisticsHelperMaker(BehavioralStatisticsHelperMaker maker);

// Makes the helper through the registered maker, with a
// BehavioralStatisticsSendFunction as its send function, and a handler that
// posts its events to `dispatcher` and holds the helper for as long as it
// lives. Returns null, after logging why, when no maker is registered or the
// maker made no helper. Exceptions of the maker reach the caller.
std::shared_ptr<IBehavioralStatisticsHandler> CreateBehavioralStatisticsHandler(
    const ksstd::nn_shared_ptr<kssettings::ISettings>& settings,
    const ksstd::nn_shared_ptr<ksstd::IDispatcher>& dispatcher,
    const std::shared_ptr<const BehavioralStatisticsHelperOptions>& options);

}  // namespace ksclientprotobufstatistics
