#include "ipc/ipc_connector.h"

#include "base/io_service.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/temp_dir.h"
#include "wire/bcommand.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/ipc_secret.h"
#include "ipc/ipc_service_endpoint.h"
#include "ipc/testing/fake_inter_process_base.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace ksinterprocessbase {
namespace {

using ksbcommand::BCommand;
using ksbcommand::BCommandPtr;
using ksclientbase::BCommandCallback;

const ksversion::BuildVersion kVersion{15, 4, 321, L"15.4.321", "15.4.321", L""};

constexpr uint8_t kRequestClass = 2;
constexpr uint8_t kRequestType = 6;
constexpr uint8_t kAnswerType = 7;

// A loopback port nobody listens on: bound once to learn a free number,
// then released.
uint16_t UnusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

ksdaemonruntime::RuntimeInfoPaths PathsIn(const std::filesystem::path& runDirectory) {
  return {runDirectory / "kestrune.pid", runDirectory / "kestrune.ipc"};
}

// A daemon in a child process, forked before any test has started the
// shared pool: a forked child cannot use the parent's pool, whose threads
// it does not have. The child serves until the parent closes its control
// pipe, then stops as a daemon would and leaves with _exit.
// Write ends of the control pipes the parent holds: a child forked later
// inherits them and must close them, or an earlier child never sees its
// pipe close.
std::vector<int> g_ControlFds;

class DaemonProcess {
 public:
  // With `serveIpc` the child runs the service endpoint and publishes its
  // port; without, it only holds the process-ID file, like a daemon that
  // has not (or no longer) an accept server.
  DaemonProcess(std::string prefix, bool serveIpc) : m_Dir(std::move(prefix)) {
    std::filesystem::create_directory(RunDirectory());
    std::filesystem::create_directory(SecretDirectory());
    m_Secret = LoadOrCreateIpcSecret(SecretDirectory());
    int ready[2];
    int control[2];
    if (::pipe(ready) != 0 || ::pipe(control) != 0) {
      std::abort();
    }
    m_Pid = ::fork();
    if (m_Pid < 0) {
      std::abort();
    }
    if (m_Pid == 0) {
      ::close(ready[0]);
      ::close(control[1]);
      for (const int fd : g_ControlFds) {
        ::close(fd);
      }
      _exit(RunChild(serveIpc, ready[1], control[0]));
    }
    ::close(ready[1]);
    ::close(control[0]);
    m_Control = control[1];
    g_ControlFds.push_back(m_Control);
    char byte = 0;
    m_Started = ::read(ready[0], &byte, 1) == 1 && byte == 'R';
    ::close(ready[0]);
  }

  // Closing the pipe tells the child to stop; its exit status says whether
  // it got there cleanly.
  int Stop() {
    if (m_Pid <= 0) {
      return -1;
    }
    ::close(m_Control);
    std::erase(g_ControlFds, m_Control);
    int status = 0;
    ::waitpid(m_Pid, &status, 0);
    m_Pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  ~DaemonProcess() { Stop(); }

  bool Started() const { return m_Started; }
  std::filesystem::path RunDirectory() const { return std::filesystem::path(m_Dir.Path()) / "run"; }
  std::filesystem::path SecretDirectory() const { return std::filesystem::path(m_Dir.Path()) / "lib"; }

 private:
  int RunChild(bool serveIpc, int readyFd, int controlFd) {
    auto writer = ksdaemonruntime::CreateRuntimeInfoWriter(PathsIn(RunDirectory()), false, kDefaultIpcPort);
    if (!writer->WritePid(static_cast<uint32_t>(::getpid()))) {
      return 10;
    }
    std::shared_ptr<IpcServiceEndpoint> endpoint;
    if (serveIpc) {
      endpoint = IpcServiceEndpoint::Create(m_Secret, kVersion);
      std::weak_ptr<IpcServiceEndpoint> weak = endpoint;
      // Answers each request with its tag plus 1000, so the parent sees
      // that the answer belongs to its request.
      endpoint->SetCommandHandler([weak](const BCommandPtr& request, const auto&) {
        if (request->GetCommandClass() != kRequestClass || request->GetCommandType() != kRequestType) {
          return;
        }
        BCommand answer(kAnswerType, kRequestClass);
        answer.SetParamInt(20, std::get<1>(request->GetParamInt(20)) + 1000);
        answer.SetParamInt(ksbcommand::kParamAnsweredRequestId,
                           std::get<1>(request->GetParamInt(ksbcommand::kParamRequestId)));
        if (auto service = weak.lock()) {
          service->SendToProcesses(answer, static_cast<uint32_t>(std::get<1>(request->GetParamInt(kParamSenderType))));
        }
      });
      if (!writer->WriteIpcPort(endpoint->ListenTcp(0))) {
        return 11;
      }
    }
    const char ready = 'R';
    if (::write(readyFd, &ready, 1) != 1) {
      return 12;
    }
    char ignored;
    while (::read(controlFd, &ignored, 1) > 0) {
    }
    if (endpoint) {
      endpoint->Stop();
      if (!writer->RemoveIpcFile()) {
        return 13;
      }
      endpoint.reset();
      ksasyncwrapper::StopSharedIOService(std::chrono::seconds(5));
      ksasyncwrapper::ShutdownSharedIOService();
    }
    writer.reset();
    return 0;
  }

  ksstd::testing::TempDir m_Dir;
  IpcSecret m_Secret;
  pid_t m_Pid = -1;
  int m_Control = -1;
  bool m_Started = false;
};

DaemonProcess* g_Daemon = nullptr;
DaemonProcess* g_PidOnlyDaemon = nullptr;

class DaemonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_Daemon = new DaemonProcess("ks-ipc-daemon", true);
    g_PidOnlyDaemon = new DaemonProcess("ks-ipc-pidonly", false);
  }
  void TearDown() override {
    const std::filesystem::path runDirectory = g_Daemon->RunDirectory();
    EXPECT_EQ(g_Daemon->Stop(), 0);
    // A daemon that stopped cleanly leaves no runtime files behind.
    EXPECT_FALSE(std::filesystem::exists(PathsIn(runDirectory).ipcFile));
    EXPECT_FALSE(std::filesystem::exists(PathsIn(runDirectory).pidFile));
    EXPECT_EQ(g_PidOnlyDaemon->Stop(), 0);
    delete g_Daemon;
    delete g_PidOnlyDaemon;
  }
};

