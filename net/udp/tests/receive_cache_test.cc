#include "net/udp/receive_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "base/testing/capturing_log.h"
#include "net/transport/ccommand.h"
#include "net/transport/cmd_data_stream.h"
#include "net/transport/command_type.h"
#include "net/udp/testing/fake_udp_statistics.h"
#include "net/udp/tests/udp_test_support.h"

namespace ksasiolib::receive_cache_test {
namespace {

using ksasiolib::testing::Bytes;
using ksasiolib::testing::MakeCommand;
using ksasiolib::testing::PayloadOf;
using ksasiolib::testing::Received;
using ksasiolib::testing::Wire;

constexpr uint8_t kWhole = kUdpFlagFirstPart | kUdpFlagLastPart;

// A data-stream packet as the loss control hands it over: the command part
// of a received datagram, the sequence number and stream ID in its header.
std::shared_ptr<IUdpCmdBuffer> StreamPacket(uint32_t streamId, uint32_t seq, uint8_t flags = kWhole,
                                            uint16_t streamFlags = 0, std::size_t dataBytes = 4) {
  Bytes payload(12 + dataBytes, 0xab);
  ksstd::StoreLittleEndian<uint16_t>(payload.data(), 12);
  ksstd::StoreLittleEndian<uint16_t>(payload.data() + 2, streamFlags);
  ksstd::StoreLittleEndian<uint32_t>(payload.data() + 4, seq);
  ksstd::StoreLittleEndian<uint32_t>(payload.data() + 8, streamId);
  auto buffer = std::make_shared<UdpCmdBufferPlc>();
  buffer->Serialize(MakeCommand(CMD_DATA_STREAM, payload, static_cast<uint8_t>(flags | kUdpFlagLossControlled)));
  buffer->SetGlobalId(PacketId(seq));
  return buffer;
}

// A protected control command wrapped in code 112 with its protected number.
std::shared_ptr<IUdpCmdBuffer> ProtectedPacket(uint32_t number, uint16_t innerType = CMD_SESSIONID,
                                               const Bytes& innerPayload = {1, 2, 3}) {
  UdpCmdBufferPlcProtected sent;
  sent.Serialize(MakeCommand(innerType, innerPayload, kWhole | kUdpFlagLossControlled));
  sent.SetProtectedNumber(PacketId(number));
  return Received(Wire(sent));
}

uint32_t SeqOf(const IUdpCmdBuffer& packet) {
  const UdpConstBytes payload = packet.GetPayload();
  return CCmdDataStream(payload.first, payload.second, packet.GetCCmdType()).GetSequenceNumber();
}

class ReceiveCacheTest : public ::testing::Test {
 protected:
  // Offers the packet to its cache, then drains what the caches release,
  // the way the loss control does; returns everything handed out.
  std::vector<std::shared_ptr<IUdpCmdBuffer>> Offer(const std::shared_ptr<IUdpCmdBuffer>& packet,
                                                    bool inOrder = false) {
    std::vector<std::shared_ptr<IUdpCmdBuffer>> out;
    auto cache = m_Manager->GetCache(*packet);
    if (!cache) return out;
    if (auto now = cache->DeliverOrCache(packet, inOrder)) out.push_back(now);
    while (auto next = m_Manager->TakeNextDeliverable()) out.push_back(next);
    return out;
  }
  std::vector<uint32_t> OfferSeqs(const std::shared_ptr<IUdpCmdBuffer>& packet, bool inOrder = false) {
    std::vector<uint32_t> seqs;
    for (const auto& p : Offer(packet, inOrder)) seqs.push_back(SeqOf(*p));
    return seqs;
  }

