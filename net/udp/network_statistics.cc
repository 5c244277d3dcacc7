#include "net/udp/network_statistics.h"

#include "base/time_utils.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ksasiolib {
namespace {

uint32_t ClampToUnsigned32(int64_t value) {
  return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

bool MedianEstimator::AddSample(uint64_t value) {
  if (value == 0 && static_cast<int64_t>(Median()) == 0) {
    return false;
  }
  ++m_Count;
  Update(static_cast<double>(value));
  m_Sum += static_cast<double>(value);
  return true;
}

void MedianEstimator::Update(double value) {
  // m_Count already includes value.
  if (m_Count <= 5) {
    m_Heights[m_Count - 1] = value;
    if (m_Count == 5) {
      std::sort(m_Heights.begin(), m_Heights.end());
    }
    return;
  }

  size_t cell;
  if (value < m_Heights[0]) {
    m_Heights[0] = value;
    cell = 0;
  } else if (value >= m_Heights[4]) {
    m_Heights[4] = std::max(m_Heights[4], value);
    cell = 3;
  } else {
    cell = 0;
    while (cell < 3 && value >= m_Heights[cell + 1]) {
      ++cell;
    }
  }
  for (size_t i = cell + 1; i < 5; ++i) {
    ++m_Positions[i];
  }
  static constexpr std::array<double, 5> kIncrements{0.0, 0.25, 0.5, 0.75, 1.0};
  for (size_t i = 0; i < 5; ++i) {
    m_Desired[i] += kIncrements[i];
  }

  // Positions stay strictly increasing, so no difference below is 0.
  for (size_t i = 1; i < 4; ++i) {
    const double offset = m_Desired[i] - static_cast<double>(m_Positions[i]);
    const int64_t up = m_Positions[i + 1] - m_Positions[i];
    const int64_t down = m_Positions[i - 1] - m_Positions[i];
    if ((offset >= 1.0 && up > 1) || (offset <= -1.0 && down < -1)) {
      const int64_t d = offset > 0 ? 1 : -1;
      const double q = m_Heights[i];
      const double n = static_cast<double>(m_Positions[i]);
      const double nUp = static_cast<double>(m_Positions[i + 1]);
      const double nDown = static_cast<double>(m_Positions[i - 1]);
      const double dd = static_cast<double>(d);
      const double parabolic =
          q + dd / (nUp - nDown) *
                  ((n - nDown + dd) * (m_Heights[i + 1] - q) / (nUp - n) +
                   (nUp - n - dd) * (q - m_Heights[i - 1]) / (n - nDown));
      if (m_Heights[i - 1] < parabolic && parabolic < m_Heights[i + 1]) {
        m_Heights[i] = parabolic;
      } else {
        const size_t j = d > 0 ? i + 1 : i - 1;
        m_Heights[i] = q + dd * (m_Heights[j] - q) / static_cast<double>(m_Positions[j] - m_Positions[i]);
      }
      m_Positions[i] += d;
    }
  }
}

double MedianEstimator::Median() const {
  if (m_Count >= 5) {
    return m_Heights[2];
  }
  if (m_Count == 0) {
    return 0.0;
  }
  std::array<double, 5> seen = m_Heights;
  std::sort(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(m_Count));
  return seen[(m_Count - 1) / 2];
}

double MedianEstimator::Mean() const { return m_Count == 0 ? 0.0 : m_Sum / static_cast<double>(m_Count); }

NetworkStatistics::NetworkStatistics(Clock clock)
    : m_Clock(clock ? std::move(clock) : Clock(&kstimeutils::GetTimeOfDayMicroseconds)) {
  m_Smallest.reserve(kSmallestSamples);
}

uint32_t NetworkStatistics::GetRtt() const { return ClampToUnsigned32(m_AckInfo.rtt); }

uint32_t NetworkStatistics::GetRttDeviation() const { return ClampToUnsigned32(m_AckInfo.rttDeviation); }

uint64_t NetworkStatistics::GetPairBandwidth() const {
  const double gap = m_PairGaps.Mean();
  if (gap < 0.01) {
    return 0;
  }
  return static_cast<uint64_t>(1000000.0 / gap) * kPairPacketBytes;
}

void NetworkStatistics::OnArrival(uint64_t time) {
  if (m_LastArrival != 0 && time >= m_LastArrival) {
    const uint64_t gap = time - m_LastArrival;
    if (m_ArrivalGaps.AddSample(gap)) {
      m_GapRing[m_GapRingNext] = gap;
      m_GapRingNext = (m_GapRingNext + 1) % kRingSize;
      m_GapRingCount = std::min(m_GapRingCount + 1, kRingSize);
    }
  }
  m_LastArrival = time;
}

void NetworkStatistics::OnPairFirst(uint64_t time) {
  m_AckInfo.pairStart = time;
  m_PairPending = true;
}

void NetworkStatistics::OnPairSecond(uint64_t time) {
  if (!m_PairPending || time < m_AckInfo.pairStart) {
    return;
  }
  m_PairPending = false;
  m_PairGaps.AddSample(time - m_AckInfo.pairStart);
}

int32_t NetworkStatistics::UpdateArrivalRate() {
  double mean = 0.0;
  if (m_GapRingCount > 0) {
    double sum = 0.0;
    for (size_t i = 0; i < m_GapRingCount; ++i) {
      sum += static_cast<double>(m_GapRing[i]);
    }
    mean = sum / static_cast<double>(m_GapRingCount);
  }
  m_AckInfo.arrivalRate = mean < 0.01 ? 0 : static_cast<int32_t>(1000000.0 / mean);
  return m_AckInfo.arrivalRate;
}

void NetworkStatistics::RecordAckSent(PacketId ackNumber) {
  m_SentAcks[m_SentAcksNext] = SentAck{ackNumber, m_Clock()};
  m_SentAcksNext = (m_SentAcksNext + 1) % kRingSize;
  m_SentAcksCount = std::min(m_SentAcksCount + 1, kRingSize);
}

void NetworkStatistics::OnAck2(PacketId ackNumber) {
  const int64_t now = m_Clock();
  const size_t oldest = (m_SentAcksNext + kRingSize - m_SentAcksCount) % kRingSize;
  for (size_t i = 0; i < m_SentAcksCount; ++i) {
    const SentAck& entry = m_SentAcks[(oldest + i) % kRingSize];
    if (entry.number == ackNumber) {
      // A time of day that was set back gives no sample.
      if (now > entry.time) {
        UpdateRtt(now - entry.time);
      }
      return;
    }
  }
}

void NetworkStatistics::StorePeerValues(const PeerStatistics& peer) {
  m_AckInfo.peerArrivalRate = peer.arrivalRate;
  m_AckInfo.peerPairBandwidth = peer.pairBandwidth;
}

void NetworkStatistics::UpdateRtt(int64_t sample) {
  if (sample <= 0) {
    return;
  }
  const int64_t mean = m_AckInfo.rtt;
  const int64_t margin = std::clamp<int64_t>(mean / 16, 4000, 64000);
  const bool outlier = sample > mean + margin;
  // The first sample sets the scale, so it is never rejected.
  m_AckInfo.outlier = outlier && mean != 0;
  if (m_AckInfo.outlier) {
    return;
  }

  const double value = static_cast<double>(sample);
  ++m_RttCount;
  m_RttSum += value;
  const double n = static_cast<double>(m_RttCount);
  if (m_RttCount > 1) {
    const double difference = value - m_RttSum / n;
    m_RttVariance = m_RttVariance * (n - 1.0) / n + difference * difference / (n - 1.0);
  }

  if (m_Smallest.size() < kSmallestSamples) {
    m_Smallest.push_back(value);
    std::push_heap(m_Smallest.begin(), m_Smallest.end());
  } else if (value < m_Smallest.front()) {
    std::pop_heap(m_Smallest.begin(), m_Smallest.end());
    m_Smallest.back() = value;
    std::push_heap(m_Smallest.begin(), m_Smallest.end());
  }
  double kept = 0.0;
  for (double s : m_Smallest) {
    kept += s;
  }
  m_AckInfo.rtt = static_cast<int64_t>(kept / static_cast<double>(m_Smallest.size()));
  m_AckInfo.rttDeviation = static_cast<int64_t>(std::sqrt(m_RttVariance));
}

}  // namespace ksasiolib
