#pragma once

// Path measurements of one UDP connection with transmission control version
// 1 or 2: the round-trip time from full acknowledgements and their ACK2
// answers, the arrival rate of received packets and a packet-pair bandwidth
// estimate. The version-2 loss control feeds it and sends its figures to the
// peer in full acknowledgements; the version-2 flow control and the FEC
// receive side read them.
//
// Times are microseconds since 1970. The send times of full
// acknowledgements come from the injected clock; arrival times are given by
// the caller. Every figure is defined before the first sample (0), and a
// clock that steps back yields no sample rather than a wrapped one.
//
// Not synchronised: all calls come from the owning connection's strand.

#include "net/udp/packet_id.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace ksasiolib {

// Streaming median (P-square estimator of Jain and Chlamtac for the 0.5
// quantile, five markers) with the count and sum of the accepted samples.
class MedianEstimator {
 public:
  // Refuses (returns false) a 0 while the median is 0, so that a burst of
  // simultaneous arrivals does not pull the median to nothing.
  bool AddSample(uint64_t value);

  // The middle marker; before five samples the middle of those seen, 0 for
  // none.
  double Median() const;
  uint64_t GetCount() const { return m_Count; }
  double GetSum() const { return m_Sum; }
  // Sum / count; 0 without samples.
  double Mean() const;

 private:
  void Update(double value);

  std::array<double, 5> m_Heights{};
  std::array<int64_t, 5> m_Positions{1, 2, 3, 4, 5};
  std::array<double, 5> m_Desired{1.0, 2.0, 3.0, 4.0, 5.0};
  uint64_t m_Count = 0;
  double m_Sum = 0.0;
};

// What a side knows about the path; the flow control reads it by address
// and the loss control sends rtt, deviation and arrival rate to the peer.
struct AckInfo {
  int64_t rtt = 0;           // mean of the smallest samples, microseconds; 0 before the first
  int64_t rttDeviation = 0;  // square root of the sample variance, microseconds
  int32_t arrivalRate = 0;   // packets per second
  // From the peer's last full acknowledgement: how fast our packets arrive
  // there and its packet-pair bandwidth estimate (bytes per second).
  int64_t peerArrivalRate = 0;
  int64_t peerPairBandwidth = 0;
  bool outlier = false;     // the last round-trip sample was rejected
  uint64_t pairStart = 0;   // arrival time of the last first-of-pair packet
};

// The statistics block of a received full acknowledgement (values A to D).
struct PeerStatistics {
  int64_t rtt = 0;
  int64_t rttDeviation = 0;
  int64_t arrivalRate = 0;
  int64_t pairBandwidth = 0;
};

class INetworkStatistics {
 public:
  virtual ~INetworkStatistics() = default;

  virtual uint32_t GetRtt() const = 0;
  virtual uint32_t GetRttDeviation() const = 0;
  virtual const AckInfo* GetAckInfo() const = 0;
  // Bytes per second from the mean gap within packet pairs; 0 without one.
  virtual uint64_t GetPairBandwidth() const = 0;
};

class NetworkStatistics final : public INetworkStatistics {
 public:
  // Microseconds since 1970.
  using Clock = std::function<int64_t()>;

  static constexpr size_t kRingSize = 64;
  static constexpr size_t kSmallestSamples = 64;
  // Payload bytes a pair's second packet is taken to carry.
  static constexpr uint64_t kPairPacketBytes = 1376;

  // An empty clock takes the system's time of day.
  explicit NetworkStatistics(Clock clock = nullptr);

  uint32_t GetRtt() const override;
  uint32_t GetRttDeviation() const override;
  const AckInfo* GetAckInfo() const override { return &m_AckInfo; }
  uint64_t GetPairBandwidth() const override;

  void OnArrival(uint64_t time);
  void OnPairFirst(uint64_t time);
  // Pairs with the last first-of-pair packet, once; a second without a
  // first (its first was lost) is no measurement.
  void OnPairSecond(uint64_t time);
  int32_t UpdateArrivalRate();
  // A full acknowledgement with this number went out now.
  void RecordAckSent(PacketId ackNumber);
  // The peer answered that acknowledgement: one round-trip sample.
  void OnAck2(PacketId ackNumber);
  void StorePeerValues(const PeerStatistics& peer);

  const MedianEstimator& GetArrivalGapMedian() const { return m_ArrivalGaps; }

 private:
  struct SentAck {
    PacketId number;
    int64_t time = 0;
  };

  void UpdateRtt(int64_t sample);

  Clock m_Clock;
  uint64_t m_LastArrival = 0;
  MedianEstimator m_ArrivalGaps;
  MedianEstimator m_PairGaps;
  bool m_PairPending = false;

  std::array<SentAck, kRingSize> m_SentAcks{};
  size_t m_SentAcksNext = 0;
  size_t m_SentAcksCount = 0;

  AckInfo m_AckInfo;

  uint64_t m_RttCount = 0;
  double m_RttSum = 0.0;
  double m_RttVariance = 0.0;
  std::vector<double> m_Smallest;  // max-heap

  std::array<uint64_t, kRingSize> m_GapRing{};
  size_t m_GapRingNext = 0;
  size_t m_GapRingCount = 0;
};

}  // namespace ksasiolib
