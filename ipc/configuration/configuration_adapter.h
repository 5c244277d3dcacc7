#pragma once

// ConfigurationAdapter: the base of components that take run-time
// configuration of one feature from the configuration hub. The derived class
// declares which keys it expects and of which type (GetValueTypes); every
// push of the feature's configuration items replaces the whole key -> value
// table, and the change callback is then posted to the dispatcher, once per
// push. Values are read with GetValue from any thread.
//
// Usage: make the adapter through std::make_shared, set the change callback,
// then RegisterAtHub(). Destroying the adapter drops its registration at the
// hub.

#include "base/byte_array.h"
#include "base/dispatcher.h"
#include "base/nn.h"
#include "ipc/configuration_hub_interface.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace ksconfiguration {

// Declared value types of configuration keys; each equals the index of its
// alternative in ConfigurationValue::Storage.
enum ConfigurationValueType : uint32_t {
  kValueNone = 0,
  kValueBytes = 1,
  kValueBool = 2,
  kValueUInt32 = 3,  // a 4-byte integer
  kValueString = 4,  // narrow bytes
};

struct ConfigurationValue {
  using Storage = std::variant<std::monostate, ksstd::ByteArrayTuple, bool, uint32_t, std::string>;

  Storage value;
  // 0: no value. A declared type outside 1..4 counts as set with no content.
  int32_t type = kValueNone;

  bool IsSet() const { return type != kValueNone; }
};

// Configuration items of a push: class 37, type 6; parameter 1 the key,
// parameter 2 the value.
inline constexpr uint8_t kConfigurationItemClass = 37;
inline constexpr uint8_t kConfigurationItemType = 6;

class ConfigurationAdapter : public std::enable_shared_from_this<ConfigurationAdapter> {
 public:
  ConfigurationAdapter(int32_t featureId, ksstd::nn_shared_ptr<IConfigurationHub> hub,
                       ksstd::nn_shared_ptr<ksstd::IDispatcher> dispatcher);
  virtual ~ConfigurationAdapter();
  ConfigurationAdapter(const ConfigurationAdapter&) = delete;
  ConfigurationAdapter& operator=(const ConfigurationAdapter&) = delete;

  // Key -> declared value type (ConfigurationValueType).
  virtual std::map<uint32_t, uint32_t> GetValueTypes() const = 0;

  // Registers for the feature at the hub. The hub's callbacks hold the
  // adapter weakly and do nothing once it is gone. Throws std::bad_weak_ptr
  // when the adapter is not owned by a shared pointer.
  void RegisterAtHub();

  // Replaces the change callback; an empty one stops notifications. A call
  // still queued on the dispatcher when the adapter goes is skipped.
  void SetChangeCallback(std::function<void()> callback);

  // A copy of the stored value; type 0 and no content for an unknown key.
  ConfigurationValue GetValue(uint32_t key) const;

  // Builds a fresh table from one push of configuration items and notifies.
  void HandleFeatureData(const std::vector<ksstd::ByteArrayTuple>& items);

  int32_t GetFeatureId() const { return m_FeatureId; }

 protected:
  // Keeps the registration the hub handed over (replacing an older one).
  void SetFeatureRegistration(std::shared_ptr<FeatureRegistration> registration);

 private:
  const int32_t m_FeatureId;
  const ksstd::nn_shared_ptr<IConfigurationHub> m_Hub;
  std::mutex m_RegistrationMutex;
  std::shared_ptr<FeatureRegistration> m_Registration;

  mutable std::mutex m_ValuesMutex;
  std::map<uint32_t, ConfigurationValue> m_Values;

  std::mutex m_CallbackMutex;
  std::function<void()> m_ChangeCallback;

  const ksstd::nn_shared_ptr<ksstd::IDispatcher> m_Dispatcher;
};

}  // namespace ksconfiguration
