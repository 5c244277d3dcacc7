#pragma once

// A factory for the daemon's core whose every product writes what is done to
// it into one journal shared with the test ("make session manager", "device
// gone", "watchdog feed"), so that tests can check the order of calls across
// objects. What each product answers, and which creations throw, is set in
// FakeVornickSetup before Initialize.

#include "agent/framework/access_control.h"
#include "agent/framework/agent_ipc_endpoint.h"
#include "agent/framework/audit_log_controller.h"
#include "agent/framework/jump_gate_enrollment.h"
#include "agent/framework/jump_gate_wipe_manager.h"
#include "agent/framework/ks_network.h"
#include "agent/framework/main_loop_clock.h"
#include "agent/framework/managed_device.h"
#include "agent/framework/mid_configuration.h"
#include "agent/framework/network_control.h"
#include "agent/framework/network_layer.h"
#include "agent/framework/opt_out_manager.h"
#include "agent/framework/remote_settings_handler.h"
#include "agent/framework/session_management_connector.h"
#include "agent/framework/session_manager_vornick.h"
#include "agent/framework/state_exporter.h"
#include "agent/framework/statistics_configuration.h"
#include "agent/framework/statistics_events_sender.h"
#include "agent/framework/tick_watchdog_notifier.h"
#include "agent/framework/vornick_device.h"
#include "agent/framework/vornick_factory.h"
#include "devicemanagement/mdv2/testing/fake_managed_device_interface.h"
#include "ipc/daemon_runtime_info.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ksvornick::testing {

class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(m_Mutex);
    m_Entries.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(m_Mutex);
    return m_Entries;
  }
  // The entries that begin with `prefix`, in order.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> result;
    for (const std::string& entry : Entries()) {
      if (entry.rfind(prefix, 0) == 0) {
        result.push_back(entry);
      }
    }
    return result;
  }
  std::size_t Count(const std::string& entry) const {
    const std::vector<std::string> entries = Entries();
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
  }
  void Clear() {
    std::lock_guard lock(m_Mutex);
    m_Entries.clear();
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<std::string> m_Entries;
};

// Writes "<name> gone" when destroyed.
class Tracked {
 public:
  Tracked(std::shared_ptr<Journal> journal, std::string name)
      : m_Journal(std::move(journal)), m_Name(std::move(name)) {}
  ~Tracked() { m_Journal->Add(m_Name + " gone"); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

 protected:
  void Note(const std::string& what) { m_Journal->Add(m_Name + " " + what); }

 private:
  const std::shared_ptr<Journal> m_Journal;
  const std::string m_Name;
};

// How the network side answers the connect attempt.
enum class ConnectAnswer { Connected, Refused, Never };

struct FakeVornickSetup {
  bool pidWriteSucceeds = true;
  std::set<std::int32_t> features;
  bool deviceFound = true;
  bool midSucceeds = true;
  bool networkStarts = true;
  bool watchdog = true;
  ConnectAnswer connect = ConnectAnswer::Connected;
  bool ipcHasClock = true;
  bool nameCacheSucceeds = true;
  bool managedV1 = false;
  bool managedV2 = false;
  bool networkHasManagedDevice = true;
  bool globalSettingsPresent = true;
  // Names of creations that throw std::runtime_error: "audit log",
  // "session manager", "state exporter", "device", "network layer", ...
  std::set<std::string> throwOn;
};

class FakeNetworkControl final : public ksnetwork::INetworkControl {
 public:
  FakeNetworkControl(std::shared_ptr<Journal> journal, bool starts) : m_Journal(std::move(journal)), m_Starts(starts) {}
  ~FakeNetworkControl() override { m_Journal->Add("network control gone"); }
  std::shared_ptr<ksnetwork::FrameworkIpcConnector> GetFrameworkIpcConnector() override { return nullptr; }
  bool Start(const std::string& language, std::function<void()>) override {
    m_Journal->Add("network control start " + language);
    if (m_Starts) {
      m_State = kStateOnline;
    }
    return m_Starts;
  }
  void Stop() override { m_Journal->Add("network control stop"); }
  std::int32_t GetState() override { return m_State.load(); }
  void SetState(std::int32_t state) { m_State = state; }

