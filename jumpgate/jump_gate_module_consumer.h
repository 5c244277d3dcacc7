#pragma once

// What the agent's framework asks of the jump-gate module besides running
// it. The module's consumer object implements this next to the framework's
// module-consumer interface, so holders of the latter cross-cast to it.

namespace ksvornick::JumpGateModule {

class IJumpGateModuleConsumer {
 public:
  virtual ~IJumpGateModuleConsumer() = default;
  // Removes every jump target the device runs.
  virtual void Wipe() = 0;
};

}  // namespace ksvornick::JumpGateModule
