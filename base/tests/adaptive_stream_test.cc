#include "base/adaptive_stream_data.h"
#include "base/dispatcher.h"
#include "base/testing/capturing_log.h"
#include "base/tests/compression_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>

namespace ksdatacompression {
namespace {

using testing::Bytes;
using testing::PullAll;
using testing::RandomBytes;
using testing::WordBytes;

// Keeps posted functions until the test runs them.
class ManualDispatcher final : public ksstd::IDispatcher {
 public:
  void Post(ksstd::DispatcherFunction&& function) override { m_Queue.push_back(std::move(function)); }
  void Post(const ksstd::DispatcherFunction& function) override { m_Queue.push_back(function); }
  void Dispatch(ksstd::DispatcherFunction&& function) override { Post(std::move(function)); }
  void Dispatch(const ksstd::DispatcherFunction& function) override { Post(function); }
  bool RunningInThisThread() const override { return false; }

  size_t Pending() const { return m_Queue.size(); }
  // Breaks the cycle between a queued test and its stream.
  void Drop() { m_Queue.clear(); }
  void RunAll() {
    while (!m_Queue.empty()) {
      auto function = std::move(m_Queue.front());
      m_Queue.pop_front();
      function();
    }
  }

 private:
  std::deque<ksstd::DispatcherFunction> m_Queue;
};

constexpr uint64_t kStart = 50000;  // ms since boot, at a whole second

class AdaptiveStreamTest : public ::testing::Test {
 protected:
  void TearDown() override { m_Dispatcher->Drop(); }

  // A new stream starts a new unit of data at the receiver.
  std::shared_ptr<AdaptiveStreamData> Make(bool enabled, uint32_t mode) {
    m_Receiver.ResetCompression();
    m_Received.clear();
    return std::make_shared<AdaptiveStreamData>(enabled, mode, [this] { return m_Now; }, m_Dispatcher);
  }

  // Flushed pushes of `chunk` bytes, one every `stepMs`, until `input` is
  // used up; the output goes to the receiver. Returns the index of the first
  // push after which a change was pending (or -1).
  int Feed(AdaptiveStreamData& stream, const Bytes& input, size_t chunk, uint64_t stepMs, int flush = SyncFlush) {
    int firstPending = -1;
    for (size_t at = 0, i = 0; at < input.size(); at += chunk, ++i) {
      stream.Push(input.data() + at, std::min(chunk, input.size() - at), flush);
      Deliver(stream);
      if (firstPending < 0 && stream.IsCompressionChangePending()) {
        firstPending = static_cast<int>(i);
      }
      m_Now += stepMs;
    }
    return firstPending;
  }

  // Both sides reset at the same point, as the session protocol does.
  void Reset(AdaptiveStreamData& stream) {
    stream.ResetCompression();
    m_Receiver.ResetCompression();
  }

  void Deliver(AdaptiveStreamData& stream) {
    const Bytes packed = PullAll(stream);
    m_Sent += packed.size();
    m_Receiver.Push(packed.data(), packed.size(), SyncFlush);
    const Bytes plain = PullAll(m_Receiver);
    m_Received.insert(m_Received.end(), plain.begin(), plain.end());
    ASSERT_FALSE(m_Receiver.IsFailed());
  }