  ksstd::testing::CapturingLog m_Log{kslogging::Info};
  ksasiolib::testing::FakeUdpStatistics m_Statistics;
  std::shared_ptr<CReceiveCacheManager> m_Manager = CReceiveCacheManager::Create(&m_Statistics);
};

TEST_F(ReceiveCacheTest, ShuffledArrivalsComeOutInOrderOnce) {
  for (uint32_t first : {1u, 0xFFFFFF00u}) {  // the second run wraps around 2^32
    SCOPED_TRACE(first);
    m_Manager = CReceiveCacheManager::Create(&m_Statistics);
    std::vector<uint32_t> seqs(500);
    std::iota(seqs.begin(), seqs.end(), first);
    std::mt19937 random(4711);
    std::shuffle(seqs.begin() + 1, seqs.end(), random);
    // Duplicates of some packets, each arriving again later.
    std::vector<uint32_t> arrivals;
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      arrivals.push_back(seqs[i]);
      if (i % 7 == 3) arrivals.push_back(seqs[i / 2]);
    }
    std::vector<uint32_t> delivered;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      for (uint32_t s : OfferSeqs(StreamPacket(9, arrivals[i]), i == 0)) delivered.push_back(s);
    }
    std::vector<uint32_t> expected(500);
    std::iota(expected.begin(), expected.end(), first);
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(m_Manager->GetHeldPackets(), 0u);
    EXPECT_EQ(m_Manager->GetHeldBytes(), 0);
  }
}

TEST_F(ReceiveCacheTest, EarlyPacketsWaitAndLateOnesAreDropped) {
  EXPECT_EQ(OfferSeqs(StreamPacket(1, 1)), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(OfferSeqs(StreamPacket(1, 3)).empty());
  auto cache = m_Manager->GetCache(*StreamPacket(1, 2));
  auto two = cache->DeliverOrCache(StreamPacket(1, 2), false);
  ASSERT_TRUE(two);
  EXPECT_EQ(SeqOf(*two), 2u);
  auto next = m_Manager->GetNextDeliverable();
  ASSERT_EQ(next, cache);
  EXPECT_EQ(SeqOf(*next->TakeNext()), 3u);

  for (uint32_t late : {1u, 3u, 2u}) {
    EXPECT_TRUE(OfferSeqs(StreamPacket(1, late)).empty()) << late;
  }
  EXPECT_TRUE(m_Log.Contains(L"PLC - DeliverOrCache: localID=3, lastDelivered=3", kslogging::Info));
  EXPECT_TRUE(m_Log.Contains(L"PLC - DeliverOrCache: StreamID 1 Flags 0", kslogging::Info));
}

TEST_F(ReceiveCacheTest, FirstPacketReportedInOrderIsHandedOutWhateverItsKey) {
  EXPECT_TRUE(OfferSeqs(StreamPacket(2, 700), false).empty());  // early: held
  EXPECT_EQ(OfferSeqs(StreamPacket(2, 500), true), (std::vector<uint32_t>{500}));
  EXPECT_EQ(OfferSeqs(StreamPacket(2, 501)), (std::vector<uint32_t>{501}));
  EXPECT_TRUE(OfferSeqs(StreamPacket(2, 499)).empty());
  EXPECT_EQ(m_Manager->GetCache(*StreamPacket(2, 0))->GetCachedCount(), 1u);  // 700 still waits
}

TEST_F(ReceiveCacheTest, ControlCommandsOvertakeStreamData) {
  ASSERT_EQ(Offer(ProtectedPacket(1), true).size(), 1u);
  EXPECT_EQ(OfferSeqs(StreamPacket(5, 1)), (std::vector<uint32_t>{1}));

  // Protected number 3 waits for 2; meanwhile the stream's next packet has
  // to wait behind it.
  EXPECT_TRUE(Offer(ProtectedPacket(3)).empty());
  EXPECT_EQ(m_Manager->GetTopPriority(), 1);
  EXPECT_TRUE(Offer(StreamPacket(5, 2)).empty());
  EXPECT_EQ(m_Manager->GetNextDeliverable(), nullptr);

  const auto out = Offer(ProtectedPacket(2));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->GetCCmdType(), CMD_SESSIONID);
  EXPECT_EQ(out[1]->GetCCmdType(), CMD_SESSIONID);
  EXPECT_EQ(out[2]->GetCCmdType(), CMD_DATA_STREAM);
  EXPECT_EQ(SeqOf(*out[2]), 2u);
  EXPECT_EQ(m_Manager->GetTopPriority(), 0);
}

