#pragma once

// What the daemon's session manager and its in-session module factory use of
// remote support: the incoming remote-support session with the module types
// and stream descriptions it carries, the session's command sender, the
// adapters that make session modules and session features into
// remote-support modules, and the registry that ends a session.
//
// IRemoteSupportFactory is the one door to all of them, so that the session
// side can be run against fakes and without remote support in a build that
// has none.

#include "base/signal.h"
#include "session/components/connect_param.h"
#include "session/components/session_components.h"
#include "settings/clientbase/access_control.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ksbcommand {
class BCommand;
}
namespace ksinterprocessbase {
class IInterProcessBase;
}
namespace kssessionmodulebase {
class SessionModuleBase;
}

namespace ksstream {

// The stream types of in-session modules. Stored and sent; never renumber.
enum StreamType : std::int32_t {
  StreamType_RS_Legacy = 23,
  StreamType_Vornick_WebControl = 28,
  StreamType_Vornick_RemoteShell = 30,
  StreamType_Vornick_PortForwarding_High_Prio = 31,
  StreamType_Vornick_PortForwarding_Normal_Prio = 32,
  StreamType_Vornick_PortForwarding_Min_Prio = 33,
  StreamType_Vornick_PortForwarding_Lossy = 34,
};

inline constexpr std::int32_t kStreamPriorityLow = 64;
inline constexpr std::int32_t kStreamPriorityNormal = 128;
inline constexpr std::int32_t kStreamPriorityHigh = 192;

}  // namespace ksstream

namespace ksremotesupport {

// The in-session module types the daemon offers. Sent to the partner; never
// renumber.
enum RSModuleType : std::int32_t {
  RSModuleType_Filetransfer = 2,
  RSModuleType_Vornick_WebControl = 17,
  RSModuleType_Vornick_RemoteShell = 19,
  RSModuleType_Vornick_PortForwarding = 20,
  RSModuleType_Vornick_RemoteScreen = 24,
  RSModuleType_AugmentRCSession = 34,
};

// A stream's settings: its priority and whether it may lose data; the other
// values are the same for every stream an in-session module of the daemon
// opens.
struct StreamSettings {
  StreamSettings(std::int32_t priority_, bool lossy_) : priority(priority_), lossy(lossy_) {}

  std::int32_t priority;
  bool lossy;
  std::int32_t value3 = 2;
  std::int16_t value4 = 1;
  std::int64_t value5 = 1;
  bool value6 = false;
  std::int64_t value7 = 0;
  std::int32_t value8 = 0;
  bool value9 = false;

  friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

struct StreamData {
  StreamData(ksstream::StreamType type_, StreamSettings settings_) : type(type_), settings(settings_) {}

  ksstream::StreamType type;
  StreamSettings settings;
};

// What every remote-support module receives: its version and its streams.
struct ModuleInformation {
  std::uint64_t version = 0;
  std::vector<std::shared_ptr<StreamData>> streams;
};

// A module of a remote-support session.
class IRSModule {
 public:
  virtual ~IRSModule() = default;
  virtual RSModuleType GetModuleType() const = 0;
};
using RSModulePtr = std::shared_ptr<IRSModule>;

// Sends a session's commands to the partner. Only handed on.
class RemoteSupportCommandSender {
 public:
  virtual ~RemoteSupportCommandSender() = default;
};

using AccessResponseCallback =
    std::function<void(ksclientbase::RCAccessControl::WhatAccess what, bool granted)>;
// (what, timeout in seconds if the session names one, response).
using AccessRequestCallback = std::function<void(ksclientbase::RCAccessControl::WhatAccess what,
                                                 std::optional<unsigned> timeoutSeconds,
                                                 AccessResponseCallback response)>;

// The incoming remote-support session. The session manager hands it its
// modules, its command-info dispatcher and its access-request callback, in
// this order, then starts it.
class ISessionIncomingRemoteSupport {
 public:
  virtual ~ISessionIncomingRemoteSupport() = default;
  virtual void SetModules(const std::vector<RSModulePtr>& modules) = 0;
  virtual void SetCmdInfoDispatcher(const std::shared_ptr<ksbasesessioncomponents::CmdInfoDispatcher>& dispatcher) = 0;
  virtual void SetAccessRequestCallback(AccessRequestCallback callback) = 0;
  virtual std::int32_t GetSessionId() const = 0;
  // (old state, new state) on every change of the session's state, on the
  // session's state-signal thread; until the connection is dropped.
  using StateChangedHandler = std::function<void(std::int32_t oldState, std::int32_t newState)>;
  virtual ksstd::SignalConnection SubscribeStateChanged(StateChangedHandler handler) = 0;
  virtual void Start() = 0;
  // Class 12 commands of the session.
  virtual void ProcessRSCommand(const ksbcommand::BCommand& command) = 0;
  // Class 4 commands of the session.
  virtual void ProcessFiletransferCommand(const ksbcommand::BCommand& command) = 0;
};

// The adapter of a session feature runs the first hook when the session
// starts the module and the second when it stops it; either may be empty.
using SessionFeatureHook = std::function<void()>;

class IRemoteSupportFactory {
 public:
  virtual ~IRemoteSupportFactory() = default;

  virtual std::shared_ptr<RemoteSupportCommandSender> CreateCommandSender(
      const std::shared_ptr<ksbasesessioncomponents::ConnectParam>& record,
      const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc) = 0;
  // Made and registered in the remote-support session registry, which then
  // holds it until EndRegisteredSession.
  virtual std::shared_ptr<ISessionIncomingRemoteSupport> CreateIncomingSession(
      const std::shared_ptr<ksbasesessioncomponents::ConnectParam>& record,
      const std::shared_ptr<RemoteSupportCommandSender>& sender,
      const ksbasesessioncomponents::AccessControlValues& accessControls) = 0;
  // Ends and unregisters the registered session of that ID; nothing when
  // there is none.
  virtual void EndRegisteredSession(std::int32_t sessionId) = 0;

  // The file-transfer module of a session.
  virtual RSModulePtr CreateFiletransferModule(RSModuleType type, const ModuleInformation& information,
                                               const std::weak_ptr<RemoteSupportCommandSender>& sender) = 0;
  // SessionModuleAdapter::RSModuleAdapter: starting it starts the module.
  virtual RSModulePtr AdaptSessionModule(RSModuleType type, const ModuleInformation& information,
                                         const std::weak_ptr<RemoteSupportCommandSender>& sender,
                                         const std::shared_ptr<kssessionmodulebase::SessionModuleBase>& module) = 0;
  // SessionFeatureAdapter::RSModuleAdapter.
  virtual RSModulePtr AdaptSessionFeature(RSModuleType type, const ModuleInformation& information,
                                          const std::weak_ptr<RemoteSupportCommandSender>& sender,
                                          const std::shared_ptr<ksbasesessioncomponents::ISessionFeature>& feature,
                                          SessionFeatureHook onStart, SessionFeatureHook onStop) = 0;
};

}  // namespace ksremotesupport
