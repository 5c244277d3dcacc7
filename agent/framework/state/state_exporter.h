#pragma once

// The state exporter of the daemon (see agent/framework/state_exporter.h for
// its life cycle). Its picture is fed by three models (state_models.h) and
// leaves the process through the info file and, in the foreground, the
// console (state_output.h).
//
// Lock order: the exporter's mutex is taken last. The models notify with
// their own locks released, and the exporter asks the models only before it
// takes its mutex. The file is written under the mutex, so two changes never
// write older content over newer; the console print takes the mutex again.
//
// The assignment text is the session password: it goes into the info file
// (owner-only), is printed only when standard output is a terminal, and is
// never logged.

#include "agent/framework/state/state_models.h"
#include "agent/framework/state/state_output.h"
#include "agent/framework/state_exporter.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kssettings {
class ISettings;
}
namespace ksmidhandling {
class IInterfaceSource;
}
namespace MDv2 {
class IManagedDeviceInterface;
}
namespace ksfileutils {
class IAdminFile;
}

namespace ksvornick::StateExporter {

// What the console shows in place of the assignment text when standard
// output is not a terminal (a log file, a pipe, a service journal).
inline constexpr char kHiddenAssignmentKey[] = "(shown on a terminal only)";
inline constexpr char kOfflineAssignmentHint[] = "To assign the device please start the application.";

// The system-facing parts, replaceable in tests. Empty members mean the
// real ones.
struct StateExporterEnvironment {
  std::shared_ptr<ksmidhandling::IInterfaceSource> interfaces;
  std::shared_ptr<ksfileutils::IAdminFile> fileWriter;
  // The management console's address, ending in "/".
  std::function<std::string()> consoleBaseUrl;
  // Whether the console output reaches a terminal.
  std::function<bool()> isTerminal;
  std::ostream* console = nullptr;
};

class StateExporter final : public IStateExporter, public std::enable_shared_from_this<StateExporter> {
 public:
  StateExporter(std::unique_ptr<IStateSerializer> jsonSerializer, std::unique_ptr<IStateWriter> fileWriter,
                std::unique_ptr<IStateSerializer> consoleSerializer, std::unique_ptr<IStateWriter> consoleWriter,
                std::shared_ptr<IIdContentModel> idContentModel,
                std::shared_ptr<IManagedDeviceModel> managedDeviceModel,
                std::shared_ptr<ILanOnlyState> lanOnlyState, std::string assignmentKey,
                std::function<bool()> isTerminal);

  void Start() override;
  void SetRemoteAssignmentKey(const std::string& assignmentKey) override;
  void SetStandardOutput(bool enabled) override;
  void PrintState() override;
  void ReportOfflineAndUnassigned() override;

  // Standard output on, then the current picture printed.
  void EnableStdOutput();

 private:
  void OnState(IdContentState state);
  void WriteStatus();
  // Takes the mutex itself.
  void PrintLocked();
  template <typename Change>
  void ChangeAndWrite(Change&& change);

  const std::unique_ptr<IStateSerializer> m_JsonSerializer;
  const std::unique_ptr<IStateWriter> m_FileWriter;
  const std::unique_ptr<IStateSerializer> m_ConsoleSerializer;
  const std::unique_ptr<IStateWriter> m_ConsoleWriter;
  const std::shared_ptr<IIdContentModel> m_IdContentModel;
  const std::shared_ptr<IManagedDeviceModel> m_ManagedDeviceModel;
  const std::shared_ptr<ILanOnlyState> m_LanOnlyState;
  const std::function<bool()> m_IsTerminal;

  std::mutex m_Mutex;
  StatePicture m_Picture;
  bool m_StdOutput = false;
  std::vector<ksstd::SignalConnection> m_Connections;
};

// Builds the models over the user settings and the device-management
// interface (which may be null), the serializers and writers, and the
// exporter; not started. Empty when a model could not be made.
std::shared_ptr<IStateExporter> CreateStateExporter(
    const std::string& infoFilePath, const std::weak_ptr<kssettings::ISettings>& userSettings,
    const std::shared_ptr<MDv2::IManagedDeviceInterface>& managedDeviceInterface, const std::string& assignmentKey,
    StateExporterEnvironment environment = {});

}  // namespace ksvornick::StateExporter
