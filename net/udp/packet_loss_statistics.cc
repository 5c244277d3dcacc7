#include "net/udp/packet_loss_statistics.h"

#include <cstdlib>

namespace ksasiolib {

PacketLossStatistics::PacketLossStatistics(std::unique_ptr<IHistogram> inSequence,
                                           std::unique_ptr<IHistogram> gapLength,
                                           std::unique_ptr<IHistogram> interArrival)
    : m_InSequence(std::move(inSequence)),
      m_GapLength(std::move(gapLength)),
      m_InterArrival(std::move(interArrival)) {
  if (!m_InSequence || !m_GapLength || !m_InterArrival) {
    std::abort();  // programming error: the histograms are not optional
  }
}

std::unique_ptr<PacketLossStatistics> PacketLossStatistics::CreateDefault() {
  return std::make_unique<PacketLossStatistics>(std::make_unique<Histogram>(1), std::make_unique<Histogram>(1),
                                                std::make_unique<Histogram>(100));
}

void PacketLossStatistics::AddPacket(PacketId id, uint64_t time) {
  ++m_Packets;
  if (m_LastId.IsUnset()) {
    m_LastTime = time;
    m_LastId = id;
    m_Run = 1;
    return;
  }
  if (!(m_LastId < id)) {
    return;
  }
  if (id == m_LastId + 1) {
    ++m_Run;
    // A clock that stepped back gives no negative (wrapped) interval.
    m_InterArrival->Add(time > m_LastTime ? time - m_LastTime : 0);
    m_LastTime = time;
  } else {
    // The next in-sequence interval includes the gap: lastTime stays.
    m_GapLength->Add((id - m_LastId).Value() - 1);
    RecordRun();
    m_Run = 1;
  }
  m_LastId = id;
}

void PacketLossStatistics::RecordRun() {
  // A run of 0 (nothing received since a Reset or the last EndSequence) is
  // no run: counting it would report a short run that never happened.
  if (m_Run > 0) {
    m_InSequence->Add(m_Run);
  }
}

void PacketLossStatistics::EndSequence() {
  RecordRun();
  m_LastId = PacketId::Unset();
  m_Run = 0;
}

void PacketLossStatistics::Reset() {
  m_Run = 0;
  m_InSequence->Clear();
  m_GapLength->Clear();
  m_InterArrival->Clear();
  m_Packets = 0;
}

void PacketLossStatistics::Log(const LineSink& sink) const {
  if (!sink) {
    return;
  }
  sink(L"In-sequence histogram : " + m_InSequence->ToString(HistogramTextMode::kCumulativeWeightShare));
  sink(L"Inter-arrival-time histogram : " + m_InterArrival->ToString(HistogramTextMode::kCumulativeCountShare));
  sink(L"Gap-length histogram : " + m_GapLength->ToString(HistogramTextMode::kCount));
}

uint64_t PacketLossStatistics::InSequenceWeightedPercentile(double fraction) const {
  return m_InSequence->WeightedPercentile(fraction);
}

uint64_t PacketLossStatistics::GapLengthPercentile(double fraction) const {
  return m_GapLength->Percentile(fraction);
}

uint64_t PacketLossStatistics::InterArrivalPercentile(double fraction) const {
  return m_InterArrival->Percentile(fraction);
}

uint64_t PacketLossStatistics::GetLostCount() const { return m_GapLength->GetTotal(); }

uint64_t PacketLossStatistics::GetLostInLongGaps(uint32_t maxGap) const {
  const uint64_t total = m_GapLength->GetTotal();
  const uint64_t inShortGaps = m_GapLength->CountBelow(static_cast<uint64_t>(maxGap) + 1, true);
  // With buckets wider than 1 the centres can outweigh the values.
  return inShortGaps >= total ? 0 : total - inShortGaps;
}

uint64_t PacketLossStatistics::GetShortRunCount(uint32_t length) const {
  return m_InSequence->CountBelow(length, false);
}

double PacketLossStatistics::InSequenceStandardDeviation() const { return m_InSequence->StandardDeviation(); }

double PacketLossStatistics::GetLossRatio() const {
  const uint64_t lost = m_GapLength->GetTotal();
  const uint64_t all = m_InSequence->GetTotal() + lost;
  return all == 0 ? 0.0 : static_cast<double>(lost) / static_cast<double>(all);
}

}  // namespace ksasiolib
