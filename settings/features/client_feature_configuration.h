#pragma once

// Client feature configuration: the cloud's per-account feature flags and
// values, delivered by the configuration hub, become user-settings entries
// and per-feature change signals.
//
// Every delivery is handled on the dispatcher given at construction: the
// known features are written into the settings, then every subscribed
// feature whose value differs from the one last signalled is signalled
// (on that dispatcher's thread, outside the handler's lock). A feature whose
// value disappears is not signalled.
//
// RegisterForFeatureFlag may be called from any thread. The hub's callbacks
// and the posted handler hold the adapter weakly: anything arriving after
// the handler is gone does nothing.

#include "base/byte_array.h"
#include "base/dispatcher.h"
#include "base/nn.h"
#include "base/signal.h"
#include "ipc/configuration/configuration_adapter.h"
#include "settings/core/settings_interfaces.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace ksclientbase {

using ClientFeatureSetting = uint32_t;

// Nothing, a bool, an unsigned number, a UTF-8 text or a byte array. Two byte
// arrays are equal only when they share length and buffer.
using FeatureValue = std::variant<std::monostate, bool, uint32_t, std::string, ksstd::ByteArrayTuple>;

bool SameFeatureValue(const FeatureValue& a, const FeatureValue& b);

// Feature number -> the kind the hub delivers it as.
const std::map<ClientFeatureSetting, ksconfiguration::ConfigurationValueType>& ClientFeatureTypes();

inline constexpr int32_t kClientFeatureAdapterId = 10;

class ClientFeatureConfigurationHandler {
 public:
  using FeatureCallback = std::function<void(const FeatureValue&)>;

  virtual ~ClientFeatureConfigurationHandler() = default;

  // Subscribes to one feature of the expected kind. With `notifyImmediately`
  // a value already present is passed at once, on the calling thread. An
  // unknown feature or a kind other than the feature's is logged and yields
  // an empty connection.
  virtual ksstd::SignalConnection RegisterForFeatureFlag(ClientFeatureSetting feature,
                                                         ksconfiguration::ConfigurationValueType kind,
                                                         FeatureCallback callback, bool notifyImmediately) = 0;
};

class ClientFeatureConfigurationHandlerImpl final : public ClientFeatureConfigurationHandler {
 public:
  class ClientFeatureConfigurationAdapter;

  ClientFeatureConfigurationHandlerImpl(ksstd::nn_shared_ptr<kssettings::ISettings> settings,
                                        ksstd::nn_shared_ptr<ksstd::IDispatcher> dispatcher,
                                        ksstd::nn_shared_ptr<ksconfiguration::IConfigurationHub> hub);
  ~ClientFeatureConfigurationHandlerImpl() override;

  ksstd::SignalConnection RegisterForFeatureFlag(ClientFeatureSetting feature,
                                                 ksconfiguration::ConfigurationValueType kind,
                                                 FeatureCallback callback, bool notifyImmediately) override;

 private:
  std::shared_ptr<ClientFeatureConfigurationAdapter> m_Adapter;
};

}  // namespace ksclientbase
