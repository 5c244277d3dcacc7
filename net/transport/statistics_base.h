#pragma once

// A fixed set of named counters (totals that only grow) and gauges (sizes
// that rise and fall), every update atomic so that any thread may count.
//
// A gauge can be linked to two counters: every rise of the gauge is also
// added to the first and every fall to the second, so a gauge such as the
// number of clients yields the totals of clients added and removed without
// extra calls. A link is in effect only when its index is below the number
// of counters; kNoLink never links.
//
// Set-up (names, links, report ids) happens once, right after construction
// and before the object is shared; it is not synchronised. After that every
// operation may run on any thread. A gauge update and its linked counter
// update are two separate atomic operations: a reader may see one without
// the other.
//
// Indexes outside the counts given at construction are a caller's mistake:
// updates through them change nothing and reads give 0, so that a wrong
// index never touches memory outside the tables.
//
// Arithmetic is modulo 2^64: a total that passes 2^64 - 1 starts again at
// 0, and a gauge lowered below 0 reads as a large value until it is raised
// again (raises and falls stay balanced with their linked counters).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace ksasiolib {

class CStatisticsBase : public std::enable_shared_from_this<CStatisticsBase> {
 public:
  static constexpr uint64_t kNoLink = ~uint64_t{0};
  static constexpr int kSampleSlots = 4;

  CStatisticsBase(uint32_t counterCount, uint32_t gaugeCount, uint32_t histogramCount);
  virtual ~CStatisticsBase();
  CStatisticsBase(const CStatisticsBase&) = delete;
  CStatisticsBase& operator=(const CStatisticsBase&) = delete;

  uint32_t GetCounterCount() const { return m_CounterCount; }
  uint32_t GetGaugeCount() const { return m_GaugeCount; }
  uint32_t GetHistogramCount() const { return m_HistogramCount; }

  // ---- counting ----
  void AddToCounter(uint64_t index, uint64_t amount);
  // The running total.
  uint64_t GetCounter(uint64_t index) const;
  // A stored sample of the counter; no operation of the store takes samples,
  // so this is 0 unless a subclass stored one (SetCounterSample). Sample
  // numbers outside 0-3 read 0.
  uint64_t GetCounterSample(uint64_t index, uint64_t sample) const;

  void AddToGauge(uint64_t index, uint64_t amount);
  void SubtractFromGauge(uint64_t index, uint64_t amount);
  // The new value (0 for an index outside the table).
  uint64_t IncrementGauge(uint64_t index);
  uint64_t DecrementGauge(uint64_t index);
  uint64_t GetGauge(uint64_t index) const;

  // Two values kept with each entry for the owner; not interpreted. A new
  // entry holds (0, kNoLink).
  void SetCounterPair(uint64_t index, uint64_t first, uint64_t second);
  void SetGaugePair(uint64_t index, uint64_t first, uint64_t second);
  std::pair<uint64_t, uint64_t> GetCounterPair(uint64_t index) const;
  std::pair<uint64_t, uint64_t> GetGaugePair(uint64_t index) const;

  // ---- description (empty / 0 / kNoLink outside the tables) ----
  std::wstring GetCounterName(uint64_t index) const;
  std::wstring GetGaugeName(uint64_t index) const;
  // 0 means that the counter is reported under no fixed number.
  uint32_t GetCounterReportId(uint64_t index) const;
  uint64_t GetGaugeUpLink(uint64_t index) const;
  uint64_t GetGaugeDownLink(uint64_t index) const;

 protected:
  // Set-up, before the object is shared.
  void SetCounterName(uint64_t index, std::wstring name);
  void SetCounterReportId(uint64_t index, uint32_t reportId);
  void SetGaugeName(uint64_t index, std::wstring name);
  void LinkGauge(uint64_t index, uint64_t countsUpInto, uint64_t countsDownInto);
  void SetCounterSample(uint64_t index, uint64_t sample, uint64_t value);

 private:
  struct CounterEntry;
  struct GaugeEntry;

  CounterEntry* Counter(uint64_t index) const;
  GaugeEntry* Gauge(uint64_t index) const;

  const uint32_t m_CounterCount;
  const uint32_t m_GaugeCount;
  const uint32_t m_HistogramCount;
  std::unique_ptr<CounterEntry[]> m_Counters;
  std::unique_ptr<GaugeEntry[]> m_Gauges;
};

}  // namespace ksasiolib
