#pragma once

#include "jumpgate/jump_gate_module_consumer.h"

#include <atomic>

namespace ksvornick::JumpGateModule::testing {

class FakeJumpGateModuleConsumer : public IJumpGateModuleConsumer {
 public:
  void Wipe() override { ++wipes; }

  std::atomic<int> wipes{0};
};

}  // namespace ksvornick::JumpGateModule::testing
