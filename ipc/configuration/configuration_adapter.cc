#include "ipc/configuration/configuration_adapter.h"

#include "wire/bcommand.h"

#include <utility>

namespace ksconfiguration {

namespace {

constexpr uint8_t kItemKey = 1;
constexpr uint8_t kItemValue = 2;

ConfigurationValue ReadItemValue(const ksbcommand::BCommand& item, uint32_t declaredType) {
  ConfigurationValue result;
  result.type = static_cast<int32_t>(declaredType);
  switch (declaredType) {
    case kValueBytes:
      result.value = item.GetParamByteArray(kItemValue);
      break;
    case kValueBool:
      result.value = std::get<1>(item.GetParamBool(kItemValue));
      break;
    case kValueUInt32:
      result.value = static_cast<uint32_t>(std::get<1>(item.GetParamInt(kItemValue)));
      break;
    case kValueString:
      result.value = std::get<1>(item.GetParamRawString(kItemValue));
      break;
    default:
      // Declared, so it counts as set, but there is no way to read it.
      break;
  }
  return result;
}

}  // namespace

ConfigurationAdapter::ConfigurationAdapter(int32_t featureId, ksstd::nn_shared_ptr<IConfigurationHub> hub,
                                           ksstd::nn_shared_ptr<ksstd::IDispatcher> dispatcher)
    : m_FeatureId(featureId), m_Hub(std::move(hub)), m_Dispatcher(std::move(dispatcher)) {}

ConfigurationAdapter::~ConfigurationAdapter() = default;

void ConfigurationAdapter::RegisterAtHub() {
  std::weak_ptr<ConfigurationAdapter> weakSelf = shared_from_this();
  m_Hub->RegisterForFeature(
      static_cast<uint32_t>(m_FeatureId),
      [weakSelf](std::shared_ptr<FeatureRegistration> registration) {
        if (auto self = weakSelf.lock()) {
          self->SetFeatureRegistration(std::move(registration));
        }
      },
      [weakSelf](std::vector<ksstd::ByteArrayTuple> items) {
        if (auto self = weakSelf.lock()) {
          self->HandleFeatureData(items);
        }
      });
}

void ConfigurationAdapter::SetFeatureRegistration(std::shared_ptr<FeatureRegistration> registration) {
  {
    std::lock_guard lock(m_RegistrationMutex);
    m_Registration.swap(registration);
  }
  // The replaced registration goes here, outside the mutex: its end may
  // send an unregistration.
}

void ConfigurationAdapter::SetChangeCallback(std::function<void()> callback) {
  {
    std::lock_guard lock(m_CallbackMutex);
    m_ChangeCallback.swap(callback);
  }
}

ConfigurationValue ConfigurationAdapter::GetValue(uint32_t key) const {
  std::lock_guard lock(m_ValuesMutex);
  const auto it = m_Values.find(key);
  if (it == m_Values.end()) {
    return {};
  }
  return it->second;
}

void ConfigurationAdapter::HandleFeatureData(const std::vector<ksstd::ByteArrayTuple>& items) {
  const std::map<uint32_t, uint32_t> types = GetValueTypes();

  std::map<uint32_t, ConfigurationValue> values;
  for (const auto& bytes : items) {
    ksbcommand::BCommand item;
    if (!item.TryDeserializeAll(bytes) || item.GetCommandClass() != kConfigurationItemClass ||
        item.GetCommandType() != kConfigurationItemType) {
      continue;
    }
    const auto key = static_cast<uint32_t>(std::get<1>(item.GetParamInt(kItemKey)));
    const auto declared = types.find(key);
    // emplace: the first item of a key wins.
    values.emplace(key, declared == types.end() ? ConfigurationValue{} : ReadItemValue(item, declared->second));
  }

  {
    std::lock_guard lock(m_ValuesMutex);
    m_Values.swap(values);
  }
  values.clear();  // the old table, freed outside the mutex

  std::function<void()> callback;
  {
    std::lock_guard lock(m_CallbackMutex);
    callback = m_ChangeCallback;
  }
  // Posted after the mutex is released: a dispatcher that runs the function
  // at once must not run it under the mutex either.
  // The posted call runs later: if the adapter is gone by then, so may be
  // what the callback refers to, and it is skipped. While it runs it keeps
  // the adapter alive.
  if (callback) {
    std::weak_ptr<ConfigurationAdapter> weakSelf = weak_from_this();
    const bool owned = !weakSelf.expired();
    m_Dispatcher->Post(ksstd::MakeDispatcherFunction([weakSelf, owned, callback = std::move(callback)] {
      const std::shared_ptr<ConfigurationAdapter> self = weakSelf.lock();
      if (owned && !self) {
        return;
      }
      callback();
    }));
  }
}

}  // namespace ksconfiguration
