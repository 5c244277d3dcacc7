#include "agent/framework/module_makers.h"

#include "iot/mqtt/mqtt_manager.h"

#include <map>
#include <mutex>
#include <utility>

namespace ksvornick {

namespace {

struct MakerRegistry {
  std::mutex mutex;
  std::map<OutOfSessionModuleType, std::shared_ptr<const void>> makers;
};

// Never destroyed: factories may still run while static objects go away.
MakerRegistry& Registry() {
  static MakerRegistry* const registry = new MakerRegistry();
  return *registry;
}

struct MqttManagerSlot {
  std::mutex mutex;
  std::weak_ptr<ksmqtt::MqttManager> manager;
};

MqttManagerSlot& MqttSlot() {
  static MqttManagerSlot* const slot = new MqttManagerSlot();
  return *slot;
}

}  // namespace

std::shared_ptr<ksmqtt::MqttManager> GetMqttManager() {
  MqttManagerSlot& slot = MqttSlot();
  std::lock_guard lock(slot.mutex);
  std::shared_ptr<ksmqtt::MqttManager> manager = slot.manager.lock();
  if (!manager) {
    manager = std::make_shared<ksmqtt::MqttManager>();
    slot.manager = manager;
  }
  return manager;
}

namespace detail {

void StoreModuleMaker(OutOfSessionModuleType type, std::shared_ptr<const void> maker) {
  std::shared_ptr<const void> previous;
  MakerRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  auto& slot = registry.makers[type];
  previous = std::exchange(slot, std::move(maker));
  if (!slot) {
    registry.makers.erase(type);
  }
  // The previous maker may own anything: it goes after the lock, as it is
  // declared before the guard.
}

std::shared_ptr<const void> FindModuleMaker(OutOfSessionModuleType type) {
  MakerRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  const auto found = registry.makers.find(type);
  return found == registry.makers.end() ? nullptr : found->second;
}

}  // namespace detail

void ResetModuleMakers() {
  std::map<OutOfSessionModuleType, std::shared_ptr<const void>> previous;
  MakerRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  previous.swap(registry.makers);
}

}  // namespace ksvornick
