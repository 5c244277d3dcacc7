#pragma once

// Byte totals and rates of one connection. The connection's strand adds to
// the totals while other threads read them and update the rates, so every
// field is atomic and UpdateRates is lock-free.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/time_utils.h"

namespace ksasiolib {

class IConnectionStatistics {
 public:
  virtual ~IConnectionStatistics() = default;

  // Recomputes both rates when at least a second passed since the last
  // update; of concurrent callers only one computes them.
  virtual void UpdateRates() = 0;
  virtual uint64_t GetBytesReceived() const = 0;
  virtual uint64_t GetBytesSent() const = 0;
  // Bytes per second at the last update.
  virtual uint64_t GetReceiveRate() const = 0;
  virtual uint64_t GetSendRate() const = 0;
  // Zeroes the connection's counters and returns the old totals
  // (received, sent).
  virtual std::pair<uint64_t, uint64_t> Reset() = 0;
};

class ConnectionStatistics final : public IConnectionStatistics {
 public:
  explicit ConnectionStatistics(std::unique_ptr<kstimeutils::ITickCount64> clock);

  void UpdateRates() override;
  uint64_t GetBytesReceived() const override { return m_BytesReceived.load(); }
  uint64_t GetBytesSent() const override { return m_BytesSent.load(); }
  uint64_t GetReceiveRate() const override { return m_ReceiveRate.load(); }
  uint64_t GetSendRate() const override { return m_SendRate.load(); }
  std::pair<uint64_t, uint64_t> Reset() override;

  void AddBytesReceived(uint64_t count) { m_BytesReceived.fetch_add(count); }
  void AddBytesSent(uint64_t count) { m_BytesSent.fetch_add(count); }

 private:
  std::unique_ptr<kstimeutils::ITickCount64> m_Clock;
  std::atomic<uint64_t> m_BytesReceived{0};
  std::atomic<uint64_t> m_BytesSent{0};
  std::atomic<uint64_t> m_ReceivedSnapshot{0};
  std::atomic<uint64_t> m_SentSnapshot{0};
  std::atomic<uint64_t> m_ReceiveRate{0};
  std::atomic<uint64_t> m_SendRate{0};
  std::atomic<uint64_t> m_LastUpdate{0};
};

}  // namespace ksasiolib
