#pragma once

// The configuration hub: every process's door to the network side's
// configuration handler, which keeps run-time configuration per feature and
// decision data per OS session. Components register for a feature (a 32-bit
// ID) and receive its configuration items whenever the handler pushes them;
// the hub renews those registrations whenever the IPC connection comes up
// again, and sets or clears decision-data values for the own OS session.
//
// Components that only use a hub include this header, so it stays free of
// anything the hub's implementation needs.

#include "base/byte_array.h"
#include "base/signal.h"
#include "wire/bcommand.h"
#include "system/clientbase/bcommand_callback.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ksconfiguration {

// Command class 1, type 110; parameter 1 is one of the actions below.
inline constexpr uint8_t kControlConfigurationHub = 110;

enum ConfigurationHubAction : int32_t {
  kActionSetDecisionData = 1,    // client -> handler
  kActionClearDecisionData = 2,  // client -> handler
  kActionRegisterFeature = 4,    // client -> handler
  kActionUnregisterFeature = 6,  // client -> handler
  kActionFeatureData = 7,        // handler -> client
};

// Type tags of decision-data values that the hub can transmit.
enum ValueTag : uint32_t {
  kTagInt32 = 1,
  kTagString = 2,  // bytes, no terminator
  kTagUInt64 = 9,
  kTagCompactInteger = 11,  // non-negative; 4 or 8 bytes on the wire
};

// One decision-data value: its type tag and the value. A value whose
// alternative does not fit its tag (or whose tag the hub does not know) is
// sent with key and tag only.
struct TypedValue {
  using Storage = std::variant<std::monostate, int32_t, uint64_t, std::string>;

  uint32_t type = 0;
  Storage value;

  static TypedValue Int32(int32_t v) { return {kTagInt32, v}; }
  static TypedValue String(std::string v) { return {kTagString, std::move(v)}; }
  static TypedValue UInt64(uint64_t v) { return {kTagUInt64, v}; }
  static TypedValue CompactInteger(uint64_t v) { return {kTagCompactInteger, v}; }

  friend bool operator==(const TypedValue&, const TypedValue&) = default;
};

// Decision-data values by key.
using ValueMap = std::map<uint32_t, TypedValue>;

// Keeps one onData callback of RegisterForFeature connected. Destroying it
// disconnects the callback first and then tells the hub, which unregisters
// the feature at the handler once its last registration is gone.
class FeatureRegistration {
 public:
  FeatureRegistration(ksstd::SignalConnection connection, std::function<void()> unregister)
      : m_Connection(std::move(connection)), m_Unregister(std::move(unregister)) {}
  virtual ~FeatureRegistration() {
    // Marked disconnected (not only released) so that an emission running
    // on another thread, which holds the slot for a moment, cannot make the
    // hub believe the feature still has a listener.
    if (auto slot = m_Connection.GetSlot()) {
      slot->connected.store(0);
    }
    m_Connection.Disconnect();
    if (m_Unregister) {
      try {
        m_Unregister();
      } catch (...) {
        // A destructor must not throw; the hub logs its own failures.
      }
    }
  }
  FeatureRegistration(const FeatureRegistration&) = delete;
  FeatureRegistration& operator=(const FeatureRegistration&) = delete;

 private:
  ksstd::SignalConnection m_Connection;
  std::function<void()> m_Unregister;
};

class IConfigurationHub {
 public:
  using ResponseCallback = ksclientbase::BCommandCallback::ResponseCallback;
  using RegisteredCallback = std::function<void(std::shared_ptr<FeatureRegistration>)>;
  using DataCallback = std::function<void(std::vector<ksstd::ByteArrayTuple>)>;

  virtual ~IConfigurationHub() = default;

  // Connects onData to the feature's pushes and hands the registration to
  // onRegistered before returning. Keep the registration as long as data
  // is wanted.
  virtual void RegisterForFeature(uint32_t featureId, RegisteredCallback onRegistered, DataCallback onData) = 0;
  // Sets or clears decision-data values for the own OS session.
  virtual void SetDecisionDataValue(const ValueMap& values) = 0;
  virtual void ClearDecisionDataValue(const std::vector<uint32_t>& keys) = 0;
  // The IPC connection to the network side was (re)established.
  virtual void HandleIPCConnect() = 0;
  // A class 1 type 110 command from the handler.
  virtual void HandleIPCResponse(const ksbcommand::BCommand& command) = 0;
  // Sends a prepared type 110 command to the handler.
  virtual void SendToConfigurationHandler(ksbcommand::BCommand& command, const ResponseCallback& callback) = 0;
};

}  // namespace ksconfiguration