 private:
  const std::shared_ptr<Journal> m_Journal;
  const bool m_Starts;
  std::atomic<std::int32_t> m_State{kStateOffline};
};

class FakeNetworkManagedDevice final : public ksconfig::NetworkManagedDevice {
 public:
  std::shared_ptr<MDv2::IManagedDeviceInterface> GetManagedDeviceInterface() override { return m_Interface; }
  std::shared_ptr<MDv2::IManagedDeviceModule> GetManagedDeviceModule() override { return m_Module; }
  std::weak_ptr<void> GetMonitoringObject() override { return m_Module; }

  const std::shared_ptr<MDv2::IManagedDeviceInterface> m_Interface = std::make_shared<MDv2::testing::FakeManagedDeviceInterface>();
  const std::shared_ptr<MDv2::IManagedDeviceModule> m_Module = std::make_shared<MDv2::IManagedDeviceModule>();
};

class FakeNetwork final : public ksconfig::KSNetwork, public Tracked {
 public:
  FakeNetwork(std::shared_ptr<Journal> journal, std::shared_ptr<ksconfig::NetworkManagedDevice> managedDevice)
      : Tracked(std::move(journal), "network"), m_ManagedDevice(std::move(managedDevice)) {}
  std::shared_ptr<ksconfig::NetworkManagedDevice> GetManagedDevice() override { return m_ManagedDevice; }
  std::weak_ptr<void> GetMonitoringObject() override { return {}; }

 private:
  const std::shared_ptr<ksconfig::NetworkManagedDevice> m_ManagedDevice;
};

class FakeNetworkLayer final : public INetworkLayer {
 public:
  FakeNetworkLayer(std::shared_ptr<Journal> journal, const FakeVornickSetup& setup,
                   std::shared_ptr<kssettings::ISettings> settings)
      : m_Journal(std::move(journal)), m_Setup(setup), m_SettingsToOffer(std::move(settings)) {}

  NetworkLayerObjects Initialize(const NetworkLayerParameters& parameters) override {
    m_Journal->Add("network layer initialize mode " + std::to_string(parameters.networkMode));
    if (m_Setup.throwOn.count("network layer") != 0) {
      throw std::runtime_error("network layer broke");
    }
    m_Parameters = parameters;
    if (m_Setup.globalSettingsPresent) {
      m_Settings = m_SettingsToOffer;
    }
    auto madeControl = std::make_shared<FakeNetworkControl>(m_Journal, m_Setup.networkStarts);
    control = madeControl;
    return NetworkLayerObjects{
        std::make_shared<FakeNetwork>(m_Journal, m_Setup.networkHasManagedDevice ? managedDevice : nullptr),
        madeControl};
  }
  std::shared_ptr<kssettings::ISettings> GetGlobalSettings() override { return m_Settings; }
  void Release() override {
    m_Journal->Add("network layer release");
    m_Settings.reset();
  }
  // The callbacks the network layer would call from its own threads.
  const NetworkLayerParameters& Parameters() const { return m_Parameters; }

  // Weak: the test must not keep alive what the shutdown releases.
  std::weak_ptr<FakeNetworkControl> control;
  const std::shared_ptr<FakeNetworkManagedDevice> managedDevice = std::make_shared<FakeNetworkManagedDevice>();

 private:
  const std::shared_ptr<Journal> m_Journal;
  const FakeVornickSetup& m_Setup;
  const std::shared_ptr<kssettings::ISettings> m_SettingsToOffer;
  std::shared_ptr<kssettings::ISettings> m_Settings;
  NetworkLayerParameters m_Parameters;
};

class FakeRuntimeInfoWriter final : public kshelper::DaemonRuntimeInfo::IWriter {
 public:
  explicit FakeRuntimeInfoWriter(bool succeeds) : m_Succeeds(succeeds) {}
  std::filesystem::path GetPidFilePath() const override { return "/run/fake/agent.pid"; }
  std::filesystem::path GetIpcFilePath() const override { return "/run/fake/agent.ipc"; }
  uint32_t GetPid() const override { return m_Pid; }
  uint16_t GetIpcPort() const override { return 0; }
  bool WritePid(uint32_t pid) override {
    if (m_Succeeds) {
      m_Pid = pid;
    }
    return m_Succeeds;
  }
  bool WriteIpcPort(uint16_t) override { return true; }
  bool RemoveIpcFile() override { return true; }
  bool IsPidWritten() const override { return m_Pid != 0; }

