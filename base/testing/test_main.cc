// main() of every test executable.

#include "base/io_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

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
  // As the daemon does, before any thread exists: a write to a closed pipe
  // or socket is an EPIPE error return, never the end of the test program.
  // Libraries rely on it (the HTTP client tells libcurl not to touch signal
  // dispositions); children started through ChildProcess get the default
  // back.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new StopSharedPoolAtExit);
  return RUN_ALL_TESTS();
}