  uint64_t m_Now = kStart;
  std::shared_ptr<ManualDispatcher> m_Dispatcher = std::make_shared<ManualDispatcher>();
  StreamDataZLib m_Receiver{kDecompress, ZLibLevel6};
  Bytes m_Received;
  uint64_t m_Sent = 0;
};

TEST_F(AdaptiveStreamTest, FallsBackOnRandomDataAtTheOwnersReset) {
  auto stream = Make(true, ZLibLevel6);
  const Bytes random = RandomBytes(200000, 1);
  // Checks run at 50 s (window 10000 bytes) and at 51 s (110000 bytes).
  EXPECT_EQ(Feed(*stream, Bytes(random.begin(), random.begin() + 110000), 10000, 100), 10);
  EXPECT_EQ(stream->GetTargetMode(), ZLibLevel0);
  EXPECT_EQ(stream->GetCompressionType(), ZLibLevel6);

  ksstd::testing::CapturingLog log;
  const uint64_t in = stream->GetTotalIn() + 1;
  const uint64_t out = stream->GetTotalOut();
  Reset(*stream);
  const std::wstring expected = L"AdaptiveStreamData: change compression from 3 to 8, current: in=" +
                                std::to_wstring(in) + L" out=" + std::to_wstring(out) +
                                L" ratio=" + std::to_wstring(out * 100 / in);
  EXPECT_TRUE(log.Contains(expected, kslogging::Verbose)) << "expected " << std::string(expected.begin(), expected.end());
  EXPECT_FALSE(stream->IsCompressionChangePending());
  EXPECT_EQ(stream->GetCompressionType(), ZLibLevel0);
  EXPECT_EQ(stream->GetSamplingState(), AdaptiveStreamData::Waiting);

  // Stored blocks from now on; the receiver still follows.
  const uint64_t sentBefore = m_Sent;
  Feed(*stream, Bytes(random.begin() + 110000, random.end()), 10000, 10);
  EXPECT_GE(m_Sent - sentBefore, 90000u);
  EXPECT_EQ(m_Received, random);
}

TEST_F(AdaptiveStreamTest, RatioCheckNeedsAFullWindowAndANewSecond) {
  const Bytes random = RandomBytes(320000, 2);
  {
    SCOPED_TRACE("window of exactly 100000 bytes, then one more byte");
    auto stream = Make(true, ZLibLevel1);
    EXPECT_EQ(Feed(*stream, Bytes(random.begin(), random.begin() + 100000), 10000, 1000), -1);
    EXPECT_EQ(Feed(*stream, Bytes(random.begin(), random.begin() + 1), 1, 1000), 0);
  }
  {
    SCOPED_TRACE("two flushed pushes in one second check once");
    auto stream = Make(true, ZLibLevel1);
    EXPECT_EQ(Feed(*stream, Bytes(random.begin(), random.begin() + 10000), 10000, 500), -1);
    EXPECT_EQ(Feed(*stream, Bytes(random.begin(), random.begin() + 200000), 200000, 500), -1);
    EXPECT_EQ(Feed(*stream, Bytes(random.begin(), random.begin() + 1), 1, 1000), 0);
  }
  {
    SCOPED_TRACE("pushes without flush never check");
    auto stream = Make(true, ZLibLevel1);
    EXPECT_EQ(Feed(*stream, random, 10000, 1000, NoFlush), -1);
  }
  {
    SCOPED_TRACE("disabled stream");
    auto stream = Make(false, ZLibLevel1);
    EXPECT_EQ(Feed(*stream, random, 10000, 1000), -1);
  }
}

TEST_F(AdaptiveStreamTest, RecoversToTheModeInForceBeforeTheFallBack) {
  auto stream = Make(true, ZLibLevel1);
  const Bytes random = RandomBytes(300000, 3);
  const Bytes text = WordBytes(300000, 4);
  Bytes sent;
  auto feed = [&](const Bytes& data, size_t chunk, uint64_t stepMs) {
    sent.insert(sent.end(), data.begin(), data.end());
    return Feed(*stream, data, chunk, stepMs);
  };
  feed(Bytes(random.begin(), random.begin() + 110000), 10000, 100);
  ASSERT_EQ(stream->GetTargetMode(), ZLibLevel0);
  Reset(*stream);
  ASSERT_EQ(stream->GetCompressionType(), ZLibLevel0);

  // Nothing is sampled before the retest delay has passed.
  m_Now += 500;
  feed(Bytes(random.begin(), random.begin() + 100000), 100000, 0);
  EXPECT_EQ(stream->GetSamplingState(), AdaptiveStreamData::Waiting);
  EXPECT_EQ(m_Dispatcher->Pending(), 0u);

  // Random data is sampled and fails the test: wait again.
  m_Now += 1000;
  feed(Bytes(random.begin() + 100000, random.begin() + 200000), 25000, 10);
  EXPECT_EQ(stream->GetSamplingState(), AdaptiveStreamData::Testing);
  ASSERT_EQ(m_Dispatcher->Pending(), 1u);
  m_Dispatcher->RunAll();
  EXPECT_EQ(stream->GetSamplingState(), AdaptiveStreamData::Waiting);
  EXPECT_FALSE(stream->IsCompressionChangePending());

  // Compressible data again: the sample passes with the earlier mode.
  m_Now += 1001;
  feed(Bytes(text.begin(), text.begin() + 100000), 20000, 10);
  ASSERT_EQ(m_Dispatcher->Pending(), 1u);
  m_Dispatcher->RunAll();
  EXPECT_EQ(stream->GetSamplingState(), AdaptiveStreamData::Idle);
  EXPECT_TRUE(stream->IsCompressionChangePending());
  EXPECT_EQ(stream->GetTargetMode(), ZLibLevel1);

  ksstd::testing::CapturingLog log;
  Reset(*stream);
  EXPECT_TRUE(log.Contains(L"AdaptiveStreamData: change compression from 8 to 6, current: in=", kslogging::Verbose));
  EXPECT_EQ(stream->GetCompressionType(), ZLibLevel1);
  EXPECT_EQ(stream->GetSamplingState(), AdaptiveStreamData::Idle);

  // The window restarted at the test: good data keeps the mode and shrinks.
  const uint64_t sentBefore = m_Sent;
  EXPECT_EQ(feed(Bytes(text.begin() + 100000, text.end()), 20000, 300), -1);
  EXPECT_LT(m_Sent - sentBefore, 200000u / 2);
  EXPECT_EQ(m_Received, sent);
}

TEST_F(AdaptiveStreamTest, ATestOverlappingAResetIsDiscarded) {
  auto stream = Make(true, ZLibLevel6);
  Feed(*stream, RandomBytes(110000, 5), 10000, 100);
  Reset(*stream);
  m_Now += 1001;
  Feed(*stream, WordBytes(100000, 6), 50000, 0);
  ASSERT_EQ(m_Dispatcher->Pending(), 1u);
  Reset(*stream);  // still mode 8: a new sampling round starts
  m_Dispatcher->RunAll();
  EXPECT_FALSE(stream->IsCompressionChangePending());
  EXPECT_EQ(stream->GetSamplingState(), AdaptiveStreamData::Waiting);
}

TEST_F(AdaptiveStreamTest, SetCompressionTypeIsOverriddenByTheTargetAtReset) {
  auto stream = Make(true, ZLibLevel9);
  stream->SetCompressionType(ZLibLevel6);
  EXPECT_TRUE(stream->IsCompressionChangePending());
  ksstd::testing::CapturingLog log;
  Reset(*stream);
  EXPECT_TRUE(log.Contains(L"AdaptiveStreamData: change compression from 3 to 2, current: in=1 out=0 ratio=0",
                           kslogging::Verbose));
  EXPECT_EQ(stream->GetCompressionType(), ZLibLevel9);
  EXPECT_FALSE(stream->IsCompressionChangePending());
}

TEST_F(AdaptiveStreamTest, AStreamMadeAtLevelZeroSamplesAfterItsFirstReset) {
  auto stream = Make(true, ZLibLevel0);
  m_Now += 5000;
  Feed(*stream, WordBytes(100000, 7), 10000, 10);
  EXPECT_EQ(stream->GetSamplingState(), AdaptiveStreamData::Idle);
  Reset(*stream);
  m_Now += 1001;
  Feed(*stream, WordBytes(100000, 8), 10000, 10);
  m_Dispatcher->RunAll();
  EXPECT_EQ(stream->GetTargetMode(), AdaptiveStreamData::kDefaultTestMode);
}

TEST_F(AdaptiveStreamTest, PostingNeedsSharedOwnership) {
  AdaptiveStreamData stream(true, ZLibLevel0, [this] { return m_Now; }, m_Dispatcher);
  stream.ResetCompression();
  m_Now += 1001;
  const Bytes text = WordBytes(100000, 9);
  EXPECT_THROW(stream.Push(text.data(), text.size(), SyncFlush), std::bad_weak_ptr);
  EXPECT_EQ(m_Dispatcher->Pending(), 0u);
}

// The real worker pool runs the test.
TEST_F(AdaptiveStreamTest, TestRunsOnTheProcessWidePool) {
  auto stream = std::make_shared<AdaptiveStreamData>(true, ZLibLevel3, [this] { return m_Now; });
  Feed(*stream, RandomBytes(110000, 10), 10000, 100);
  Reset(*stream);
  m_Now += 1001;
  Feed(*stream, WordBytes(100000, 11), 100000, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stream->GetSamplingState() == AdaptiveStreamData::Testing && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stream->GetSamplingState(), AdaptiveStreamData::Idle);
  EXPECT_EQ(stream->GetTargetMode(), ZLibLevel3);
}

}  // namespace
}  // namespace ksdatacompression