 private:
  const bool m_Succeeds;
  uint32_t m_Pid = 0;
};

class FakeDevice final : public IVornickDevice, public Tracked {
 public:
  FakeDevice(std::shared_ptr<Journal> journal, std::set<std::int32_t> features)
      : Tracked(std::move(journal), "device"), m_Features(std::move(features)) {}
  bool HasFeature(std::int32_t feature) override { return m_Features.count(feature) != 0; }
  std::string GetDeviceTypeName() override { return "FakeDevice"; }
  std::string GetHardwareModel() override { return "FakeBoard"; }
  std::string GetOsName() override { return "FakeOS"; }
  std::string GetInfoFilePath() override { return "/run/fake/info.json"; }

 private:
  const std::set<std::int32_t> m_Features;
};

class FakeMIDConfiguration final : public MIDConfiguration {
 public:
  FakeMIDConfiguration(std::shared_ptr<Journal> journal, bool succeeds)
      : m_Journal(std::move(journal)), m_Succeeds(succeeds) {}
  bool Setup(IVornickDevice& device) override {
    m_Journal->Add("machine id setup " + device.GetDeviceTypeName());
    return m_Succeeds;
  }

 private:
  const std::shared_ptr<Journal> m_Journal;
  const bool m_Succeeds;
};

class FakeWatchdogNotifier final : public ITickWatchdogNotifier, public Tracked {
 public:
  explicit FakeWatchdogNotifier(std::shared_ptr<Journal> journal) : Tracked(std::move(journal), "watchdog") {}
  void NotifyReady() override { Note("ready"); }
  void Feed() override { Note("feed"); }
};

class FakeIpcEndpoint final : public IAgentIpcEndpoint {
 public:
  FakeIpcEndpoint(std::shared_ptr<Journal> journal, ConnectAnswer answer, bool hasClock)
      : m_Journal(std::move(journal)), m_Answer(answer), m_HasClock(hasClock) {}
  void ConnectToNetworkSide(std::function<void(bool)> done) override {
    m_Journal->Add("ipc connect");
    if (m_Answer == ConnectAnswer::Never) {
      pending = std::move(done);
      return;
    }
    done(m_Answer == ConnectAnswer::Connected);
  }
  void SetReadyToProcessCommands(bool ready) override {
    m_Journal->Add(std::string("ipc ready ") + (ready ? "1" : "0"));
  }
  bool HasClock() override { return m_HasClock; }
  void StopCommunication(std::int32_t state) override { m_Journal->Add("ipc stop " + std::to_string(state)); }

  // The answer held back with ConnectAnswer::Never.
  std::function<void(bool)> pending;

 private:
  const std::shared_ptr<Journal> m_Journal;
  const ConnectAnswer m_Answer;
  const bool m_HasClock;
};

template <typename Base>
class TrackedProduct final : public Base, public Tracked {
 public:
  TrackedProduct(std::shared_ptr<Journal> journal, std::string name) : Tracked(std::move(journal), std::move(name)) {}
};

class JournalSessionManager final : public SessionManagerVornick, public Tracked {
 public:
  explicit JournalSessionManager(std::shared_ptr<Journal> journal) : Tracked(std::move(journal), "session manager") {}
  void SetAccessControl(const std::weak_ptr<AccessControl::AccessControl>& accessControl) override {
    Note(accessControl.expired() ? "access control none" : "access control set");
  }
};

class FakeStateExporter final : public StateExporter::IStateExporter, public Tracked {
 public:
  explicit FakeStateExporter(std::shared_ptr<Journal> journal) : Tracked(std::move(journal), "state exporter") {}
  void Start() override { Note("start"); }
  void SetStandardOutput(bool enabled) override { Note(std::string("stdout ") + (enabled ? "1" : "0")); }
  void PrintState() override { Note("print"); }
  void ReportOfflineAndUnassigned() override { Note("offline"); }
};

class FakeStatisticsEventsSender final : public ksvornickstatistics::StatisticsEventsSender, public Tracked {
 public:
  explicit FakeStatisticsEventsSender(std::shared_ptr<Journal> journal) : Tracked(std::move(journal), "statistics") {}
  void SetStartStatistics(const ksvornickstatistics::StartStatistics& values) override {
    start = values;
    Note("start values");
  }
  void SetJumpGateEnrolled(bool enrolled) override { Note(std::string("jump gate ") + (enrolled ? "1" : "0")); }
  void SendEvent(std::int32_t event) override { Note("event " + std::to_string(event)); }

