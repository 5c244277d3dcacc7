#include "net/udp/udp_send_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/transport/asiolib_error.h"
#include "net/transport/command_type.h"
#include "net/udp/tests/udp_test_support.h"
#include "net/udp/udp_cmd_buffer.h"

namespace ksasiolib {
namespace {

using testing::MakeCommand;

// Items are written as letters: N normal, U unsequenced, R resend, B resend
// and unsequenced, M marker (no buffer). Each item's payload is its index,
// so the pop order can be read back from the buffers.
class QueueFixture {
 public:
  SendQueueItem Item(char kind, int index, std::size_t payload = 1) {
    std::shared_ptr<UdpCmdBufferPlc> buffer;
    if (kind != 'M') {
      buffer = std::make_shared<UdpCmdBufferPlc>();
      buffer->Serialize(MakeCommand(CMD_DATA_STREAM, testing::Bytes(payload, static_cast<unsigned char>(index))));
      if (kind == 'U' || kind == 'B') buffer->AddFlags(kUdpFlagUnsequenced);
      if (kind == 'R' || kind == 'B') buffer->SetResend(true);
    }
    return MakeSendQueueItem(buffer, {[this, index](const boost::system::error_code& error) {
                               completed.push_back(index);
                               errors.push_back(error);
                             }});
  }

  void PushAll(const std::string& kinds) {
    for (std::size_t i = 0; i < kinds.size(); ++i) queue.Push(Item(kinds[i], static_cast<int>(i)));
  }

  // The index of a popped item: its payload byte, or -1 for a marker (whose
  // handler is run to learn it).
  int PopIndex() {
    SendQueueItem item = queue.PopFront();
    if (item.buffer) return item.buffer->GetData().first[kShortHeaderSize];
    const std::size_t before = completed.size();
    for (auto& handler : item.handlers) handler({});
    return completed.size() > before ? completed.back() : -1;
  }

