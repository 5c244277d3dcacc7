#include "statistics/core/statistics.h"

#include <memory>
#include <mutex>
#include <utility>

namespace ksprotobufstatistics {

namespace {

// Constructed on first use and never destroyed: components may still report
// while static objects are torn down at exit.
struct SenderSlot {
  std::mutex mutex;
  std::shared_ptr<const StatisticsSender> sender;
};

SenderSlot& Slot() {
  static SenderSlot* slot = new SenderSlot();
  return *slot;
}

}  // namespace

void Statistics::SendEvent(const StatisticsEventIdentifier& identifier, const google::protobuf::Message& message,
                           std::optional<StatisticsTime> time) {
  std::shared_ptr<const StatisticsSender> sender;
  {
    std::lock_guard lock(Slot().mutex);
    sender = Slot().sender;
  }
  // Called outside the lock: a sender may report or replace itself.
  if (sender) {
    (*sender)(identifier, message, time);
  }
}

void Statistics::SetSender(StatisticsSender sender) {
  std::shared_ptr<const StatisticsSender> next;
  if (sender) {
    next = std::make_shared<const StatisticsSender>(std::move(sender));
  }
  std::shared_ptr<const StatisticsSender> previous;
  {
    std::lock_guard lock(Slot().mutex);
    previous = std::exchange(Slot().sender, std::move(next));
  }
  // The previous sender is released outside the lock: its captures may hold
  // the last reference to an object whose destructor reports.
}

}  // namespace ksprotobufstatistics
