// Linked into every test executable. The program stops the shared worker
// pool before it ends; the tests do the same, or a worker could still run a
// handler of an object while the process tears down its static objects.

#include "base/io_service.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

class StopSharedPoolAtExit : public ::testing::Environment {
 public:
  void TearDown() override { ksasyncwrapper::StopSharedIOService(std::chrono::seconds(1)); }
};

const auto* const kStopSharedPoolAtExit = ::testing::AddGlobalTestEnvironment(new StopSharedPoolAtExit);

}  // namespace
