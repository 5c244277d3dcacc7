// main() of every test executable.

#include "base/io_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace {

// The program stops the shared worker pool before it ends; the tests do the
// same, or a worker could still run a handler of an object while the process
// tears down its static objects.
class StopSharedPoolAtExit : public ::testing::Environment {
 public:
  void TearDown() override { ksasyncwrapper::StopSharedIOService(std::chrono::seconds(1)); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new StopSharedPoolAtExit);
  return RUN_ALL_TESTS();
}
