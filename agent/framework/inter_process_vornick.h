#pragma once

// The agent daemon's IPC endpoint on the framework side: through it the
// framework exchanges commands with the network side of the same process
// and, through that, with the command-line processes.
//
// Handshake, queues, sending, process tracking and the commands every
// process answers come from the shared endpoint. This class adds one
// dispatcher for each command class the framework's IPC command handlers
// serve (1, 2, 4, 6 and 12; they register through RegisterHandler), routes
// received commands of those classes to them, completes session records
// from the network side's session-information updates, and connects to the
// network side over the in-process connector the network control hands out.
//
// Routing of received commands:
//   class 1   the class-1 dispatcher (never for InitIPC), then the shared
//             endpoint's control handling
//   class 2   type 12 is the session-information update and goes nowhere
//             else; other types the class-2 dispatcher, then the shared
//             endpoint's session handling.
//   class 4   the class-4 dispatcher; what it leaves is dropped
//   class 6   the class-6 dispatcher; what it leaves is logged as an error
//   class 12  likewise
//
// A session-information update changes a session's record, so, like a
// settings change, it is taken only from the in-process network side itself
// or over an administrator-verified connection.
//
// Life cycle: Create -> ConnectToNetworkSide -> the owner calls
// SetReadyToProcessCommands(true) (commands received earlier wait in the
// base's queue) -> working -> StopCommunication(3) at shutdown. The object
// stays installed until the process ends; ShutDown() must still be called
// before the last reference goes.
//
// Received commands run on the base's strands; the dispatchers are made in
// the constructor and only read afterwards. ConnectToNetworkSide blocks its
// caller; a terminate request, a failed handshake or a stop from another
// thread releases it.

#include "base/build_version.h"
#include "settings/shared/shared_ipc_endpoint.h"

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

namespace ksasyncwrapper {
class IStrand;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace ksnetwork {
struct FrameworkIpcConnector;
class SettingsChangeBroadcaster;
}  // namespace ksnetwork
namespace kssettings {
class ISettings;
}
namespace ksstd {
class TimedWaitEvent;
}

namespace ksvornick {

// Session-information update: command class 2, type 12.
inline constexpr uint8_t kSessionCommandClass = 2;
inline constexpr uint8_t kSessionInformationUpdate = 12;
// The value GetEndpointCode reports for this endpoint.
inline constexpr int32_t kFrameworkEndpointCode = 73;

// What tests replace; production leaves it empty.
struct InterProcessVornickDependencies {
  ksinterprocessbase::InterProcessDependencies ipc;
  ksshared::SharedEndpointDependencies shared;
};

class InterProcessVornick : public ksshared::InterProcessShared {
 public:
  // networkMode is the process type this endpoint announces (the daemon
  // passes 4, the framework). networkSide may be null: the endpoint then
  // works without the in-process connection. Also installs the process's
  // secure-network provider, which hands out the IPC layer's instance, and
  // starts telling the command-line processes about changes of the
  // process's user settings (FollowSettings).
  static std::shared_ptr<InterProcessVornick> Create(
      uint32_t networkMode, std::shared_ptr<ksnetwork::FrameworkIpcConnector> networkSide,
      const ksversion::BuildVersion& version,
      std::shared_ptr<ksconfiguration::IConfigurationHub> configurationHub,
      InterProcessVornickDependencies dependencies = {});

  ~InterProcessVornick() override;

  // Connects to the network side and waits until the connection is final or
  // the attempt ends. True when connected; false at once without a
  // network-side connector. The caller bounds the wait: StopCommunication
  // from another thread releases it.
  bool ConnectToNetworkSide();

  // The daemon's shutdown passes 3. Also releases a ConnectToNetworkSide
  // wait and ends the settings subscriptions.
  void StopCommunication(int32_t state) override;

  // Changes of the properties `settings` shares between processes go to the
  // connected command-line processes (class 1, type 3), and a command-line
  // process that connects gets the values that differ from their defaults.
  // The process's user settings are followed from creation on (the keys it
  // does not offer to the other processes itself); the daemon's factory
  // adds the machine settings. Nothing after StopCommunication.
  void FollowSettings(const std::shared_ptr<kssettings::ISettings>& settings);

  // Serialised work of the framework side that must not run on the IPC
  // strands.
  ksasyncwrapper::IStrand& GetFrameworkStrand();
  const std::shared_ptr<ksconfiguration::IConfigurationHub>& GetConfigurationHub() const { return m_ConfigurationHub; }

 protected:
  InterProcessVornick(uint32_t networkMode, std::shared_ptr<ksnetwork::FrameworkIpcConnector> networkSide,
                      const ksversion::BuildVersion& version,
                      std::shared_ptr<ksconfiguration::IConfigurationHub> configurationHub,
                      InterProcessVornickDependencies dependencies);

  // Class 1.
  void ProcessControlCommand(const ksbcommand::BCommandPtr& command) override;
  // The per-class operations drop (with an error) a command of another
  // class.
  void ProcessSessionCommand(const ksbcommand::BCommandPtr& command) override;
  virtual void ProcessKsCommand(const ksbcommand::BCommandPtr& command);
  virtual void ProcessMeetingCommand(const ksbcommand::BCommandPtr& command);
  // Every other class served here.
  virtual void ProcessGenericCommand(const ksbcommand::BCommandPtr& command);

  // A command-line process gets the followed settings' current values when
  // it announces itself, or, when it connected before this endpoint, when
  // it answers this endpoint's announcement.
  void ReceivedInitIpc(const ksbcommand::BCommandPtr& command) override;
  void ReceivedInitIpcResponse(const ksbcommand::BCommandPtr& command) override;
  // Releases a ConnectToNetworkSide wait; the communication goes on.
  void OnIpcTerminated() override;
  // A failed handshake or transport also ends the wait: nobody else would.
  void EventConnectFailed() override;
  void EventReadFailed() override {}
  int32_t GetEndpointCode() const override { return kFrameworkEndpointCode; }

 private:
  void UpdateSessionInformation(const ksbcommand::BCommand& command);
  // The followed settings' current values, when the type read from an
  // announcement is the command line's.
  void SendSettingsTo(const std::tuple<uint64_t, int32_t>& processType);
  void ReleaseConnectWait();

  const std::shared_ptr<ksasyncwrapper::IStrand> m_Strand;
  const std::shared_ptr<ksnetwork::FrameworkIpcConnector> m_NetworkSide;
  const std::shared_ptr<ksconfiguration::IConfigurationHub> m_ConfigurationHub;
  const std::unique_ptr<ksstd::TimedWaitEvent> m_ConnectWait;
  // Made in Create (it sends through a weak reference to this object) and
  // stopped with the communication.
  std::shared_ptr<ksnetwork::SettingsChangeBroadcaster> m_SettingsBroadcaster;
  // Made in the constructor and dropped first in the destructor, so no
  // route outlives the members it uses.
  std::vector<ksinterprocessbase::IpcRegistration> m_Routes;
};

}  // namespace ksvornick
