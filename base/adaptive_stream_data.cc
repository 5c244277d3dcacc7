#include "base/adaptive_stream_data.h"

#include "base/dispatcher.h"
#include "base/io_service.h"
#include "base/log_format.h"
#include "base/time_utils.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace ksdatacompression {

AdaptiveStreamData::AdaptiveStreamData(bool enabled, uint32_t mode, Clock clock,
                                       std::shared_ptr<ksstd::IDispatcher> dispatcher)
    : StreamDataZLib(kCompress, mode, std::nullopt),
      m_Enabled(enabled),
      m_Clock(clock ? std::move(clock) : Clock(&kstimeutils::GetMillisecondsSinceBoot)),
      m_Dispatcher(std::move(dispatcher)),
      m_TargetMode(mode),
      m_TestMode(mode == ZLibLevel0 ? kDefaultTestMode : mode) {}

AdaptiveStreamData::~AdaptiveStreamData() = default;

void AdaptiveStreamData::Push(const void* data, size_t length, int flush) {
  StreamDataZLib::Push(data, length, flush);
  if (!m_Enabled || (flush != SyncFlush && flush != FinishFlush)) {
    return;
  }
  if (GetCompressionType() == ZLibLevel0) {
    Sample(data, length);
  } else {
    CheckRatio(GetTotalIn(), GetTotalOut());
  }
}

void AdaptiveStreamData::CheckRatio(uint64_t totalIn, uint64_t totalOut) {
  const uint64_t now = m_Clock();
  const uint32_t currentMode = GetCompressionType();
  std::lock_guard lock(m_SampleMutex);
  const uint64_t second = now / 1000;
  if (second == m_LastCheckSecond) {
    return;
  }
  m_LastCheckSecond = second;
  const uint64_t deltaIn = totalIn - m_WindowStartIn;
  if (deltaIn <= kWindowSize) {
    return;
  }
  const uint64_t deltaOut = totalOut - m_WindowStartOut;
  m_WindowStartIn = totalIn;
  m_WindowStartOut = totalOut;
  if (deltaOut * 100 / deltaIn > kFallBackPercent) {
    // Remember what to try again once the data compresses.
    m_TestMode = currentMode;
    m_TargetMode = ZLibLevel0;
  }
}

void AdaptiveStreamData::Sample(const void* data, size_t length) {
  const uint64_t now = m_Clock();
  std::shared_ptr<AdaptiveStreamData> self;
  std::shared_ptr<std::vector<unsigned char>> sample;
  uint32_t testMode = 0;
  uint64_t generation = 0;
  {
    std::lock_guard lock(m_SampleMutex);
    if (m_SamplingState == Waiting && m_NextTestTime < now) {
      m_SamplingState = Collecting;
      m_SampledCount = 0;
    } else if (m_SamplingState != Collecting) {
      return;
    }
    const uint64_t n = std::min<uint64_t>(length, kSampleSize - m_SampledCount);
    if (n != 0) {
      std::memcpy(m_Sample->data() + m_SampledCount, data, n);
      m_SampledCount += n;
    }
    if (m_SampledCount < kSampleSize) {
      return;
    }
    // Throws std::bad_weak_ptr when the stream is not owned by a shared
    // pointer; the sample then stays complete and is posted next time.
    self = shared_from_this();
    m_SamplingState = Testing;
    sample = m_Sample;
    testMode = m_TestMode;
    generation = m_Generation;
  }
  PostTest(std::move(sample), testMode, generation);
}

void AdaptiveStreamData::PostTest(std::shared_ptr<std::vector<unsigned char>> sample, uint32_t testMode,
                                  uint64_t generation) {
  auto test = [self = shared_from_this(), sample = std::move(sample), testMode, generation] {
    try {
      self->RunTest(sample, testMode, generation);
    } catch (const std::exception& e) {
      kslogging::WriteLogException(L"AdaptiveStreamData: sample test failed", e);
    } catch (...) {
      kslogging::Log(kslogging::Error, L"AdaptiveStreamData: sample test failed");
    }
  };
  if (m_Dispatcher) {
    m_Dispatcher->Post(ksstd::MakeDispatcherFunction(std::move(test)));
  } else {
    ksasyncwrapper::AsioIOServiceRef::GetDefault()->Post(ksstd::MakeDispatcherFunction(std::move(test)));
  }
}

void AdaptiveStreamData::RunTest(const std::shared_ptr<std::vector<unsigned char>>& sample, uint32_t testMode,
                                 uint64_t generation) {
  StreamDataZLib test(kCompress, testMode, std::nullopt);
  test.Push(sample->data(), sample->size(), SyncFlush);
  const uint64_t ratio = test.GetTotalOut() * 100 / std::max<uint64_t>(test.GetTotalIn(), 1);
  const bool passed = !test.IsFailed() && ratio < kPassPercent;

  // The totals are read under the buffer lock, before the sample lock is
  // taken: the two are never held together.
  const uint64_t totalIn = GetTotalIn();
  const uint64_t totalOut = GetTotalOut();
  const uint64_t now = m_Clock();

  std::lock_guard lock(m_SampleMutex);
  if (generation != m_Generation || m_SamplingState != Testing) {
    return;
  }
  if (passed) {
    m_TargetMode = testMode;
    m_WindowStartIn = totalIn;
    m_WindowStartOut = totalOut;
    m_SamplingState = Idle;
  } else {
    m_SamplingState = Waiting;
    m_NextTestTime = now + kRetestDelayMs;
  }
}

void AdaptiveStreamData::ResetCompression() {
  const uint32_t currentMode = GetCompressionType();
  const uint32_t targetMode = GetTargetMode();
  if (currentMode != targetMode) {
    const uint64_t totalIn = GetTotalIn();
    const uint64_t totalOut = GetTotalOut();
    const uint64_t in = totalIn - m_ChangeMarkIn + 1;
    const uint64_t out = totalOut - m_ChangeMarkOut;
    kslogging::Log(kslogging::Verbose,
                   L"AdaptiveStreamData: change compression from %1% to %2%, current: in=%3% out=%4% ratio=%5%",
                   currentMode, targetMode, in, out, out * 100 / in);
    m_ChangeMarkIn = totalIn;
    m_ChangeMarkOut = totalOut;
  }
  StreamDataZLib::SetCompressionType(targetMode);
  StreamDataZLib::ResetCompression();

  const uint64_t now = m_Clock();
  std::lock_guard lock(m_SampleMutex);
  ++m_Generation;
  m_SampledCount = 0;
  if (m_Enabled && targetMode == ZLibLevel0) {
    m_SamplingState = Waiting;
    m_NextTestTime = now + kRetestDelayMs;
    m_Sample = std::make_shared<std::vector<unsigned char>>(kSampleSize);
  } else {
    m_SamplingState = Idle;
    m_Sample.reset();
  }
}

bool AdaptiveStreamData::IsCompressionChangePending() const { return GetCompressionType() != GetTargetMode(); }

uint32_t AdaptiveStreamData::GetTargetMode() const {
  std::lock_guard lock(m_SampleMutex);
  return m_TargetMode;
}

AdaptiveStreamData::SamplingState AdaptiveStreamData::GetSamplingState() const {
  std::lock_guard lock(m_SampleMutex);
  return m_SamplingState;
}

}  // namespace ksdatacompression
