#pragma once

// The loss pattern of the packets one connection receives: how long the runs
// of consecutive packet IDs are, how long the gaps between them are, and how
// far apart in-sequence packets arrive. The forward-error-correction
// receiver feeds it every received packet ID and its parameter estimation
// reads the percentiles and ratios.
//
// Packet IDs are compared in serial order, so a run continues across the
// 32-bit wrap. A packet at or before the last one counted (a duplicate or a
// late resend) only counts as a packet. The current run enters the run
// histogram at the next gap or at EndSequence.
//
// Not synchronised: the owner calls it from the connection's strand.

#include "net/udp/histogram.h"
#include "net/udp/packet_id.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ksasiolib {

class IPacketLossStatistics {
 public:
  using LineSink = std::function<void(const std::wstring&)>;

  virtual ~IPacketLossStatistics() = default;

  // time: any unit, as long as the caller keeps it (the FEC receiver uses
  // microseconds); a time before the last in-sequence arrival counts as 0.
  virtual void AddPacket(PacketId id, uint64_t time) = 0;
  // Closes the current run; the next packet starts a new one.
  virtual void EndSequence() = 0;
  virtual void Reset() = 0;
  // Three lines: run lengths, inter-arrival times, gap lengths.
  virtual void Log(const LineSink& sink) const = 0;
  virtual uint64_t InSequenceWeightedPercentile(double fraction) const = 0;
  virtual uint64_t GapLengthPercentile(double fraction) const = 0;
  virtual uint64_t InterArrivalPercentile(double fraction) const = 0;
  virtual uint32_t GetPacketCount() const = 0;
  // Packets missing in all gaps so far.
  virtual uint64_t GetLostCount() const = 0;
  // Missing packets that lie in gaps longer than maxGap.
  virtual uint64_t GetLostInLongGaps(uint32_t maxGap) const = 0;
  // Finished runs shorter than length.
  virtual uint64_t GetShortRunCount(uint32_t length) const = 0;
  virtual double InSequenceStandardDeviation() const = 0;
  // Missing / (received in finished runs + missing); 0 before anything is
  // known.
  virtual double GetLossRatio() const = 0;
};

class PacketLossStatistics final : public IPacketLossStatistics {
 public:
  // All three histograms are required.
  PacketLossStatistics(std::unique_ptr<IHistogram> inSequence, std::unique_ptr<IHistogram> gapLength,
                       std::unique_ptr<IHistogram> interArrival);

  // The widths the FEC receiver uses: 1 for runs and gaps, 100 for
  // inter-arrival times in microseconds.
  static std::unique_ptr<PacketLossStatistics> CreateDefault();

  void AddPacket(PacketId id, uint64_t time) override;
  void EndSequence() override;
  void Reset() override;
  void Log(const LineSink& sink) const override;
  uint64_t InSequenceWeightedPercentile(double fraction) const override;
  uint64_t GapLengthPercentile(double fraction) const override;
  uint64_t InterArrivalPercentile(double fraction) const override;
  uint32_t GetPacketCount() const override { return m_Packets; }
  uint64_t GetLostCount() const override;
  uint64_t GetLostInLongGaps(uint32_t maxGap) const override;
  uint64_t GetShortRunCount(uint32_t length) const override;
  double InSequenceStandardDeviation() const override;
  double GetLossRatio() const override;

 private:
  void RecordRun();

  const std::unique_ptr<IHistogram> m_InSequence;
  const std::unique_ptr<IHistogram> m_GapLength;
  const std::unique_ptr<IHistogram> m_InterArrival;
  PacketId m_LastId = PacketId::Unset();
  uint64_t m_LastTime = 0;
  uint32_t m_Run = 0;
  uint32_t m_Packets = 0;
};

}  // namespace ksasiolib