[[maybe_unused]] const auto* const g_Environment = ::testing::AddGlobalTestEnvironment(new DaemonEnvironment);

// ---------------------------------------------------------------------------

TEST(IpcConnectorTextsTest, EachConnectResultHasItsTextAndKind) {
  struct Case {
    int32_t code;
    const char* text;
    bool accessDenied;
  };
  const Case cases[] = {
      {1, "Establishing a connection to service failed - internal error", false},
      {2, "Establishing a connection to service failed - internal error with admin verification", false},
      {3, "Establishing a connection to service failed", false},
      {4, "Establishing a connection to service failed - authentication failed", false},
      {5, "Establishing a connection to service failed - access denied", true},
      {6, "Establishing a connection to service failed - authentication challenge mismatch", false},
      {7, "Establishing a connection to service failed - unknown reason", false},
      {-1, "Establishing a connection to service failed - unknown reason", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    try {
      Internal::ThrowConnectionFailure(c.code);
      ADD_FAILURE() << "nothing thrown";
    } catch (const IIpcConnector::AccessDenied& error) {
      EXPECT_TRUE(c.accessDenied);
      EXPECT_STREQ(error.what(), c.text);
    } catch (const IIpcConnector::ConnectionError& error) {
      EXPECT_FALSE(c.accessDenied);
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}

// The daemon waits for this answer before it completes the connection, so
// it must leave for the service as long as the IPC object exists.
TEST(IPCRemoteSettingsNoOpHandlerTest, DeclinesTheOfferWhileTheIpcObjectLives) {
  auto ipc = std::make_shared<testing::FakeInterProcessBase>();
  Internal::IPCRemoteSettingsNoOpHandler handler(ipc);
  auto offer = std::make_shared<BCommand>(Internal::kControlRemoteSettingsOffer, kControlCommandClass);

  EXPECT_TRUE(handler.HandleIpcCommand(offer));
  const auto sent = ipc->SentCommands();
  ASSERT_EQ(sent.size(), 1u);
  const BCommand& answer = sent[0].command;
  EXPECT_EQ(answer.GetCommandClass(), kControlCommandClass);
  EXPECT_EQ(answer.GetCommandType(), Internal::kControlRemoteSettingsDeclined);
  // The empty parameter must survive the trip over the wire.
  EXPECT_TRUE(BCommand(answer.Serialize()).HasParam(1));
  EXPECT_EQ(sent[0].destination, kProcessTypeService);

  ipc.reset();
  EXPECT_FALSE(handler.HandleIpcCommand(offer));
}

// A command-line process: a reader of the daemon's files in `runDirectory`
// and a connector that takes the secret from `secretDirectory`.
class IpcConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_Daemon->Started());
    ASSERT_TRUE(g_PidOnlyDaemon->Started());
    detail::ResetFinalShutdownForTesting();
  }

  void TearDown() override { kshelper::DaemonRuntimeInfo::SetProvider(nullptr); }

  std::unique_ptr<IIpcConnector> MakeConnector(const std::filesystem::path& runDirectory,
                                               const std::filesystem::path& secretDirectory) {
    m_Provider = std::make_shared<kshelper::DaemonRuntimeInfo::Provider>();
    // A default port with nothing behind it, so that a missing port file
    // can never reach some other program on this machine.
    m_Provider->reader = ksdaemonruntime::CreateRuntimeInfoReader(PathsIn(runDirectory), false, m_UnusedPort);
    kshelper::DaemonRuntimeInfo::SetProvider(m_Provider);
    IpcConnectorEnvironment environment;
    environment.secretDirectory = secretDirectory;
    environment.dependencies.timerFactory = std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(m_Timers);
    return CreateIpcConnector(kVersion, {}, {}, kProcessTypeCommandLine, std::move(environment));
  }

  // Connects on another thread, moving the fake clock on until the attempt
  // ends (a daemon known to run is retried on timers), and returns what
  // Connect() threw.
  std::string ConnectError(IIpcConnector& connector) {
    std::atomic<bool> done{false};
    std::string what = "nothing thrown";
    std::thread connecting([&] {
      try {
        connector.Connect();
      } catch (const IIpcConnector::ConnectionError& error) {
        what = error.what();
      }
      done = true;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < limit) {
      m_Timers->Advance(std::chrono::milliseconds(250));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    connecting.join();
    return what;
  }

  ksstd::testing::TempDir m_Local{"ks-ipc-cli"};
  const uint16_t m_UnusedPort = UnusedLoopbackPort();
  std::shared_ptr<ksstd::testing::FakeTimerQueue> m_Timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  std::shared_ptr<kshelper::DaemonRuntimeInfo::Provider> m_Provider;
};

TEST_F(IpcConnectorTest, NoDaemonRunning) {
  auto connector = MakeConnector(std::filesystem::path(m_Local.Path()), g_Daemon->SecretDirectory());
  EXPECT_EQ(ConnectError(*connector), "Establishing a connection to service failed");
}

// The daemon holds its process-ID file but publishes no port: the reader's
// default port is tried, and nobody answers there.
TEST_F(IpcConnectorTest, PortFileMissing) {
  ASSERT_FALSE(std::filesystem::exists(PathsIn(g_PidOnlyDaemon->RunDirectory()).ipcFile));
  auto connector = MakeConnector(g_PidOnlyDaemon->RunDirectory(), g_PidOnlyDaemon->SecretDirectory());
  EXPECT_EQ(ConnectError(*connector), "Establishing a connection to service failed");
}

// A process holding another secret than the daemon's is refused by it.
TEST_F(IpcConnectorTest, AuthenticationRefused) {
  LoadOrCreateIpcSecret(std::filesystem::path(m_Local.Path()));
  auto connector = MakeConnector(g_Daemon->RunDirectory(), std::filesystem::path(m_Local.Path()));
  EXPECT_EQ(ConnectError(*connector), "Establishing a connection to service failed");
}

// Without a readable secret there is nothing to prove, so no connection is
// even tried.
TEST_F(IpcConnectorTest, SecretMissing) {
  auto connector = MakeConnector(g_Daemon->RunDirectory(), std::filesystem::path(m_Local.Path()));
  EXPECT_EQ(ConnectError(*connector), "Establishing a connection to service failed - authentication failed");
}

TEST_F(IpcConnectorTest, ExchangesACommandWithTheDaemonProcess) {
  auto connector = MakeConnector(g_Daemon->RunDirectory(), g_Daemon->SecretDirectory());
  std::shared_ptr<IInterProcessBase> ipc = connector->Connect();
  ASSERT_TRUE(ipc);
  EXPECT_EQ(GetCurrentIpc(), ipc);
  // A second Connect() reuses the connection.
  EXPECT_EQ(connector->Connect(), ipc);

  auto answered = std::make_shared<std::promise<std::pair<int32_t, int32_t>>>();
  auto future = answered->get_future();
  BCommand request(kRequestType, kRequestClass);
  request.SetParamInt(20, 5);
  ipc->SendCommand(
      request, kProcessTypeService,
      [answered](const BCommand& answer, BCommandCallback::CallbackResult result) {
        answered->set_value({result, std::get<1>(answer.GetParamInt(20))});
      },
      0, false, IInterProcessBase::kNoAdminVerification);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::pair<int32_t, int32_t>{BCommandCallback::OK, 1005}));

  connector.reset();
  EXPECT_EQ(GetCurrentIpc(), nullptr);
}

}  // namespace
}  // namespace ksinterprocessbase