  ksvornickstatistics::StartStatistics start;
};

class FakeManagedDevice final : public IManagedDevice, public Tracked {
 public:
  FakeManagedDevice(std::shared_ptr<Journal> journal, bool v1, bool v2)
      : Tracked(std::move(journal), "managed device"), m_V1(v1), m_V2(v2) {}
  bool IsDeviceManaged() override { return m_V1; }
  bool IsDeviceManagedV2() override { return m_V2; }

 private:
  const bool m_V1;
  const bool m_V2;
};

class FakeJumpGateEnrollment final : public JumpGateEnrollment, public Tracked {
 public:
  explicit FakeJumpGateEnrollment(std::shared_ptr<Journal> journal) : Tracked(std::move(journal), "enrollment") {}
  void StartUnenrollmentWatch() override { Note("unenrol watch"); }
  void StartEnrollmentWatch(const std::shared_ptr<MDv2::IManagedDeviceModule>& module) override {
    Note(module ? "enrol watch" : "enrol watch without module");
  }
  ksstd::SignalConnection SubscribeEnrollmentState(StateCallback callback) override {
    Note("subscribe");
    return stateChanged.Connect(std::move(callback));
  }

  ksstd::DirectSignal<std::function<void(std::int32_t, std::int32_t)>> stateChanged;
};

class FakeJumpGateWipeManager final : public JumpGateWipeManager, public Tracked {
 public:
  explicit FakeJumpGateWipeManager(std::shared_ptr<Journal> journal) : Tracked(std::move(journal), "wipe manager") {}
  void RunImmediateWipe() override { Note("wipe"); }
  void SetManagedDeviceModule(const std::shared_ptr<MDv2::IManagedDeviceModule>&) override { Note("module"); }
};

class FakeVornickFactory final : public IVornickFactory {
 public:
  FakeVornickFactory(std::shared_ptr<Journal> journal, FakeVornickSetup setup,
                     std::shared_ptr<kssettings::ISettings> globalSettings)
      : m_Journal(std::move(journal)),
        setup(std::move(setup)),
        networkLayer(m_Journal, this->setup, std::move(globalSettings)) {}

