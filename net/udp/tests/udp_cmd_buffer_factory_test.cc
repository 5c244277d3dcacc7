#include "net/udp/udp_cmd_buffer_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "net/transport/command_type.h"
#include "net/udp/testing/fake_udp_statistics.h"
#include "net/udp/tests/udp_test_support.h"

namespace ksasiolib {
namespace {

using testing::Bytes;
using testing::BytesOf;
using testing::MakeCommand;
using testing::PayloadOf;
using testing::Received;
using testing::Wire;

constexpr uint32_t kNewBuffer = IUdpStatistics::kEventNewBuffer;

class UdpCmdBufferFactoryTest : public ::testing::Test {
 protected:
  // The identity of the pooled buffer behind a handle.
  static const void* Identity(IUdpCmdBuffer& handle) { return &handle.GetStream(); }

  testing::FakeUdpStatistics statistics;
  std::shared_ptr<UdpCmdBufferFactoryPlc> factory = std::make_shared<UdpCmdBufferFactoryPlc>(&statistics);
};

TEST_F(UdpCmdBufferFactoryTest, CommandsGetTheSmallestCapacityClassThatHoldsThem) {
  const struct {
    uint16_t type;
    std::size_t payload;
    std::size_t capacity;
    int pool;
  } cases[] = {
      {CMD_DATA_STREAM, 0, kUdpSmallBufferCapacity, 1},
      {CMD_DATA_STREAM, 1371, kUdpSmallBufferCapacity, 1},
      {CMD_DATA_STREAM, 1372, kUdpLargeBufferCapacity, 1},
      {CMD_DATA_STREAM, kMaxPayloadLength, kUdpLargeBufferCapacity, 1},
      {CMD_SESSIONID, 1371, kUdpSmallBufferCapacity, 2},
      {CMD_SESSIONID, 1372, kUdpLargeBufferCapacity, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << c.payload);
    auto handle = factory->CreateFromCommand(CCommand(c.type, c.payload));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->GetCapacity(), c.capacity);
    EXPECT_EQ(handle->GetPoolIndex(), c.pool);
    EXPECT_EQ(factory->GetPoolIndex(c.type), c.pool);
    EXPECT_EQ(handle->IsProtected(), c.pool == 2);
  }
}

TEST_F(UdpCmdBufferFactoryTest, ReturnedBuffersAreReusedMostRecentFirstAndClean) {
  auto first = factory->CreateFromCommand(MakeCommand(CMD_DATA_STREAM, BytesOf("first")));
  auto second = factory->CreateFromCommand(MakeCommand(CMD_DATA_STREAM, BytesOf("second")));
  EXPECT_EQ(statistics.Count(kNewBuffer), 2u);
  const void* secondIdentity = Identity(*second);
  second->SetGlobalId(PacketId(99));
  second->AddFlags(kUdpFlagLossControlled | kUdpFlagUnsequenced);
  second->SetResend(true);
  second->SetCallbacks([](const boost::system::error_code&) {}, [](const boost::system::error_code&) {});
  first.reset();
  second.reset();
  EXPECT_EQ(factory->GetPooledCount(1, kUdpSmallBufferCapacity), 2u);

  auto reused = factory->CreateFromCommand(MakeCommand(CMD_UDP_HEARTBEAT, {}, 0));
  EXPECT_EQ(Identity(*reused), secondIdentity);
  EXPECT_EQ(statistics.Count(kNewBuffer), 2u);
  EXPECT_EQ(factory->GetPooledCount(1, kUdpSmallBufferCapacity), 1u);
  EXPECT_EQ(Wire(*reused), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x17, 0x24, CMD_UDP_HEARTBEAT, 0, 0}));
  EXPECT_FALSE(reused->IsResend());
  EXPECT_FALSE(reused->GetOnSent());
  EXPECT_FALSE(reused->GetOnAcknowledged());
}

TEST_F(UdpCmdBufferFactoryTest, PoolsAndCapacityClassesStayApart) {
  factory->CreateFromCommand(CCommand(CMD_DATA_STREAM, 2000)).reset();
  factory->CreateFromCommand(MakeCommand(CMD_SESSIONID, BytesOf("s"))).reset();
  EXPECT_EQ(factory->GetPooledCount(1, kUdpLargeBufferCapacity), 1u);
  EXPECT_EQ(factory->GetPooledCount(2, kUdpSmallBufferCapacity), 1u);
  EXPECT_EQ(statistics.Count(kNewBuffer), 2u);

  // A small ordinary command finds neither the large buffer nor the
  // protected one.
  auto small = factory->CreateFromCommand(MakeCommand(CMD_DATA_STREAM, BytesOf("d")));
  EXPECT_EQ(statistics.Count(kNewBuffer), 3u);
  EXPECT_EQ(small->GetCapacity(), kUdpSmallBufferCapacity);

  // A protected command reuses the protected buffer and keeps its wrapping.
  auto wrapped = factory->CreateFromCommand(MakeCommand(CMD_IDENTIFY, BytesOf("id")));
  EXPECT_EQ(statistics.Count(kNewBuffer), 3u);
  EXPECT_EQ(wrapped->GetSendBuffers().first[0].second, kUdpProtectedHeaderSize);
  auto got = Received(Wire(*wrapped));
  got->Consume(kUdpProtectedHeaderSize);
  boost::system::error_code error;
  const CCommand inner = got->ParseCCommand(error);
  ASSERT_FALSE(error);
  EXPECT_EQ(inner.GetType(), CMD_IDENTIFY);
  EXPECT_EQ(PayloadOf(inner), BytesOf("id"));

  // A large command of pool 1 takes the large buffer.
  auto large = factory->CreateFromCommand(CCommand(CMD_DATA_STREAM, 1500));
  EXPECT_EQ(statistics.Count(kNewBuffer), 3u);
  EXPECT_EQ(factory->GetPooledCount(1, kUdpLargeBufferCapacity), 0u);
}

