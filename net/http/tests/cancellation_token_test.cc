#include "net/http/cancellation_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace kshttp {
namespace {

TEST(CancellationTokenTest, CancelBeforeAHandlerRunsTheLaterHandlerAtOnce) {
  CancellationToken token;
  token.Cancel();
  EXPECT_TRUE(token.IsCancelled());
  int calls = 0;
  token.SetCancelHandler([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  token.Cancel();  // nothing was stored
  EXPECT_EQ(calls, 1);
}

TEST(CancellationTokenTest, HandlerRunsOnceForRepeatedCancels) {
  CancellationToken token;
  int calls = 0;
  token.SetCancelHandler([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  token.Cancel();
  token.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(token.IsCancelled());  // the second Cancel found no handler
}

TEST(CancellationTokenTest, ReplacedHandlerComesBackAndIsNeverCalled) {
  CancellationToken token;
  int first = 0;
  int second = 0;
  CancellationToken::Handler handler = [&] { ++first; };
  token.SetCancelHandler(handler);
  EXPECT_FALSE(handler);
  CancellationToken::Handler replacement = [&] { ++second; };
  token.SetCancelHandler(replacement);
  ASSERT_TRUE(replacement);  // the previous one
  token.Cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(CancellationTokenTest, HandlerMayCallBackIntoTheToken) {
  auto token = std::make_shared<CancellationToken>();
  bool reentered = false;
  token->SetCancelHandler([&] {
    token->SetCancelHandler([] {});  // would deadlock if the lock were held
    reentered = true;
  });
  token->Cancel();
  EXPECT_TRUE(reentered);
}

// Cancel and SetCancelHandler racing from two threads must never lose the
// cancellation: the handler runs exactly once either way.
TEST(CancellationTokenTest, ConcurrentCancelAndInstallRunTheHandlerExactlyOnce) {
  for (int round = 0; round < 500; ++round) {
    CancellationToken token;
    std::atomic<int> calls{0};
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) {
      }
      token.Cancel();
    });
    go.store(true);
    token.SetCancelHandler([&] { ++calls; });
    canceller.join();
    ASSERT_EQ(calls.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace kshttp
