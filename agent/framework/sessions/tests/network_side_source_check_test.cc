#include "agent/framework/inter_process_vornick.h"
#include "agent/framework/ipc_command_handlers.h"
#include "agent/framework/testing/fake_network_control.h"
#include "ipc/ipc_secret.h"
#include "ipc/ipc_service_endpoint.h"
#include "ipc/process_connector.h"
#include "ipc/testing/test_ipc_endpoint.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <memory>

namespace ksvornick {
namespace {

const ksversion::BuildVersion& SourceCheckVersion() {
  static const ksversion::BuildVersion version{15, 4, 321, L"15.4.321", "15.4.321", L""};
  return version;
}

// The daemon's IPC object on an in-process connection to a network side.
class NetworkSideSourceCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ksinterprocessbase::detail::ResetFinalShutdownForTesting();
    m_Service = ksinterprocessbase::IpcServiceEndpoint::Create(m_Secret, SourceCheckVersion());
    ksnetwork::testing::FakeNetworkControl control(std::make_shared<ksnetwork::FrameworkIpcConnector>(
        ksnetwork::FrameworkIpcConnector{m_Service, ksinterprocessbase::ToCustomIpcSecret(m_Secret)}));
    m_Endpoint = InterProcessVornick::Create(ksinterprocessbase::kProcessTypeFramework,
                                             control.GetFrameworkIpcConnector(), SourceCheckVersion(), nullptr);
    ASSERT_TRUE(m_Endpoint->ConnectToNetworkSide());
  }
  void TearDown() override {
    m_Endpoint->ShutDown(ksinterprocessbase::kReasonUserEnd, false);
    m_Service->Stop();
    ksinterprocessbase::testing::DrainStrand(*m_Endpoint);
  }

  static ksbcommand::BCommand From(std::uint32_t sender) {
    ksbcommand::BCommand command(3, 1);
    command.SetParamInt(ksinterprocessbase::kParamSenderType, static_cast<std::int32_t>(sender));
    return command;
  }

  ksinterprocessbase::IpcSecret m_Secret = ksinterprocessbase::GenerateIpcSecret();
  std::shared_ptr<ksinterprocessbase::IpcServiceEndpoint> m_Service;
  std::shared_ptr<InterProcessVornick> m_Endpoint;
};

TEST_F(NetworkSideSourceCheckTest, OnlyTheNetworkSideOrAVerifiedAdministratorIsTrusted) {
  const struct {
    const char* name;
    std::uint32_t sender;
    bool adminVerified;
    bool trusted;
  } cases[] = {
      {"network side itself", ksinterprocessbase::kProcessTypeService, false, true},
      {"another process through the network side", ksinterprocessbase::kProcessTypeCommandLine, false, false},
      {"no sender named", 0, false, false},
      {"another process over a verified connection", ksinterprocessbase::kProcessTypeCommandLine, true, true},
  };
  const CommandSourceCheck check = MakeNetworkSideSourceCheck(m_Endpoint);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_Endpoint->GetNetworkConnector()->SetAdminRights(c.adminVerified);
    EXPECT_EQ(check(From(c.sender)), c.trusted);
  }
}

TEST_F(NetworkSideSourceCheckTest, NothingIsTrustedOnceTheIpcObjectIsGone) {
  const CommandSourceCheck check = MakeNetworkSideSourceCheck(std::shared_ptr<ksinterprocessbase::InterProcessBase>());
  EXPECT_FALSE(check(From(ksinterprocessbase::kProcessTypeService)));
}

}  // namespace
}  // namespace ksvornick