TEST_F(UdpCmdBufferFactoryTest, ReceiveBuffersAreLargeOrdinaryBuffersOfPoolOne) {
  auto receive = factory->CreateReceiveBuffer();
  EXPECT_EQ(statistics.Count(kNewBuffer), 1u);
  EXPECT_EQ(receive->GetCapacity(), kUdpLargeBufferCapacity);
  EXPECT_EQ(receive->GetPoolIndex(), 1);
  EXPECT_EQ(receive->GetSize(), kUdpPacketHeaderSize);
  testing::Receive(*receive, Bytes(kUdpPacketHeaderSize, 0));
  const void* identity = Identity(*receive);
  receive.reset();
  EXPECT_EQ(factory->GetPooledCount(1, kUdpLargeBufferCapacity), 1u);

  auto again = factory->CreateReceiveBuffer();
  EXPECT_EQ(Identity(*again), identity);
  EXPECT_EQ(statistics.Count(kNewBuffer), 1u);
}

TEST_F(UdpCmdBufferFactoryTest, CommandsThatDoNotFitADatagramGetNoBuffer) {
  EXPECT_EQ(factory->CreateFromCommand(CCommand(CMD_DATA_STREAM, kMaxPayloadLength + 1)), nullptr);
  EXPECT_EQ(factory->Create(CCommand(CMD_SESSIONID, kMaxPayloadLength + 1)), nullptr);
  // A pooled buffer taken for a refused command goes back.
  factory->CreateFromCommand(CCommand(CMD_DATA_STREAM, 1)).reset();
  EXPECT_EQ(factory->CreateFromCommand(CCommand(0x1FF, 1)), nullptr);
  EXPECT_EQ(factory->GetPooledCount(1, kUdpSmallBufferCapacity), 1u);
}

// 1024 large buffers are 67,107,840 bytes, within the bound; 1025 are
// above it, so the next one is dropped.
TEST_F(UdpCmdBufferFactoryTest, PoolStopsTakingBuffersBackAboveItsVolumeBound) {
  std::vector<std::shared_ptr<IUdpCmdBuffer>> handles;
  for (int i = 0; i < 1026; ++i) handles.push_back(factory->CreateReceiveBuffer());
  for (std::size_t i = 0; i < 1024; ++i) handles[i].reset();
  EXPECT_EQ(factory->GetPooledCount(1, kUdpLargeBufferCapacity), 1024u);
  handles[1024].reset();
  EXPECT_EQ(factory->GetPooledCount(1, kUdpLargeBufferCapacity), 1025u);
  handles[1025].reset();
  EXPECT_EQ(factory->GetPooledCount(1, kUdpLargeBufferCapacity), 1025u);
}

TEST_F(UdpCmdBufferFactoryTest, HandleOutlivingItsFactoryDropsItsBuffer) {
  auto handle = factory->CreateFromCommand(MakeCommand(CMD_DATA_STREAM, BytesOf("late")));
  factory.reset();
  EXPECT_EQ(PayloadOf([&] {
              boost::system::error_code error;
              return Received(Wire(*handle))->ParseCCommand(error);
            }()),
            BytesOf("late"));
  handle.reset();

  // A factory that no shared_ptr owns cannot be reached from its handles.
  UdpCmdBufferFactoryPlc unowned(nullptr);
  auto orphan = unowned.CreateFromCommand(MakeCommand(CMD_DATA_STREAM, BytesOf("x")));
  orphan.reset();
  EXPECT_EQ(unowned.GetPooledCount(1, kUdpSmallBufferCapacity), 0u);
}

TEST_F(UdpCmdBufferFactoryTest, HandlesMayComeAndGoOnManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i) {
        auto a = factory->CreateFromCommand(CCommand(t % 2 ? CMD_SESSIONID : CMD_DATA_STREAM, i % 3 ? 10 : 2000));
        auto b = factory->CreateReceiveBuffer();
        EXPECT_NE(a, nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4000 handles were served by a few buffers: each thread holds at most
  // two at a time, and a buffer being given back is briefly in no pool.
  EXPECT_LT(statistics.Count(kNewBuffer), 100u);
}

}  // namespace
}  // namespace ksasiolib