  UdpSendQueue queue;
  std::vector<int> completed;
  std::vector<boost::system::error_code> errors;
};

TEST(UdpSendQueueTest, ResendsGoFirstThenUnsequencedThenNormalEachInOrder) {
  const struct {
    const char* kinds;
    std::vector<int> order;
  } cases[] = {
      {"NUR", {2, 1, 0}},
      {"NNUURR", {4, 5, 2, 3, 0, 1}},
      // The resend mark wins over the unsequenced flag.
      {"UB", {1, 0}},
      // A marker keeps its place among the normal data it follows.
      {"NMNR", {3, 0, 1, 2}},
      {"MU", {1, 0}},
      {"RNUNR", {0, 4, 2, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kinds);
    QueueFixture f;
    f.PushAll(c.kinds);
    EXPECT_EQ(f.queue.GetCount(), c.order.size());
    std::vector<int> order;
    while (!f.queue.IsEmpty()) order.push_back(f.PopIndex());
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(f.queue.GetCount(), 0u);
    EXPECT_EQ(f.queue.GetTotalBytes(), 0u);
  }
}

TEST(UdpSendQueueTest, ClassQueriesAndTheTrailingMarker) {
  const struct {
    const char* kinds;
    bool hasResend;
    bool hasUnsequenced;
    bool lastIsMarker;
  } cases[] = {
      {"", false, false, false},
      {"N", false, false, false},
      {"NM", false, false, true},
      // Only the normal class's end counts: later classes do not hide it.
      {"MR", true, false, true},
      {"MU", false, true, true},
      {"MN", false, false, false},
      {"B", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kinds);
    QueueFixture f;
    f.PushAll(c.kinds);
    EXPECT_EQ(f.queue.HasResendElements(), c.hasResend);
    EXPECT_EQ(f.queue.HasUnsequencedElements(), c.hasUnsequenced);
    EXPECT_EQ(f.queue.IsLastItemMarker(), c.lastIsMarker);
    EXPECT_FALSE(f.queue.WouldExceedLimit(~uint64_t{0}));
  }
}

TEST(UdpSendQueueTest, BytesCountFromPushUntilTheWriteCompletes) {
  QueueFixture f;
  SendQueueItem normal = f.Item('N', 0, 100);  // 116 bytes on the wire
  const auto normalBuffer = normal.buffer;
  f.queue.Push(std::move(normal));
  f.queue.Push(f.Item('M', 1));
  f.queue.Push(f.Item('U', 2, 20));  // 36
  EXPECT_EQ(f.queue.GetQueuedBytes(), 152u);
  EXPECT_EQ(f.queue.GetTotalBytes(), 152u);

  SendQueueItem unsequenced = f.queue.PopFront();
  EXPECT_EQ(f.queue.GetQueuedBytes(), 116u);
  f.queue.AddInFlightBytes(unsequenced.buffer->GetSize());
  EXPECT_EQ(f.queue.GetTotalBytes(), 152u);
  f.queue.SubtractInFlightBytes(unsequenced.buffer->GetSize());
  EXPECT_EQ(f.queue.GetTotalBytes(), 116u);

  // A buffer that shrinks while queued leaves with the size it came in with.
  normalBuffer->Consume(kUdpPacketHeaderSize + 50);
  f.queue.PopFront();
  EXPECT_EQ(f.queue.GetQueuedBytes(), 0u);
  f.queue.PopFront();  // the marker
  EXPECT_EQ(f.queue.GetQueuedBytes(), 0u);

  // A completion counted twice does not wrap the total.
  f.queue.AddInFlightBytes(10);
  f.queue.SubtractInFlightBytes(10);
  f.queue.SubtractInFlightBytes(10);
  EXPECT_EQ(f.queue.GetTotalBytes(), 0u);

  EXPECT_FALSE(f.queue.PopFront().buffer);
  EXPECT_TRUE(f.completed.empty());
}

TEST(UdpSendQueueTest, BuffersOfOtherKindsQueueAsNormalData) {
  UdpSendQueue queue;
  const unsigned char bytes[] = {1, 2, 3};
  queue.Push(MakeSendQueueItem(std::make_shared<CmdBufferImpl>(bytes, sizeof(bytes)), {}));
  auto resend = std::make_shared<UdpCmdBufferPlc>();
  resend->Serialize(MakeCommand(CMD_UDP_ACKPACKETS, {}));
  resend->SetResend(true);
  queue.Push(MakeSendQueueItem(resend, {}));
  EXPECT_EQ(queue.GetTotalBytes(), 3u + 16u);
  EXPECT_EQ(queue.PopFront().buffer, resend);
  EXPECT_EQ(queue.PopFront().buffer->GetSize(), 3u);
}

TEST(UdpSendQueueTest, ClearFailsEveryHandlerOnceInPopOrder) {
  QueueFixture f;
  f.PushAll("NMURN");
  // An item with two handlers and an empty one.
  SendQueueItem extra = f.Item('U', 5);
  extra.handlers.push_back(nullptr);
  extra.handlers.push_back([&f](const boost::system::error_code&) { f.completed.push_back(50); });
  f.queue.Push(std::move(extra));
  f.queue.AddInFlightBytes(40);

  // A handler that looks at the queue sees it without its own item.
  std::vector<uint64_t> countsSeen;
  SendQueueItem watcher = f.Item('N', 6);
  watcher.handlers.push_back([&](const boost::system::error_code&) { countsSeen.push_back(f.queue.GetCount()); });
  f.queue.Push(std::move(watcher));

  const auto error = error::make_error_code(error::ConnectionClosing);
  f.queue.ClearWithError(error);
  EXPECT_EQ(f.completed, (std::vector<int>{3, 2, 5, 50, 0, 1, 4, 6}));
  for (const auto& e : f.errors) EXPECT_EQ(e, error);
  EXPECT_EQ(countsSeen, std::vector<uint64_t>{0});
  EXPECT_TRUE(f.queue.IsEmpty());
  EXPECT_EQ(f.queue.GetQueuedBytes(), 0u);
  EXPECT_EQ(f.queue.GetTotalBytes(), 40u);

  f.queue.ClearWithError(error);
  EXPECT_EQ(f.completed.size(), 8u);
}

}  // namespace
}  // namespace ksasiolib
