#pragma once

// The send queue of a UDP connection, also used as its parked queue.
//
// Three first-in-first-out classes, emptied by strict priority:
//   1. resend class: buffers with the resend mark (resends, control
//      commands, parity packets), so that repairs are never stuck behind
//      new data;
//   2. unsequenced class: buffers with the unsequenced flag and no resend
//      mark;
//   3. normal class: everything else, and items without a buffer (markers),
//      which keep their place among the data they follow.
// The class of an item is decided when it is pushed.
//
// Bytes: the queued bytes are the sizes of the queued buffers, counted when
// pushed. PopFront takes an item's bytes out of them; the connection counts
// the datagram as in flight (AddInFlightBytes) when it hands it to the
// socket and takes it out (SubtractInFlightBytes) when the write completes,
// so GetTotalBytes covers a datagram from Push until its write is done.
//
// No byte or item limit: the flow control decides how fast the normal
// class drains. Not synchronised: only the owning connection's strand uses
// the queue.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>

#include "net/transport/send_queue.h"

namespace ksasiolib {

class UdpSendQueue final : public ISendQueue {
 public:
  UdpSendQueue();
  ~UdpSendQueue() override;

  void Push(SendQueueItem item) override;
  // The front item of the highest non-empty class, or an empty item.
  SendQueueItem PopFront() override;
  bool IsEmpty() const override;
  uint64_t GetCount() const override;
  // Queued bytes + in-flight bytes.
  uint64_t GetTotalBytes() const override { return m_QueuedBytes + m_InFlightBytes; }
  // The normal class ends with a marker.
  bool IsLastItemMarker() const override;
  bool WouldExceedLimit(uint64_t) const override { return false; }
  // Fails every queued item once, in pop order, each after it left the
  // queue. In-flight bytes stay: those writes still complete.
  void ClearWithError(const boost::system::error_code& error) override;

  bool HasResendElements() const { return !m_Resend.empty(); }
  bool HasUnsequencedElements() const { return !m_Unsequenced.empty(); }

  uint64_t GetQueuedBytes() const { return m_QueuedBytes; }
  uint64_t GetInFlightBytes() const { return m_InFlightBytes; }
  void AddInFlightBytes(uint64_t bytes) { m_InFlightBytes += bytes; }
  // Never below 0: a completion counted twice must not wrap the total.
  void SubtractInFlightBytes(uint64_t bytes) { m_InFlightBytes -= bytes < m_InFlightBytes ? bytes : m_InFlightBytes; }

 private:
  // The size counted at Push, so a buffer that changes while queued cannot
  // unbalance the byte count.
  struct Entry {
    SendQueueItem item;
    uint64_t size;
  };

  std::deque<Entry>* FrontClass();

  std::deque<Entry> m_Resend;
  std::deque<Entry> m_Unsequenced;
  std::deque<Entry> m_Normal;
  uint64_t m_QueuedBytes = 0;
  uint64_t m_InFlightBytes = 0;
};

}  // namespace ksasiolib