  void InitializeProcessorDispatch() override { Make("processor dispatch"); }
  std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> CreateRuntimeInfoWriter() override {
    Make("runtime info");
    return std::make_shared<FakeRuntimeInfoWriter>(setup.pidWriteSucceeds);
  }
  INetworkLayer& GetNetworkLayer() override { return networkLayer; }
  std::shared_ptr<IVornickDevice> DetectDevice(const std::weak_ptr<kssettings::ISettings>&) override {
    Make("device");
    return setup.deviceFound ? std::make_shared<FakeDevice>(m_Journal, setup.features) : nullptr;
  }
  std::shared_ptr<MIDConfiguration> CreateMIDConfiguration() override {
    Make("machine id");
    return std::make_shared<FakeMIDConfiguration>(m_Journal, setup.midSucceeds);
  }
  std::unique_ptr<ITickWatchdogNotifier> CreateWatchdogNotifier() override {
    Make("watchdog");
    return setup.watchdog ? std::make_unique<FakeWatchdogNotifier>(m_Journal) : nullptr;
  }
  std::shared_ptr<IAgentIpcEndpoint> CreateAgentIpc(const std::shared_ptr<ksnetwork::INetworkControl>&,
                                                    const ksversion::BuildVersion&,
                                                    const std::shared_ptr<ksconfiguration::IConfigurationHub>&,
                                                    ksasyncwrapper::IIOServiceImpl&) override {
    Make("ipc");
    ipc = std::make_shared<FakeIpcEndpoint>(m_Journal, setup.connect, setup.ipcHasClock);
    return ipc;
  }
  std::shared_ptr<ksauditlog::AuditLogController> CreateAuditLogController(
      const std::shared_ptr<kssettings::ISettings>&, const std::shared_ptr<IAgentIpcEndpoint>&) override {
    Make("audit log");
    return std::make_shared<TrackedProduct<ksauditlog::AuditLogController>>(m_Journal, "audit log");
  }
  std::shared_ptr<SessionManagerVornick> CreateSessionManager(const SessionManagerInputs&) override {
    Make("session manager");
    return std::make_shared<JournalSessionManager>(m_Journal);
  }
  IpcCommandHandlers CreateCommandHandlers(const std::shared_ptr<IAgentIpcEndpoint>&,
                                           const std::shared_ptr<kssettings::ISettings>&) override {
    Make("command handlers");
    return IpcCommandHandlers{std::make_shared<TrackedProduct<ControlCommandHandler>>(m_Journal, "control handler"),
                              std::make_shared<TrackedProduct<MeetingCommandHandler>>(m_Journal, "meeting handler"),
                              std::make_shared<TrackedProduct<SessionCommandHandler>>(m_Journal, "session handler"),
                              std::make_shared<TrackedProduct<KSCommandHandler>>(m_Journal, "ks handler")};
  }
  std::shared_ptr<ksremotesettings::IpcRemoteSettingsHandler> CreateRemoteSettingsHandler(
      const std::shared_ptr<kssettings::ISettings>&, const std::shared_ptr<IAgentIpcEndpoint>&) override {
    Make("remote settings");
    return std::make_shared<TrackedProduct<ksremotesettings::IpcRemoteSettingsHandler>>(m_Journal, "remote settings");
  }
  bool InitializeNameCache() override {
    Make("name cache");
    return setup.nameCacheSucceeds;
  }
  void SendGeneralStatistic(IAgentIpcEndpoint&, std::int32_t number, std::uint32_t value) override {
    m_Journal->Add("general statistic " + std::to_string(number) + "=" + std::to_string(value));
  }
  std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> CreateStatisticsConfiguration(
      const std::shared_ptr<kssettings::ISettings>&,
      const std::shared_ptr<ksconfiguration::IConfigurationHub>&) override {
    Make("statistics configuration");
    return std::make_shared<TrackedProduct<ksclientstatistics::StatisticsConfigurationAdapter>>(
        m_Journal, "statistics configuration");
  }
  std::shared_ptr<ksvornickstatistics::StatisticsEventsSender> CreateStatisticsEventsSender(
      const std::shared_ptr<kssettings::ISettings>&, const ksversion::BuildVersion&,
      const std::shared_ptr<IAgentIpcEndpoint>&,
      const std::weak_ptr<ksclientstatistics::StatisticsConfigurationAdapter>&) override {
    Make("statistics");
    auto made = std::make_shared<FakeStatisticsEventsSender>(m_Journal);
    statistics = made;
    return made;
  }
  std::shared_ptr<ksoptout::OptOutManager> CreateOptOutManager(
      const std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter>&,
      const std::shared_ptr<kssettings::ISettings>&,
      const std::shared_ptr<ksconfiguration::IConfigurationHub>&) override {
    Make("opt out");
    return std::make_shared<TrackedProduct<ksoptout::OptOutManager>>(m_Journal, "opt out");
  }
  std::shared_ptr<StateExporter::IStateExporter> CreateStateExporter(
      const std::string& infoFilePath, const std::weak_ptr<kssettings::ISettings>&,
      const std::shared_ptr<MDv2::IManagedDeviceInterface>& managedDeviceInterface,
      const std::string& sessionPasswordText) override {
    Make("state exporter");
    stateExporterInputs = infoFilePath + "|" + (managedDeviceInterface ? "md" : "no md") + "|" + sessionPasswordText;
    return std::make_shared<FakeStateExporter>(m_Journal);
  }
  std::shared_ptr<IManagedDevice> CreateManagedDevice(const std::weak_ptr<kssettings::ISettings>&,
                                                      const std::shared_ptr<ksconfig::NetworkManagedDevice>&) override {
    Make("managed device");
    return std::make_shared<FakeManagedDevice>(m_Journal, setup.managedV1, setup.managedV2);
  }
  std::shared_ptr<JumpGateEnrollment> CreateJumpGateEnrollment(const std::shared_ptr<IAgentIpcEndpoint>&,
                                                               const std::shared_ptr<kssettings::ISettings>&) override {
    Make("enrollment");
    auto made = std::make_shared<FakeJumpGateEnrollment>(m_Journal);
    enrollment = made;
    return made;
  }
  std::shared_ptr<JumpGateWipeManager> CreateJumpGateWipeManager(
      const std::shared_ptr<IOutOfSessionModuleConsumer>&) override {
    Make("wipe manager");
    return std::make_shared<FakeJumpGateWipeManager>(m_Journal);
  }
  std::shared_ptr<AccessControl::AccessControl> CreateAccessControl(
      const std::weak_ptr<IOutOfSessionModuleConsumer>&, const std::weak_ptr<IOutOfSessionModuleConsumer>&,
      const std::weak_ptr<kssettings::ISettings>&) override {
    Make("access control");
    return std::make_shared<TrackedProduct<AccessControl::AccessControl>>(m_Journal, "access control");
  }
  std::shared_ptr<AgentSDK::SessionManagementConnector> CreateSessionManagementConnector(
      const std::shared_ptr<IOutOfSessionModuleConsumer>&, const std::shared_ptr<SessionManagerVornick>&) override {
    Make("session connector");
    return std::make_shared<TrackedProduct<AgentSDK::SessionManagementConnector>>(m_Journal, "session connector");
  }
  std::optional<std::int32_t> RunStaticConfiguration(const std::string&,
                                                     const std::shared_ptr<kssettings::ISettings>&) override {
    Make("static configuration");
    return staticConfigurationResult;
  }
  std::optional<std::int64_t> ReadMachineSettingsFileInteger(const std::wstring&) override {
    return enableVornickConfiguration;
  }

