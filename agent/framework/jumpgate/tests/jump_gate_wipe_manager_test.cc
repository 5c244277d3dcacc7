#include "agent/framework/jump_gate_wipe_manager.h"
#include "devicemanagement/mdv2/testing/fake_managed_device_company.h"
#include "jumpgate/testing/fake_jump_gate_module_consumer.h"

#include <gtest/gtest.h>

#include <vector>

namespace ksvornick {
namespace wipeTest {

struct WipeCase {
  const char* name;
  std::vector<MDv2::CompanyId> answers;  // the first answers the start's query
  std::vector<int> wipesAfterEach;
};

void PrintTo(const WipeCase& c, std::ostream* os) { *os << c.name; }

class JumpGateWipeManagerTest : public ::testing::TestWithParam<WipeCase> {};

TEST_P(JumpGateWipeManagerTest, WipesWhenTheCompanyGoesOrChanges) {
  const WipeCase& c = GetParam();
  auto device = std::make_shared<MDv2::testing::FakeManagedDeviceCompany>();
  auto module = std::make_shared<JumpGateModule::testing::FakeJumpGateModuleConsumer>();
  const auto manager = JumpGateWipeManager::Create(module);
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    device->SetCompany(c.answers[i]);
    if (i == 0) {
      manager->Start(device);
    } else {
      device->RaiseChanged();
    }
    EXPECT_EQ(module->wipes.load(), c.wipesAfterEach[i]) << "after answer " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, JumpGateWipeManagerTest,
                         ::testing::Values(WipeCase{"SameThenOtherThenNone", {77, 77, 88, 0}, {0, 0, 1, 2}},
                                           WipeCase{"NoneFirstThenACompany", {0, 77}, {1, 2}}),
                         [](const ::testing::TestParamInfo<WipeCase>& info) { return std::string(info.param.name); });

TEST(JumpGateWipeManagerStandaloneTest, AnAnswerWithoutThePresentStateWipesWhateverItsId) {
  auto device = std::make_shared<MDv2::testing::FakeManagedDeviceCompany>();
  auto module = std::make_shared<JumpGateModule::testing::FakeJumpGateModuleConsumer>();
  const auto manager = JumpGateWipeManager::Create(module);
  device->SetAnswer({1, 77});
  manager->Start(device);
  EXPECT_EQ(module->wipes.load(), 1);
  // 77 was remembered although the answer was not valid.
  device->SetCompany(77);
  device->RaiseChanged();
  EXPECT_EQ(module->wipes.load(), 1);
}

TEST(JumpGateWipeManagerStandaloneTest, RestartingReplacesTheSubscriptionAndLateAnswersAreDropped) {
  auto first = std::make_shared<MDv2::testing::FakeManagedDeviceCompany>();
  auto second = std::make_shared<MDv2::testing::FakeManagedDeviceCompany>();
  auto module = std::make_shared<JumpGateModule::testing::FakeJumpGateModuleConsumer>();
  auto manager = JumpGateWipeManager::Create(module);
  first->SetCompany(5);
  second->SetCompany(5);
  manager->Start(first);
  manager->Start(second);
  first->RaiseChanged();
  EXPECT_EQ(first->queries, 1);

  second->SetDeferred(true);
  second->SetCompany(0);
  second->RaiseChanged();
  manager.reset();
  EXPECT_TRUE(second->AnswerOne());
  EXPECT_EQ(module->wipes.load(), 0);
}

TEST(JumpGateWipeManagerStandaloneTest, WipeNowWipesAtOnce) {
  auto module = std::make_shared<JumpGateModule::testing::FakeJumpGateModuleConsumer>();
  JumpGateWipeManager::Create(module)->RunImmediateWipe();
  EXPECT_EQ(module->wipes.load(), 1);
}

}  // namespace wipeTest
}  // namespace ksvornick
