#pragma once

// The queue of outgoing bytes of a stream connection. The connection appends
// items, gathers the queued bytes for one gathering write, reports how many
// bytes the socket accepted, and fails every item at once when it closes.
// An item's handlers run exactly when its last byte has been written, so a
// completed handler means the whole item reached the socket.
//
// An item without a buffer is a marker: it carries only handlers, which run
// once everything queued before it has been written (a write never covers a
// marker; a zero-byte consume completes it).
//
// The queue has no lock: it is used only on its connection's strand.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "net/transport/cmd_buffer.h"

namespace ksasiolib {

using SendCompletionHandler = std::function<void(const boost::system::error_code&)>;

struct SendQueueItem {
  std::shared_ptr<ICmdBuffer> buffer;  // empty for a marker
  std::vector<SendCompletionHandler> handlers;

  bool IsMarker() const { return buffer == nullptr; }
  std::size_t Size() const { return buffer ? buffer->GetSize() : 0; }
};

inline SendQueueItem MakeSendQueueItem(std::shared_ptr<ICmdBuffer> buffer,
                                       std::vector<SendCompletionHandler> handlers) {
  return SendQueueItem{std::move(buffer), std::move(handlers)};
}

class ISendQueue {
 public:
  virtual ~ISendQueue() = default;

  virtual void Push(SendQueueItem item) = 0;
  // An empty item when the queue is empty. The byte total is not changed.
  virtual SendQueueItem PopFront() = 0;
  virtual bool IsEmpty() const = 0;
  virtual uint64_t GetCount() const = 0;
  virtual uint64_t GetTotalBytes() const = 0;
  // False for an empty queue.
  virtual bool IsLastItemMarker() const = 0;
  // Whether an item of `bytes` more would take the queue past its limit. An
  // empty queue always takes one item, so a single large item never stalls.
  virtual bool WouldExceedLimit(uint64_t bytes) const = 0;
  // Fails every item, front first, each after it left the queue.
  virtual void ClearWithError(const boost::system::error_code& error) = 0;
};

class ReliableSocketSendQueue final : public ISendQueue {
 public:
  static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

  // `byteLimit` bounds the queued bytes; a peer that stops reading must not
  // make the queue grow without end.
  explicit ReliableSocketSendQueue(uint64_t byteLimit = kUnlimited) : m_ByteLimit(byteLimit) {}

  void Push(SendQueueItem item) override;
  SendQueueItem PopFront() override;
  bool IsEmpty() const override { return m_Items.empty(); }
  uint64_t GetCount() const override { return m_Items.size(); }
  uint64_t GetTotalBytes() const override { return m_TotalBytes; }
  bool IsLastItemMarker() const override { return !m_Items.empty() && m_Items.back().IsMarker(); }
  bool WouldExceedLimit(uint64_t bytes) const override;
  void ClearWithError(const boost::system::error_code& error) override;

  // (data, length) of each item from the front, stopping before the first
  // marker.
  std::vector<std::pair<const unsigned char*, std::size_t>> GetBuffers() const;
  // After a write of `count` bytes: completes every item whose last byte was
  // written, with `error`, and drops the written bytes of a partly written
  // first item. A count of 0 completes a marker at the front.
  void ConsumeSentBytes(std::size_t count, const boost::system::error_code& error);

 private:
  std::deque<SendQueueItem> m_Items;
  uint64_t m_TotalBytes = 0;
  uint64_t m_ByteLimit;
};

}  // namespace ksasiolib