  const std::shared_ptr<Journal> m_Journal;
  FakeVornickSetup setup;
  FakeNetworkLayer networkLayer;
  std::optional<std::int32_t> staticConfigurationResult = 0;
  std::optional<std::int64_t> enableVornickConfiguration;
  std::string stateExporterInputs;
  std::shared_ptr<FakeIpcEndpoint> ipc;
  // Weak: the test must not keep alive what the shutdown releases.
  std::weak_ptr<FakeStatisticsEventsSender> statistics;
  std::weak_ptr<FakeJumpGateEnrollment> enrollment;

 private:
  void Make(const std::string& what) {
    m_Journal->Add("make " + what);
    if (setup.throwOn.count(what) != 0) {
      throw std::runtime_error(what + " broke");
    }
  }
};

// Time that passes only when slept: each sleep jumps to its end and then
// runs the test's hook with the number of the sleep (from 1). Wake is
// recorded; it ends nothing, since nothing really sleeps.
class FakeMainLoopClock final : public IMainLoopClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(m_Mutex);
    return m_Now;
  }
  void SleepUntil(TimePoint until) override {
    int sleep = 0;
    {
      std::lock_guard lock(m_Mutex);
      if (until > m_Now) {
        m_Now = until;
      }
      sleep = ++m_Sleeps;
    }
    if (onSleep) {
      onSleep(sleep);
    }
  }
  void Wake() override { ++wakes; }
  int Sleeps() {
    std::lock_guard lock(m_Mutex);
    return m_Sleeps;
  }

  std::function<void(int sleep)> onSleep;
  std::atomic<int> wakes{0};

 private:
  std::mutex m_Mutex;
  TimePoint m_Now{};
  int m_Sleeps = 0;
};

}  // namespace ksvornick::testing
