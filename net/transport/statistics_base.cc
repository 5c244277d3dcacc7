#include "net/transport/statistics_base.h"

namespace ksasiolib {

struct CStatisticsBase::CounterEntry {
  std::atomic<uint64_t> value{0};
  std::atomic<uint64_t> samples[kSampleSlots] = {};
  std::atomic<uint64_t> pairFirst{0};
  std::atomic<uint64_t> pairSecond{kNoLink};
  std::wstring name;
  uint32_t reportId = 0;
};

struct CStatisticsBase::GaugeEntry {
  std::atomic<uint64_t> value{0};
  uint64_t countsUpInto = kNoLink;
  uint64_t countsDownInto = kNoLink;
  std::atomic<uint64_t> pairFirst{0};
  std::atomic<uint64_t> pairSecond{kNoLink};
  std::wstring name;
};

CStatisticsBase::CStatisticsBase(uint32_t counterCount, uint32_t gaugeCount, uint32_t histogramCount)
    : m_CounterCount(counterCount),
      m_GaugeCount(gaugeCount),
      m_HistogramCount(histogramCount),
      m_Counters(new CounterEntry[counterCount]),
      m_Gauges(new GaugeEntry[gaugeCount]) {}

CStatisticsBase::~CStatisticsBase() = default;

CStatisticsBase::CounterEntry* CStatisticsBase::Counter(uint64_t index) const {
  return index < m_CounterCount ? &m_Counters[index] : nullptr;
}

CStatisticsBase::GaugeEntry* CStatisticsBase::Gauge(uint64_t index) const {
  return index < m_GaugeCount ? &m_Gauges[index] : nullptr;
}

void CStatisticsBase::AddToCounter(uint64_t index, uint64_t amount) {
  if (amount == 0) {
    return;
  }
  if (CounterEntry* counter = Counter(index)) {
    counter->value.fetch_add(amount, std::memory_order_relaxed);
  }
}

uint64_t CStatisticsBase::GetCounter(uint64_t index) const {
  const CounterEntry* counter = Counter(index);
  return counter ? counter->value.load(std::memory_order_relaxed) : 0;
}

uint64_t CStatisticsBase::GetCounterSample(uint64_t index, uint64_t sample) const {
  const CounterEntry* counter = Counter(index);
  if (counter == nullptr || sample >= kSampleSlots) {
    return 0;
  }
  return counter->samples[sample].load(std::memory_order_relaxed);
}

void CStatisticsBase::SetCounterSample(uint64_t index, uint64_t sample, uint64_t value) {
  CounterEntry* counter = Counter(index);
  if (counter != nullptr && sample < kSampleSlots) {
    counter->samples[sample].store(value, std::memory_order_relaxed);
  }
}

void CStatisticsBase::AddToGauge(uint64_t index, uint64_t amount) {
  GaugeEntry* gauge = Gauge(index);
  if (amount == 0 || gauge == nullptr) {
    return;
  }
  gauge->value.fetch_add(amount, std::memory_order_relaxed);
  AddToCounter(gauge->countsUpInto, amount);
}

void CStatisticsBase::SubtractFromGauge(uint64_t index, uint64_t amount) {
  GaugeEntry* gauge = Gauge(index);
  if (amount == 0 || gauge == nullptr) {
    return;
  }
  gauge->value.fetch_sub(amount, std::memory_order_relaxed);
  // A fall is counted as a positive total.
  AddToCounter(gauge->countsDownInto, amount);
}

uint64_t CStatisticsBase::IncrementGauge(uint64_t index) {
  GaugeEntry* gauge = Gauge(index);
  if (gauge == nullptr) {
    return 0;
  }
  AddToCounter(gauge->countsUpInto, 1);
  return gauge->value.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint64_t CStatisticsBase::DecrementGauge(uint64_t index) {
  GaugeEntry* gauge = Gauge(index);
  if (gauge == nullptr) {
    return 0;
  }
  AddToCounter(gauge->countsDownInto, 1);
  return gauge->value.fetch_sub(1, std::memory_order_relaxed) - 1;
}

uint64_t CStatisticsBase::GetGauge(uint64_t index) const {
  const GaugeEntry* gauge = Gauge(index);
  return gauge ? gauge->value.load(std::memory_order_relaxed) : 0;
}

void CStatisticsBase::SetCounterPair(uint64_t index, uint64_t first, uint64_t second) {
  if (CounterEntry* counter = Counter(index)) {
    counter->pairFirst.store(first, std::memory_order_relaxed);
    counter->pairSecond.store(second, std::memory_order_relaxed);
  }
}

void CStatisticsBase::SetGaugePair(uint64_t index, uint64_t first, uint64_t second) {
  if (GaugeEntry* gauge = Gauge(index)) {
    gauge->pairFirst.store(first, std::memory_order_relaxed);
    gauge->pairSecond.store(second, std::memory_order_relaxed);
  }
}

std::pair<uint64_t, uint64_t> CStatisticsBase::GetCounterPair(uint64_t index) const {
  const CounterEntry* counter = Counter(index);
  if (counter == nullptr) {
    return {0, kNoLink};
  }
  return {counter->pairFirst.load(std::memory_order_relaxed), counter->pairSecond.load(std::memory_order_relaxed)};
}

std::pair<uint64_t, uint64_t> CStatisticsBase::GetGaugePair(uint64_t index) const {
  const GaugeEntry* gauge = Gauge(index);
  if (gauge == nullptr) {
    return {0, kNoLink};
  }
  return {gauge->pairFirst.load(std::memory_order_relaxed), gauge->pairSecond.load(std::memory_order_relaxed)};
}

std::wstring CStatisticsBase::GetCounterName(uint64_t index) const {
  const CounterEntry* counter = Counter(index);
  return counter ? counter->name : std::wstring();
}

std::wstring CStatisticsBase::GetGaugeName(uint64_t index) const {
  const GaugeEntry* gauge = Gauge(index);
  return gauge ? gauge->name : std::wstring();
}

uint32_t CStatisticsBase::GetCounterReportId(uint64_t index) const {
  const CounterEntry* counter = Counter(index);
  return counter ? counter->reportId : 0;
}

uint64_t CStatisticsBase::GetGaugeUpLink(uint64_t index) const {
  const GaugeEntry* gauge = Gauge(index);
  return gauge ? gauge->countsUpInto : kNoLink;
}

uint64_t CStatisticsBase::GetGaugeDownLink(uint64_t index) const {
  const GaugeEntry* gauge = Gauge(index);
  return gauge ? gauge->countsDownInto : kNoLink;
}

void CStatisticsBase::SetCounterName(uint64_t index, std::wstring name) {
  if (CounterEntry* counter = Counter(index)) {
    counter->name = std::move(name);
  }
}

void CStatisticsBase::SetCounterReportId(uint64_t index, uint32_t reportId) {
  if (CounterEntry* counter = Counter(index)) {
    counter->reportId = reportId;
  }
}

void CStatisticsBase::SetGaugeName(uint64_t index, std::wstring name) {
  if (GaugeEntry* gauge = Gauge(index)) {
    gauge->name = std::move(name);
  }
}

void CStatisticsBase::LinkGauge(uint64_t index, uint64_t countsUpInto, uint64_t countsDownInto) {
  if (GaugeEntry* gauge = Gauge(index)) {
    gauge->countsUpInto = countsUpInto;
    gauge->countsDownInto = countsDownInto;
  }
}

}  // namespace ksasiolib
