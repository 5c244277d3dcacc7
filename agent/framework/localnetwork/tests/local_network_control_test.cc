#include "agent/framework/localnetwork/local_network_control.h"

#include "agent/framework/localnetwork/service_command_responder.h"
#include "base/testing/temp_dir.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/inter_process_base.h"
#include "ipc/ipc_connector.h"
#include "ipc/ipc_secret.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace ksnetwork {
namespace {

using ksbcommand::BCommand;
using ksclientbase::BCommandCallback;

const ksversion::BuildVersion kVersion{15, 4, 321, L"15.4.321", "15.4.321", L""};

// A loopback listener that holds its port for the life of the object.
class PortHolder {
 public:
  PortHolder() : m_Fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_Fd < 0 || ::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_Fd, 1) != 0 || ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    m_Port = ntohs(address.sin_port);
  }
  ~PortHolder() { ::close(m_Fd); }
  uint16_t Port() const { return m_Port; }

 private:
  int m_Fd;
  uint16_t m_Port = 0;
};

class LocalNetworkControlTest : public ::testing::Test {
 protected:
  void TearDown() override {
    m_Client.reset();
    kshelper::DaemonRuntimeInfo::SetProvider(nullptr);
  }

  ksdaemonruntime::RuntimeInfoPaths Paths() const {
    return {m_Dir.PathOf("run.pid"), m_Dir.PathOf("run.ipc")};
  }

  std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> MakeWriter(uint16_t defaultPort) {
    return ksdaemonruntime::CreateRuntimeInfoWriter(Paths(), false, defaultPort);
  }

  std::unique_ptr<LocalNetworkControl> MakeControl(std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> writer,
                                                   std::shared_ptr<IServiceCommandResponder> responder) {
    return std::make_unique<LocalNetworkControl>(
        LocalNetworkOptions{kVersion, LibraryDirectory(), std::move(writer), std::move(responder)});
  }

  std::filesystem::path LibraryDirectory() const { return std::filesystem::path(m_Dir.Path()) / "lib"; }

  // A command-line process of this test: it finds the port through its own
  // provider (the writer, as in the daemon) and proves the secret of
  // `secretDirectory`.
  std::shared_ptr<ksinterprocessbase::IInterProcessBase> ConnectClient(
      const std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter>& writer,
      const std::filesystem::path& secretDirectory) {
    m_Provider = std::make_shared<kshelper::DaemonRuntimeInfo::Provider>();
    m_Provider->writer = writer;
    kshelper::DaemonRuntimeInfo::SetProvider(m_Provider);
    ksinterprocessbase::IpcConnectorEnvironment environment;
    environment.secretDirectory = secretDirectory;
    m_Client = ksinterprocessbase::CreateIpcConnector(kVersion, {}, {}, ksinterprocessbase::kProcessTypeCommandLine,
                                                      std::move(environment));
    return m_Client->Connect();
  }

  // The answer of the service to one request, or nothing within the limit.
  static std::optional<BCommand> Ask(ksinterprocessbase::IInterProcessBase& ipc, BCommand request) {
    auto answered = std::make_shared<std::promise<std::optional<BCommand>>>();
    auto future = answered->get_future();
    ipc.SendCommand(
        request, ksinterprocessbase::kProcessTypeService,
        [answered](const BCommand& answer, BCommandCallback::CallbackResult result) {
          answered->set_value(result == BCommandCallback::OK ? std::optional<BCommand>(answer) : std::nullopt);
        },
        20, false, ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return std::nullopt;
    }
    return future.get();
  }

  ksstd::testing::TempDir m_Dir{"ks-localnet"};
  std::shared_ptr<kshelper::DaemonRuntimeInfo::Provider> m_Provider;
  std::unique_ptr<ksinterprocessbase::IIpcConnector> m_Client;
};

TEST_F(LocalNetworkControlTest, ServesCommandLineProcessesWithTheSecretUntilStopped) {
  auto writer = MakeWriter(0);
  auto control = MakeControl(writer, CreateAbsentFeatureResponder());
  EXPECT_EQ(control->GetState(), INetworkControl::kStateOffline);
  EXPECT_EQ(control->GetFrameworkIpcConnector(), nullptr);

  bool startedCalled = false;
  ASSERT_TRUE(control->Start("en", [&] { startedCalled = true; }));
  EXPECT_TRUE(startedCalled);
  EXPECT_EQ(control->GetState(), INetworkControl::kStateOnline);
  ASSERT_NE(control->GetIpcPort(), 0);
  EXPECT_EQ(writer->GetIpcPort(), control->GetIpcPort());
  // The secret was created for the clients, readable by the owner alone.
  struct stat secretStat {};
  ASSERT_EQ(::stat(ksinterprocessbase::GetIpcSecretPath(LibraryDirectory()).c_str(), &secretStat), 0);
  EXPECT_EQ(secretStat.st_mode & 0777, 0600u);
  const auto framework = control->GetFrameworkIpcConnector();
  ASSERT_NE(framework, nullptr);
  EXPECT_NE(framework->endpoint, nullptr);

  auto ipc = ConnectClient(writer, LibraryDirectory());
  ASSERT_TRUE(ipc);
  BCommand enable(kIoTMonitoringControlCommandType, kServiceCommandClass);
  enable.SetParamUInt16(1, 1);
  const std::optional<BCommand> answer = Ask(*ipc, enable);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<1>(answer->GetParamUInt16(kIoTMonitoringResultParam)), kIoTMonitoringNotSupported);

  BCommand proxy(kProxyConfigurationCommandType, kServiceCommandClass);
  const std::optional<BCommand> proxyAnswer = Ask(*ipc, proxy);
  ASSERT_TRUE(proxyAnswer);
  EXPECT_EQ(std::get<1>(proxyAnswer->GetParamInt(kProxyResultParam)), kProxyNotSupported);

  control->Stop();
  EXPECT_EQ(control->GetState(), INetworkControl::kStateShutDown);
  EXPECT_EQ(control->GetFrameworkIpcConnector(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(Paths().ipcFile));
  // Final: a stopped door does not open again.
  EXPECT_FALSE(control->Start("en", nullptr));
}

