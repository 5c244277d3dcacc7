#include "net/udp/udp_send_queue.h"

#include <memory>
#include <utility>

#include "net/udp/udp_cmd_buffer.h"

namespace ksasiolib {

UdpSendQueue::UdpSendQueue() = default;
UdpSendQueue::~UdpSendQueue() = default;

void UdpSendQueue::Push(SendQueueItem item) {
  const uint64_t size = item.Size();
  const auto* buffer = dynamic_cast<const IUdpCmdBuffer*>(item.buffer.get());
  std::deque<Entry>* target = &m_Normal;
  if (buffer != nullptr && buffer->IsResend()) {
    target = &m_Resend;
  } else if (buffer != nullptr && buffer->IsUnsequenced()) {
    target = &m_Unsequenced;
  }
  m_QueuedBytes += size;
  target->push_back(Entry{std::move(item), size});
}

std::deque<UdpSendQueue::Entry>* UdpSendQueue::FrontClass() {
  if (!m_Resend.empty()) {
    return &m_Resend;
  }
  if (!m_Unsequenced.empty()) {
    return &m_Unsequenced;
  }
  if (!m_Normal.empty()) {
    return &m_Normal;
  }
  return nullptr;
}

SendQueueItem UdpSendQueue::PopFront() {
  std::deque<Entry>* queue = FrontClass();
  if (queue == nullptr) {
    return {};
  }
  Entry entry = std::move(queue->front());
  queue->pop_front();
  m_QueuedBytes -= entry.size;
  return std::move(entry.item);
}

bool UdpSendQueue::IsEmpty() const { return m_Resend.empty() && m_Unsequenced.empty() && m_Normal.empty(); }

uint64_t UdpSendQueue::GetCount() const { return m_Resend.size() + m_Unsequenced.size() + m_Normal.size(); }

bool UdpSendQueue::IsLastItemMarker() const { return !m_Normal.empty() && m_Normal.back().item.IsMarker(); }

void UdpSendQueue::ClearWithError(const boost::system::error_code& error) {
  // One item at a time, so a handler that pushes or pops sees a queue
  // without the item it is told about.
  while (!IsEmpty()) {
    SendQueueItem item = PopFront();
    for (SendCompletionHandler& handler : item.handlers) {
      if (handler) {
        handler(error);
      }
    }
  }
  m_QueuedBytes = 0;
}

}  // namespace ksasiolib
