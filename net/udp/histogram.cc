#include "net/udp/histogram.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace ksasiolib {
namespace {

// round(base * fraction) as a target for a running sum; a negative or NaN
// fraction targets 0, one beyond the range a sum no bucket reaches.
uint64_t PercentileTarget(uint64_t base, double fraction) {
  const double target = std::round(static_cast<double>(base) * fraction);
  if (!(target > 0.0)) {
    return 0;
  }
  if (target >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(target);
}

std::wstring HistogramShare(uint64_t part, uint64_t whole) {
  // A histogram of zero-valued samples has a total of 0: its shares are 0.
  const double percent = whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  wchar_t text[64];
  std::swprintf(text, sizeof(text) / sizeof(text[0]), L"%.1f%%", percent);
  return text;
}

}  // namespace

Histogram::Histogram(uint32_t bucketWidth) : m_BucketWidth(bucketWidth == 0 ? 1 : bucketWidth) {}

uint64_t Histogram::Centre(uint32_t bucket) const {
  return static_cast<uint64_t>(bucket) * m_BucketWidth + m_BucketWidth / 2;
}

void Histogram::Add(uint64_t value) {
  // Bucket numbers are 32-bit: a value beyond the last bucket counts there.
  const uint64_t bucket = value / m_BucketWidth;
  const uint32_t key = bucket > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                     : static_cast<uint32_t>(bucket);
  uint32_t& samples = m_Buckets[key];
  if (samples < std::numeric_limits<uint32_t>::max()) {
    ++samples;
  }
  ++m_Count;
  m_Total += value;
}

void Histogram::Clear() {
  m_Buckets.clear();
  m_Count = 0;
  m_Total = 0;
}

double Histogram::Mean() const {
  return m_Count == 0 ? 0.0 : static_cast<double>(m_Total) / static_cast<double>(m_Count);
}

uint64_t Histogram::Percentile(double fraction) const {
  const uint64_t target = PercentileTarget(m_Count, fraction);
  uint64_t sum = 0;
  for (const auto& [bucket, samples] : m_Buckets) {
    sum += samples;
    if (sum >= target) {
      return Centre(bucket);
    }
  }
  return 0;
}

uint64_t Histogram::WeightedPercentile(double fraction) const {
  const uint64_t target = PercentileTarget(m_Total, fraction);
  uint64_t sum = 0;
  for (const auto& [bucket, samples] : m_Buckets) {
    sum += samples * Centre(bucket);
    if (sum >= target) {
      return Centre(bucket);
    }
  }
  return 0;
}

uint64_t Histogram::CountBelow(uint64_t limit, bool weighted) const {
  uint64_t sum = 0;
  for (const auto& [bucket, samples] : m_Buckets) {
    const uint64_t centre = Centre(bucket);
    if (centre >= limit) {
      break;  // centres grow with the bucket number
    }
    sum += weighted ? samples * centre : samples;
  }
  return sum;
}

double Histogram::StandardDeviation() const {
  if (m_Count < 2) {
    return 0.0;
  }
  const double mean = Mean();
  double squares = 0.0;
  for (const auto& [bucket, samples] : m_Buckets) {
    const double difference = mean - static_cast<double>(Centre(bucket));
    squares += static_cast<double>(samples) * difference * difference;
  }
  return std::sqrt(squares / static_cast<double>(m_Count - 1));
}

std::wstring Histogram::ToString(HistogramTextMode mode) const {
  std::wstring text;
  uint64_t running = 0;
  for (const auto& [bucket, samples] : m_Buckets) {
    if (!text.empty()) {
      text += L' ';
    }
    text += L'[';
    text += std::to_wstring(Centre(bucket));
    text += L"]: ";
    switch (mode) {
      case HistogramTextMode::kCount:
        text += std::to_wstring(samples);
        break;
      case HistogramTextMode::kCumulativeCountShare:
        running += samples;
        text += HistogramShare(running, m_Count);
        break;
      case HistogramTextMode::kCumulativeWeightShare:
        running += static_cast<uint64_t>(samples) * bucket;
        text += HistogramShare(running, m_Total);
        break;
    }
  }
  return text;
}

}  // namespace ksasiolib
