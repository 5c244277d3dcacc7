#include "agent/framework/jump_gate_wipe_manager.h"
#include "agent/framework/jumpgate/jump_gate_factory.h"
#include "agent/framework/out_of_session_module.h"
#include "jumpgate/testing/fake_jump_gate_module_consumer.h"

#include <gtest/gtest.h>

namespace ksvornick {
namespace factoryTest {

class JumpGateConsumer : public IOutOfSessionModuleConsumer,
                         public JumpGateModule::testing::FakeJumpGateModuleConsumer {};

TEST(JumpGateFactoryTest, TheWipeManagerNeedsAConsumerThatCanWipe) {
  EXPECT_EQ(CreateJumpGateWipeManager(std::make_shared<IOutOfSessionModuleConsumer>()), nullptr);
  EXPECT_EQ(CreateJumpGateWipeManager(nullptr), nullptr);

  const auto consumer = std::make_shared<JumpGateConsumer>();
  const auto manager = CreateJumpGateWipeManager(consumer);
  ASSERT_NE(manager, nullptr);
  manager->RunImmediateWipe();
  EXPECT_EQ(consumer->wipes.load(), 1);
}

}  // namespace factoryTest
}  // namespace ksvornick