TEST_F(LocalNetworkControlTest, ProcessWithoutTheSecretIsRefused) {
  auto writer = MakeWriter(0);
  auto control = MakeControl(writer, CreateAbsentFeatureResponder());
  ASSERT_TRUE(control->Start("en", nullptr));
  ksstd::testing::TempDir other("ks-localnet-other");
  ksinterprocessbase::LoadOrCreateIpcSecret(std::filesystem::path(other.Path()));
  EXPECT_THROW(ConnectClient(writer, std::filesystem::path(other.Path())),
               ksinterprocessbase::IIpcConnector::ConnectionError);
  control->Stop();
}

TEST_F(LocalNetworkControlTest, TakesAFreePortWhenTheUsualOneIsTakenAndPublishesIt) {
  PortHolder taken;
  auto writer = MakeWriter(taken.Port());
  auto control = MakeControl(writer, nullptr);
  ASSERT_TRUE(control->Start("en", nullptr));
  EXPECT_NE(control->GetIpcPort(), taken.Port());
  EXPECT_NE(control->GetIpcPort(), 0);
  // A process never sees its own lock, so the file is read directly.
  std::ifstream file(Paths().ipcFile);
  uint32_t published = 0;
  file >> published;
  EXPECT_EQ(published, control->GetIpcPort());
  control->Stop();
}

TEST_F(LocalNetworkControlTest, AnswersFromTheTableAndDropsUnknownRequests) {
  auto table = std::make_shared<ServiceCommandTable>();
  table->Set(kServiceCommandClass, 200, [](const BCommand& request, const IServiceCommandResponder::Reply& reply) {
    BCommand answer(request.GetCommandType(), request.GetCommandClass());
    answer.SetParamInt(1, std::get<1>(request.GetParamInt(1)) * 2);
    reply(std::move(answer));
  });
  auto writer = MakeWriter(0);
  auto control = MakeControl(writer, table);
  ASSERT_TRUE(control->Start("en", nullptr));
  auto ipc = ConnectClient(writer, LibraryDirectory());
  ASSERT_TRUE(ipc);

  BCommand doubled(200, kServiceCommandClass);
  doubled.SetParamInt(1, 21);
  const auto answer = Ask(*ipc, doubled);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<1>(answer->GetParamInt(1)), 42);

  // No entry: no answer, the request runs into the sender's time-out.
  auto unanswered = std::make_shared<std::promise<int>>();
  auto future = unanswered->get_future();
  BCommand unknown(201, kServiceCommandClass);
  ipc->SendCommand(
      unknown, ksinterprocessbase::kProcessTypeService,
      [unanswered](const BCommand&, BCommandCallback::CallbackResult result) { unanswered->set_value(result); }, 1,
      false, ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), BCommandCallback::TimeOut);
  control->Stop();
}

// A 0-byte parameter is a value of its own ("present, empty"), distinct from
// an absent one: it must reach the responder as such, travel back in the
// answer, and leave the connection serving.
TEST_F(LocalNetworkControlTest, EmptyParameterReachesTheResponderAndComesBack) {
  auto table = std::make_shared<ServiceCommandTable>();
  table->Set(kServiceCommandClass, 200, [](const BCommand& request, const IServiceCommandResponder::Reply& reply) {
    BCommand answer(request.GetCommandType(), request.GetCommandClass());
    if (const ksbcommand::ParamValue* value = request.FindParam(2)) {
      answer.SetParamValue(2, ksbcommand::ParamValue(*value));
    }
    answer.SetParamInt(1, std::get<1>(request.GetParamInt(3)));
    reply(std::move(answer));
  });
  auto writer = MakeWriter(0);
  auto control = MakeControl(writer, table);
  ASSERT_TRUE(control->Start("en", nullptr));
  auto ipc = ConnectClient(writer, LibraryDirectory());
  ASSERT_TRUE(ipc);

  for (const int32_t round : {1, 2}) {
    BCommand request(200, kServiceCommandClass);
    request.SetParamEmpty(2);
    request.SetParamInt(3, round);
    const auto answer = Ask(*ipc, request);
    ASSERT_TRUE(answer) << "round " << round;
    const ksbcommand::ParamValue* echoed = answer->FindParam(2);
    ASSERT_NE(echoed, nullptr) << "round " << round;
    EXPECT_EQ(echoed->Length(), 0u);
    EXPECT_EQ(std::get<1>(answer->GetParamInt(1)), round);
  }
  control->Stop();
}

}  // namespace
}  // namespace ksnetwork