TEST_F(ReceiveCacheTest, ProtectedWrapperIsStrippedOnDelivery) {
  const Bytes inner = {'h', 'e', 'l', 'l', 'o'};
  const auto out = Offer(ProtectedPacket(1, CMD_IDENTIFY, inner), true);
  ASSERT_EQ(out.size(), 1u);
  boost::system::error_code error;
  const CCommand command = out[0]->ParseCCommand(error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(command.GetType(), CMD_IDENTIFY);
  EXPECT_EQ(PayloadOf(command), inner);

  // A protected behaviour left with too little to unwrap only logs.
  CSpecificBehaviorProtected behavior;
  UdpCmdBufferPlc tiny;
  tiny.GetStream().Append("\x17\x24\x70\x00", 4);
  m_Log.Clear();
  behavior.ExecuteCCmdSideEffects(tiny);
  EXPECT_EQ(tiny.GetData().second, 4u);
  EXPECT_TRUE(m_Log.Contains(L"CSpecificBehaviorProtected::ExecuteCCmdSideEffects(): length is 4 bytes"));
}

TEST_F(ReceiveCacheTest, StreamResetDiscardsOlderPacketsAndBecomesNext) {
  EXPECT_EQ(OfferSeqs(StreamPacket(3, 1)), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(OfferSeqs(StreamPacket(3, 3)).empty());
  EXPECT_TRUE(OfferSeqs(StreamPacket(3, 4)).empty());
  auto cache = m_Manager->GetCache(*StreamPacket(3, 0));
  const int64_t before = m_Manager->GetHeldBytes();
  EXPECT_GT(before, 0);

  EXPECT_EQ(OfferSeqs(StreamPacket(3, 6, kWhole, CSpecificBehaviorDataStream::kStreamFlagReset)),
            (std::vector<uint32_t>{6}));
  EXPECT_EQ(cache->GetCachedCount(), 0u);
  EXPECT_EQ(m_Manager->GetHeldBytes(), 0);
  EXPECT_EQ(OfferSeqs(StreamPacket(3, 7)), (std::vector<uint32_t>{7}));
  EXPECT_TRUE(OfferSeqs(StreamPacket(3, 2)).empty());
  EXPECT_TRUE(m_Log.Contains(L"Stream 3 Reset, till Packet 6 dropped"));
}

TEST_F(ReceiveCacheTest, CacheKindsByCommandCode) {
  const struct {
    const char* name;
    std::shared_ptr<IUdpCmdBuffer> packet;
    int32_t index;
    bool tolerant;
  } cases[] = {
      {"protected", ProtectedPacket(1), -1, false},
      {"stream", StreamPacket(77, 1), 77, false},
      {"unsequenced stream", StreamPacket(78, 1, kWhole | kUdpFlagUnsequenced), 78, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = m_Manager->GetCache(*c.packet);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->GetIndex(), c.index);
    EXPECT_EQ(dynamic_cast<CTolerantReceiveCache*>(cache.get()) != nullptr, c.tolerant);
    EXPECT_EQ(m_Manager->GetCache(*c.packet), cache);
  }

  auto ping = std::make_shared<UdpCmdBufferPlc>();
  ping->Serialize(MakeCommand(CMD_PING, {1, 2}));
  EXPECT_EQ(m_Manager->GetCache(*ping), nullptr);
  EXPECT_TRUE(m_Log.Contains(L"CReceiveCacheFactory::CreateSpecificBehavior(): Invalid CCmdType 16", 400));

  // A stream packet too short for its header is the loss control's to catch.
  auto broken = std::make_shared<UdpCmdBufferPlc>();
  broken->Serialize(MakeCommand(CMD_DATA_STREAM, {1, 2, 3}));
  EXPECT_THROW(m_Manager->GetCache(*broken), CmdDataStreamException);
}

TEST_F(ReceiveCacheTest, TolerantCacheReassemblesMultiPartCommands) {
  const uint8_t unseq = kUdpFlagUnsequenced;
  auto part = [&](uint32_t seq, uint8_t parts) { return StreamPacket(4, seq, parts | unseq); };

  // Single-part commands go out at once, in any order.
  EXPECT_EQ(OfferSeqs(part(5, kWhole)), (std::vector<uint32_t>{5}));
  EXPECT_EQ(OfferSeqs(part(3, kWhole)), (std::vector<uint32_t>{3}));

  // 10..13 arrive shuffled; released in key order once all are there.
  EXPECT_TRUE(OfferSeqs(part(13, kUdpFlagLastPart)).empty());
  EXPECT_TRUE(OfferSeqs(part(10, kUdpFlagFirstPart)).empty());
  EXPECT_TRUE(OfferSeqs(part(12, 0)).empty());
  EXPECT_EQ(OfferSeqs(part(11, 0)), (std::vector<uint32_t>{10, 11, 12, 13}));
  auto cache = m_Manager->GetCache(*part(0, 0));
  EXPECT_EQ(cache->GetCachedCount(), 0u);

  // A command with a lost part waits; a newer command completing expires it.
  EXPECT_TRUE(OfferSeqs(part(20, kUdpFlagFirstPart)).empty());
  EXPECT_TRUE(OfferSeqs(part(22, kUdpFlagLastPart)).empty());
  EXPECT_EQ(cache->GetCachedCount(), 2u);
  EXPECT_TRUE(OfferSeqs(part(30, kUdpFlagFirstPart)).empty());
  EXPECT_EQ(OfferSeqs(part(31, kUdpFlagLastPart)), (std::vector<uint32_t>{30, 31}));
  EXPECT_EQ(cache->GetCachedCount(), 0u);
  EXPECT_EQ(m_Manager->GetHeldPackets(), 0u);
  EXPECT_TRUE(OfferSeqs(part(21, 0)).empty());  // the missing part is too late now
}

TEST_F(ReceiveCacheTest, TolerantCommandsWaitBehindControlAndKeepTheirOrder) {
  const uint8_t unseq = kUdpFlagUnsequenced;
  EXPECT_TRUE(Offer(ProtectedPacket(2)).empty());  // holds priority 1
  EXPECT_TRUE(OfferSeqs(StreamPacket(6, 1, kUdpFlagFirstPart | unseq)).empty());
  EXPECT_TRUE(OfferSeqs(StreamPacket(6, 2, kUdpFlagLastPart | unseq)).empty());
  EXPECT_TRUE(OfferSeqs(StreamPacket(6, 3, kWhole | unseq)).empty());
  EXPECT_TRUE(OfferSeqs(StreamPacket(6, 5, kUdpFlagFirstPart | unseq)).empty());
  EXPECT_TRUE(OfferSeqs(StreamPacket(6, 6, kUdpFlagLastPart | unseq)).empty());

  const auto out = Offer(ProtectedPacket(1), true);
  ASSERT_EQ(out.size(), 7u);
  std::vector<uint32_t> seqs;
  for (std::size_t i = 2; i < out.size(); ++i) seqs.push_back(SeqOf(*out[i]));
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2, 3, 5, 6}));
}

