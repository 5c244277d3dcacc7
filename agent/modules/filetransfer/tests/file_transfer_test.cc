#include "agent/modules/filetransfer/file_transfer.h"

#include "session/components/testing/fake_session_components.h"
#include "support/remotesupport/testing/fake_remote_support.h"
#include "support/remotesupport/testing/fake_rs_module_manager.h"
#include "transfer/classicalfiletransfer/classical_file_transfer_status_handler.h"
#include "transfer/classicalfiletransfer/testing/fake_session_file_transfer.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <memory>

namespace ksvornick {
namespace {

using ksremotesupport::testing::FakeFiletransferModule;

constexpr std::int32_t kSessionId = 17;
constexpr std::int32_t kRunning = FileTransfer::kWiringState;

class FileTransferBridgeTest : public ::testing::Test {
 protected:
  FileTransferBridgeTest() { managers->Get(kSessionId)->Add(module); }

  std::shared_ptr<FileTransfer> MakeBridge() {
    DeviceFileTransferServices services(managers);
    statusHandler = services.CreateStatusHandler();
    return services.CreateFileTransfer(kSessionId, information, statusHandler, feature, session);
  }
  static std::shared_ptr<ksbcommand::BCommand> Command(std::uint8_t type) {
    return std::make_shared<ksbcommand::BCommand>(type);
  }

  std::shared_ptr<ksremotesupport::testing::FakeModuleManagers> managers =
      std::make_shared<ksremotesupport::testing::FakeModuleManagers>();
  std::shared_ptr<FakeFiletransferModule> module = std::make_shared<FakeFiletransferModule>();
  std::shared_ptr<ksremotesupport::testing::FakeIncomingSession> session =
      std::make_shared<ksremotesupport::testing::FakeIncomingSession>(kSessionId);
  std::shared_ptr<ksbasesessioncomponents::testing::FakeSessionInformation> information =
      std::make_shared<ksbasesessioncomponents::testing::FakeSessionInformation>();
  std::shared_ptr<ksclassicalfiletransfer::testing::FakeFileTransferFeature> feature =
      std::make_shared<ksclassicalfiletransfer::testing::FakeFileTransferFeature>();
  std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler> statusHandler;
};

TEST_F(FileTransferBridgeTest, TheStatusHandlerIsTheLoggingOne) {
  DeviceFileTransferServices services(managers);
  EXPECT_TRUE(std::dynamic_pointer_cast<ksclassicalfiletransfer::IClassicalFileTransferStatusHandlerServer>(
      services.CreateStatusHandler()));
}

TEST_F(FileTransferBridgeTest, NoBridgeForAVanishedSession) {
  std::weak_ptr<ksremotesupport::ISessionIncomingRemoteSupport> gone = session;
  session.reset();
  DeviceFileTransferServices services(managers);
  EXPECT_FALSE(services.CreateFileTransfer(kSessionId, information, nullptr, feature, gone));
}

TEST_F(FileTransferBridgeTest, WiresTheModuleOnlyWhenTheSessionRuns) {
  const std::shared_ptr<FileTransfer> bridge = MakeBridge();
  ASSERT_TRUE(bridge);
  for (const std::int32_t state : {0, 1, 2, 3, 5}) {
    session->stateChanged(kRunning, state);
  }
  EXPECT_FALSE(module->FTCommand());
  EXPECT_FALSE(module->Type7());

  session->stateChanged(3, kRunning);
  ASSERT_TRUE(module->FTCommand());
  ASSERT_TRUE(module->Type7());
}

TEST_F(FileTransferBridgeTest, FileTransferCommandsGoToTheFeatureWhichDecides) {
  const std::shared_ptr<FileTransfer> bridge = MakeBridge();
  session->stateChanged(3, kRunning);
  const auto handle = module->FTCommand();
  ASSERT_TRUE(handle);

  const auto first = Command(8);
  EXPECT_TRUE(handle(first));
  feature->handles = false;
  EXPECT_FALSE(handle(Command(9)));
  EXPECT_FALSE(handle(nullptr));
  const auto commands = feature->Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], first);
  EXPECT_EQ(commands[1]->GetCommandType(), 9);
}

TEST_F(FileTransferBridgeTest, ReceivedType7CommandsGoToTheSessionInformation) {
  const std::shared_ptr<FileTransfer> bridge = MakeBridge();
  session->stateChanged(3, kRunning);
  const auto command = Command(7);
  module->Type7()(command);
  EXPECT_EQ(information->Commands(), std::vector<std::shared_ptr<ksbcommand::BCommand>>{command});
  EXPECT_TRUE(feature->Commands().empty());
}

TEST_F(FileTransferBridgeTest, ARunningSessionAgainWiresTheModuleAgain) {
  const std::shared_ptr<FileTransfer> bridge = MakeBridge();
  session->stateChanged(3, kRunning);
  module->SetFTCommandHandler(nullptr);
  module->SetReceivedType7Handler(nullptr);
  session->stateChanged(5, kRunning);
  EXPECT_TRUE(module->FTCommand());
  EXPECT_TRUE(module->Type7());
}

TEST_F(FileTransferBridgeTest, OnlyTheOwnSessionsModuleIsWired) {
  auto other = std::make_shared<FakeFiletransferModule>();
  managers->Get(kSessionId + 1)->Add(other);
  const std::shared_ptr<FileTransfer> bridge = MakeBridge();
  session->stateChanged(3, kRunning);
  EXPECT_TRUE(module->FTCommand());
  EXPECT_FALSE(other->FTCommand());
}

TEST_F(FileTransferBridgeTest, ASessionWithoutFileTransferModuleIsLeftAlone) {
  managers = std::make_shared<ksremotesupport::testing::FakeModuleManagers>();
  // A module of another type under the file-transfer number is no file-transfer module.
  managers->Get(kSessionId)->Add(std::make_shared<ksremotesupport::testing::FakeRSModule>(
      ksremotesupport::RSModuleType_Filetransfer));
  const std::shared_ptr<FileTransfer> bridge = MakeBridge();
  session->stateChanged(3, kRunning);
  EXPECT_FALSE(module->FTCommand());

  DeviceFileTransferServices withoutRemoteSupport(nullptr);
  const auto unwired = withoutRemoteSupport.CreateFileTransfer(kSessionId, information, nullptr, feature, session);
  ASSERT_TRUE(unwired);
  session->stateChanged(3, kRunning);
  EXPECT_FALSE(module->FTCommand());
}

TEST_F(FileTransferBridgeTest, AReleasedBridgeAnswersNothingAndForgetsTheSession) {
  std::shared_ptr<FileTransfer> bridge = MakeBridge();
  session->stateChanged(3, kRunning);
  const auto handle = module->FTCommand();
  const auto type7 = module->Type7();
  const std::weak_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler> handler = statusHandler;
  statusHandler.reset();
  EXPECT_FALSE(handler.expired()) << "the bridge keeps the status handler alive";

  bridge.reset();
  EXPECT_TRUE(handler.expired());
  EXPECT_FALSE(handle(Command(8)));
  type7(Command(7));
  EXPECT_TRUE(feature->Commands().empty());
  EXPECT_TRUE(information->Commands().empty());

  module->SetFTCommandHandler(nullptr);
  session->stateChanged(3, kRunning);
  EXPECT_FALSE(module->FTCommand());
}

}  // namespace
}  // namespace ksvornick
