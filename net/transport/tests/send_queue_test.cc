#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/transport/asiolib_error.h"
#include "net/transport/send_queue.h"

namespace ksasiolib {
namespace {

// Items are given as sizes; -1 is a marker. Each item's bytes are its index
// repeated, so partial writes can be checked by content.
class Recorder {
 public:
  SendQueueItem Item(int size, int index) {
    std::shared_ptr<ICmdBuffer> buffer;
    if (size >= 0) {
      std::vector<unsigned char> bytes(static_cast<std::size_t>(size), static_cast<unsigned char>(index));
      buffer = std::make_shared<CmdBufferImpl>(bytes.data(), bytes.size());
    }
    return MakeSendQueueItem(buffer, {[this, index](const boost::system::error_code& error) {
                               done.push_back(index);
                               errors.push_back(error);
                             }});
  }
  std::vector<int> done;
  std::vector<boost::system::error_code> errors;
};

std::size_t GatheredBytes(const ReliableSocketSendQueue& queue) {
  std::size_t total = 0;
  for (const auto& [data, size] : queue.GetBuffers()) total += size;
  return total;
}

TEST(ReliableSocketSendQueueTest, WritesCompleteItemsExactlyWhenTheirLastByteIsOut) {
  const struct {
    const char* name;
    std::vector<int> items;
    std::vector<std::size_t> writes;
    std::vector<int> completed;
    uint64_t bytesLeft;
    uint64_t itemsLeft;
  } cases[] = {
      {"partial write keeps the rest of the second item", {100, 50}, {120}, {0}, 30, 1},
      {"exact write completes both", {100, 50}, {150}, {0, 1}, 0, 0},
      {"bytes dribble in", {3, 2}, {1, 1, 1, 1}, {0}, 1, 1},
      {"last dribble completes", {3, 2}, {1, 1, 1, 1, 1}, {0, 1}, 0, 0},
      {"write stops at a marker", {100, -1, 50}, {100}, {0}, 50, 2},
      {"zero-byte write completes the marker", {100, -1, 50}, {100, 0}, {0, 1}, 50, 1},
      {"marker alone completes by a zero-byte write", {-1}, {0}, {0}, 0, 0},
      {"empty buffers complete with the next write", {0, 10}, {10}, {0, 1}, 0, 0},
      {"handlers of a marker behind a finished item wait", {10, -1, -1}, {10, 0}, {0, 1}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReliableSocketSendQueue queue;
    Recorder recorder;
    for (std::size_t i = 0; i < c.items.size(); ++i) queue.Push(recorder.Item(c.items[i], static_cast<int>(i)));
    for (std::size_t n : c.writes) queue.ConsumeSentBytes(n, {});
    EXPECT_EQ(recorder.done, c.completed);
    for (const auto& error : recorder.errors) EXPECT_FALSE(error);
    EXPECT_EQ(queue.GetTotalBytes(), c.bytesLeft);
    EXPECT_EQ(queue.GetCount(), c.itemsLeft);
  }
}

TEST(ReliableSocketSendQueueTest, GatheredBuffersStopBeforeTheFirstMarkerAndFollowPartialWrites) {
  ReliableSocketSendQueue queue;
  Recorder recorder;
  queue.Push(recorder.Item(4, 1));
  queue.Push(recorder.Item(3, 2));
  queue.Push(recorder.Item(-1, 3));
  queue.Push(recorder.Item(5, 4));
  queue.ConsumeSentBytes(2, {});

  auto buffers = queue.GetBuffers();
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers[0].first), buffers[0].second), std::string(2, '\1'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers[1].first), buffers[1].second), std::string(3, '\2'));

  queue.ConsumeSentBytes(5, {});
  EXPECT_TRUE(queue.GetBuffers().empty());
  queue.ConsumeSentBytes(0, {});
  EXPECT_EQ(GatheredBytes(queue), 5u);
  EXPECT_EQ(recorder.done, (std::vector<int>{1, 2, 3}));
}

TEST(ReliableSocketSendQueueTest, AWriteErrorReachesTheHandlersOfTheItemsItCompletes) {
  ReliableSocketSendQueue queue;
  Recorder recorder;
  queue.Push(recorder.Item(10, 0));
  queue.Push(recorder.Item(10, 1));
  const boost::system::error_code broken = make_error_code(boost::system::errc::broken_pipe);
  queue.ConsumeSentBytes(10, broken);
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_EQ(recorder.errors[0], broken);
}

TEST(ReliableSocketSendQueueTest, ClearWithErrorFailsEveryItemInOrderAndEmptiesTheQueue) {
  ReliableSocketSendQueue queue;
  Recorder recorder;
  queue.Push(recorder.Item(7, 0));
  queue.Push(recorder.Item(-1, 1));
  queue.Push(recorder.Item(9, 2));
  queue.ConsumeSentBytes(3, {});  // partly written first item

  // A handler sees the queue without its own item and may look at it.
  std::vector<uint64_t> countsSeen;
  queue.Push(MakeSendQueueItem(nullptr, {[&](const boost::system::error_code&) {
                                 countsSeen.push_back(queue.GetCount());
                               }}));
  queue.ClearWithError(error::ConnectionClosing);

  EXPECT_EQ(recorder.done, (std::vector<int>{0, 1, 2}));
  for (const auto& e : recorder.errors) EXPECT_EQ(e, make_error_code(error::ConnectionClosing));
  EXPECT_EQ(countsSeen, (std::vector<uint64_t>{0}));
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.GetTotalBytes(), 0u);
}

TEST(ReliableSocketSendQueueTest, PopFrontAndMarkerQueries) {
  ReliableSocketSendQueue queue;
  Recorder recorder;
  EXPECT_FALSE(queue.IsLastItemMarker());
  EXPECT_TRUE(queue.PopFront().handlers.empty());

  queue.Push(recorder.Item(-1, 0));
  EXPECT_TRUE(queue.IsLastItemMarker());
  EXPECT_TRUE(queue.GetBuffers().empty());
  queue.Push(recorder.Item(40, 1));
  EXPECT_FALSE(queue.IsLastItemMarker());

  SendQueueItem first = queue.PopFront();
  EXPECT_TRUE(first.IsMarker());
  EXPECT_EQ(queue.GetTotalBytes(), 40u);
  queue.PopFront();
  // PopFront hands the item over without accounting for its bytes.
  EXPECT_EQ(queue.GetTotalBytes(), 40u);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_TRUE(recorder.done.empty());
}

TEST(ReliableSocketSendQueueTest, LimitRefusesGrowthButAlwaysTakesOneItem) {
  const struct {
    uint64_t limit;
    std::vector<int> queued;
    uint64_t next;
    bool refused;
  } cases[] = {
      {100, {}, 1000, false},  // an empty queue takes even an oversized item
      {100, {60}, 40, false},
      {100, {60}, 41, true},
      {100, {60, -1}, 40, false},
      {100, {150}, 0, true},
      {ReliableSocketSendQueue::kUnlimited, {1 << 20}, UINT64_MAX, false},
      {UINT64_MAX - 1, {10}, UINT64_MAX - 10, true},  // no overflow in the sum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << " + " << c.next);
    ReliableSocketSendQueue queue(c.limit);
    Recorder recorder;
    for (int size : c.queued) queue.Push(recorder.Item(size, 0));
    EXPECT_EQ(queue.WouldExceedLimit(c.next), c.refused);
  }
}

}  // namespace
}  // namespace ksasiolib