TEST_F(ReceiveCacheTest, TolerantCommandAcrossTheWrapOfKeys) {
  const uint8_t unseq = kUdpFlagUnsequenced;
  EXPECT_TRUE(OfferSeqs(StreamPacket(8, 1, kUdpFlagLastPart | unseq)).empty());
  EXPECT_TRUE(OfferSeqs(StreamPacket(8, 0xFFFFFFFF, kUdpFlagFirstPart | unseq)).empty());
  EXPECT_EQ(OfferSeqs(StreamPacket(8, 0, unseq)), (std::vector<uint32_t>{0xFFFFFFFF, 0, 1}));
}

TEST_F(ReceiveCacheTest, IncompleteTolerantPartsAreTrimmed) {
  // Middle parts whose command never completes: the cache trims itself.
  for (uint32_t seq = 100; seq < 100 + 5000; ++seq) {
    EXPECT_TRUE(OfferSeqs(StreamPacket(4, seq, kUdpFlagUnsequenced)).empty());
  }
  auto cache = m_Manager->GetCache(*StreamPacket(4, 0, kUdpFlagUnsequenced));
  EXPECT_LE(cache->GetCachedCount(), CTolerantReceiveCache::kTolerantTrimThreshold + 1);
  EXPECT_GT(m_Statistics.Count(IUdpStatistics::kCdp), 0u);

  // A key far from everything held expires what is held.
  EXPECT_TRUE(OfferSeqs(StreamPacket(4, 0x40000000, kUdpFlagUnsequenced)).empty());
  EXPECT_EQ(cache->GetCachedCount(), 1u);
  EXPECT_EQ(m_Manager->GetHeldPackets(), 1u);
}

