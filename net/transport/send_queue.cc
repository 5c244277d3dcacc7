#include "net/transport/send_queue.h"

namespace ksasiolib {
namespace {

// Handlers run after the item left the queue, so a handler that pushes or
// clears sees a consistent queue.
void Complete(SendQueueItem& item, const boost::system::error_code& error) {
  for (SendCompletionHandler& handler : item.handlers) {
    if (handler) {
      handler(error);
    }
  }
}

}  // namespace

void ReliableSocketSendQueue::Push(SendQueueItem item) {
  m_TotalBytes += item.Size();
  m_Items.push_back(std::move(item));
}

SendQueueItem ReliableSocketSendQueue::PopFront() {
  if (m_Items.empty()) {
    return {};
  }
  SendQueueItem item = std::move(m_Items.front());
  m_Items.pop_front();
  return item;
}

bool ReliableSocketSendQueue::WouldExceedLimit(uint64_t bytes) const {
  if (m_Items.empty() || m_ByteLimit == kUnlimited) {
    return false;
  }
  return bytes > m_ByteLimit || m_TotalBytes > m_ByteLimit - bytes;
}

void ReliableSocketSendQueue::ClearWithError(const boost::system::error_code& error) {
  while (!m_Items.empty()) {
    SendQueueItem item = std::move(m_Items.front());
    m_Items.pop_front();
    Complete(item, error);
  }
  m_TotalBytes = 0;
}

std::vector<std::pair<const unsigned char*, std::size_t>> ReliableSocketSendQueue::GetBuffers() const {
  std::vector<std::pair<const unsigned char*, std::size_t>> buffers;
  buffers.reserve(m_Items.size());
  for (const SendQueueItem& item : m_Items) {
    if (item.IsMarker()) {
      break;
    }
    buffers.push_back(item.buffer->GetData());
  }
  return buffers;
}

void ReliableSocketSendQueue::ConsumeSentBytes(std::size_t count, const boost::system::error_code& error) {
  while (!m_Items.empty()) {
    SendQueueItem& first = m_Items.front();
    const std::size_t size = first.Size();
    if (count < size) {
      first.buffer->Consume(count);
      m_TotalBytes -= count;
      return;
    }
    SendQueueItem done = std::move(first);
    m_Items.pop_front();
    m_TotalBytes -= size;
    count -= size;
    Complete(done, error);
    if (count == 0) {
      return;
    }
  }
}

}  // namespace ksasiolib
