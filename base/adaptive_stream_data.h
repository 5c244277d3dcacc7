#pragma once

// A compressing zlib stream that watches its own compression ratio.
//
// When more than 70 % of the input size comes out again, it asks its owner to
// fall back to ZLibLevel0 (stored blocks): the target mode becomes 8 and
// IsCompressionChangePending() turns true. It never switches on its own; the
// switch happens at the owner's next ResetCompression(), the point at which
// the owner tells the receiving side about the new mode.
//
// While in ZLibLevel0 it collects a 100000-byte sample of flushed input at
// most once a second and test-compresses it on the worker pool with the mode
// that was in force before the fall-back. A sample that shrinks below 20 %
// makes that mode the target again.
//
// Sampling states: idle -> waiting (switch to ZLibLevel0) -> collecting (the
// first flushed push after the next test time) -> testing (sample full) ->
// waiting (test failed) or idle (test passed); every ResetCompression() sets
// waiting or idle according to the new mode.
//
// Must be owned by a shared pointer: a pending test keeps the stream alive.

#include "base/stream_data.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ksstd {
class IDispatcher;
}

namespace ksdatacompression {

class AdaptiveStreamData : public StreamDataZLib, public std::enable_shared_from_this<AdaptiveStreamData> {
 public:
  // Milliseconds since boot.
  using Clock = std::function<uint64_t()>;

  static constexpr uint64_t kWindowSize = 100000;
  static constexpr uint64_t kSampleSize = 100000;
  static constexpr uint64_t kFallBackPercent = 70;
  static constexpr uint64_t kPassPercent = 20;
  static constexpr uint64_t kRetestDelayMs = 1000;
  // The mode a sample is tested with when the stream never compressed.
  static constexpr uint32_t kDefaultTestMode = ZLibLevel6;

  enum SamplingState : int { Idle = 0, Waiting = 1, Collecting = 2, Testing = 3 };

  // `clock` defaults to the time since boot; `dispatcher` (where the sample
  // test runs) to the process-wide worker pool.
  AdaptiveStreamData(bool enabled, uint32_t mode, Clock clock = {},
                     std::shared_ptr<ksstd::IDispatcher> dispatcher = {});
  ~AdaptiveStreamData() override;

  void Push(const void* data, size_t length, int flush) override;
  void ResetCompression() override;
  bool IsCompressionChangePending() const override;

  uint32_t GetTargetMode() const;
  SamplingState GetSamplingState() const;

 private:
  void CheckRatio(uint64_t totalIn, uint64_t totalOut);
  void Sample(const void* data, size_t length);
  void RunTest(const std::shared_ptr<std::vector<unsigned char>>& sample, uint32_t testMode,
               uint64_t generation);
  void PostTest(std::shared_ptr<std::vector<unsigned char>> sample, uint32_t testMode, uint64_t generation);

  const bool m_Enabled;
  const Clock m_Clock;
  const std::shared_ptr<ksstd::IDispatcher> m_Dispatcher;

  // Owner's thread only.
  uint64_t m_ChangeMarkIn = 0;
  uint64_t m_ChangeMarkOut = 0;

  // Guarded by m_SampleMutex, which is never held together with m_Mutex.
  mutable std::mutex m_SampleMutex;
  uint64_t m_LastCheckSecond = UINT64_MAX;
  uint32_t m_TargetMode;
  // The mode the next sample is tested with: the one in force before the
  // last fall-back.
  uint32_t m_TestMode;
  uint64_t m_WindowStartIn = 0;
  uint64_t m_WindowStartOut = 0;
  SamplingState m_SamplingState = Idle;
  std::shared_ptr<std::vector<unsigned char>> m_Sample;
  uint64_t m_SampledCount = 0;
  uint64_t m_NextTestTime = 0;
  // Bumped by every ResetCompression(); a test started before it is stale.
  uint64_t m_Generation = 0;
};

}  // namespace ksdatacompression