TEST_F(ReceiveCacheTest, ExpiredReadyCommandDoesNotBlockLaterOnes) {
  const uint8_t unseq = kUdpFlagUnsequenced;
  EXPECT_TRUE(Offer(ProtectedPacket(2)).empty());  // holds priority 1
  EXPECT_TRUE(OfferSeqs(StreamPacket(6, 1, kUdpFlagFirstPart | unseq)).empty());
  EXPECT_TRUE(OfferSeqs(StreamPacket(6, 2, kUdpFlagLastPart | unseq)).empty());
  auto cache = std::dynamic_pointer_cast<CTolerantReceiveCache>(m_Manager->GetCache(*StreamPacket(6, 0, unseq)));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->GetReadyCommandCount(), 1u);

  // A far key expires the waiting command with everything else held.
  EXPECT_TRUE(OfferSeqs(StreamPacket(6, 0x50000000, kUdpFlagFirstPart | unseq)).empty());
  EXPECT_EQ(cache->GetReadyCommandCount(), 0u);
  const auto out = Offer(ProtectedPacket(1), true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(OfferSeqs(StreamPacket(6, 0x50000001, kWhole | unseq)), (std::vector<uint32_t>{0x50000001}));
}

TEST_F(ReceiveCacheTest, FloodOfEarlyPacketsStaysWithinBounds) {
  EXPECT_EQ(OfferSeqs(StreamPacket(1, 1)), (std::vector<uint32_t>{1}));
  // Beyond the key window: dropped and counted, not held.
  EXPECT_TRUE(OfferSeqs(StreamPacket(1, 2 + CUDPReceiveCache::kMaxKeyWindow)).empty());
  EXPECT_EQ(m_Statistics.Count(IUdpStatistics::kCdp), 1u);
  EXPECT_EQ(m_Manager->GetHeldPackets(), 0u);

  // Early packets on many streams share one budget of held packets.
  for (uint32_t stream = 1; stream <= 40; ++stream) {
    if (stream > 1) OfferSeqs(StreamPacket(stream, 1));
    for (uint32_t seq = 3; seq < 3 + 1000; ++seq) OfferSeqs(StreamPacket(stream, seq));
  }
  EXPECT_EQ(m_Manager->GetHeldPackets(), CReceiveCacheManager::kMaxHeldPackets);
  EXPECT_EQ(m_Statistics.Count(IUdpStatistics::kCdp), 1u + 40 * 1000 - CReceiveCacheManager::kMaxHeldPackets);

  // The packet each stream waits for still gets through and releases what
  // it held.
  const auto out = OfferSeqs(StreamPacket(1, 2));
  EXPECT_EQ(out.size(), 1001u);
  EXPECT_EQ(m_Manager->GetHeldPackets(), CReceiveCacheManager::kMaxHeldPackets - 1000);
}

TEST_F(ReceiveCacheTest, HeldBytesAreBounded) {
  EXPECT_EQ(OfferSeqs(StreamPacket(1, 1)), (std::vector<uint32_t>{1}));
  const std::size_t big = 30000;
  for (uint32_t seq = 3; seq < 3 + 2500; ++seq) OfferSeqs(StreamPacket(1, seq, kWhole, 0, big));
  EXPECT_LE(m_Manager->GetHeldBytes(), CReceiveCacheManager::kMaxHeldBytes);
  EXPECT_GT(m_Manager->GetHeldBytes(), CReceiveCacheManager::kMaxHeldBytes - 2 * static_cast<int64_t>(big));
  EXPECT_TRUE(m_Log.Contains(L"CUDPReceiveCache::Add(): (1|", kslogging::Warning));
}

TEST_F(ReceiveCacheTest, NumberOfCachesIsBounded) {
  for (uint32_t stream = 0; stream < CReceiveCacheManager::kMaxCaches; ++stream) {
    ASSERT_TRUE(m_Manager->GetCache(*StreamPacket(stream, 1))) << stream;
  }
  EXPECT_EQ(m_Manager->GetCache(*StreamPacket(100000, 1)), nullptr);
  EXPECT_TRUE(m_Manager->GetCache(*StreamPacket(3, 1)));  // existing ones stay usable
}

}  // namespace
}  // namespace ksasiolib::receive_cache_test
