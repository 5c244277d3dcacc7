#include "system/machineid/mid_handling_factory.h"

#include <mutex>
#include <utility>

namespace ksnetwork {

namespace {

struct RegisteredFactory {
  std::mutex mutex;
  std::shared_ptr<IMIDHandlingFactory> factory;
};

RegisteredFactory& TheRegisteredFactory() {
  static RegisteredFactory holder;
  return holder;
}

}  // namespace

void RegisterMIDHandlingFactory(std::shared_ptr<IMIDHandlingFactory> factory) {
  std::shared_ptr<IMIDHandlingFactory> previous;
  {
    std::lock_guard lock(TheRegisteredFactory().mutex);
    previous = std::exchange(TheRegisteredFactory().factory, std::move(factory));
  }
  // A replaced factory is destroyed outside the lock.
}

std::shared_ptr<IMIDHandlingFactory> GetMIDHandlingFactory() {
  std::lock_guard lock(TheRegisteredFactory().mutex);
  return TheRegisteredFactory().factory;
}

std::int32_t GetRegisteredMIDFlags() {
  const auto factory = GetMIDHandlingFactory();
  return factory ? factory->GetMIDFlags() : 0;
}

}  // namespace ksnetwork
