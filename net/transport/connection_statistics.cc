#include "net/transport/connection_statistics.h"

namespace ksasiolib {

ConnectionStatistics::ConnectionStatistics(std::unique_ptr<kstimeutils::ITickCount64> clock)
    : m_Clock(std::move(clock)) {}

void ConnectionStatistics::UpdateRates() {
  const uint64_t now = m_Clock->GetMilliseconds();
  uint64_t last = m_LastUpdate.load();
  // A clock that went backwards is no interval to divide by.
  if (now < last || now - last <= 999) {
    return;
  }
  const uint64_t diff = now - last;
  if (!m_LastUpdate.compare_exchange_strong(last, now)) {
    return;
  }
  const uint64_t received = m_BytesReceived.load();
  const uint64_t sent = m_BytesSent.load();
  const uint64_t oldReceived = m_ReceivedSnapshot.exchange(received);
  const uint64_t oldSent = m_SentSnapshot.exchange(sent);
  // A Reset in between leaves the snapshot above the total: no rate then.
  m_ReceiveRate.store(received >= oldReceived ? (received - oldReceived) * 1000 / diff : 0);
  m_SendRate.store(sent >= oldSent ? (sent - oldSent) * 1000 / diff : 0);
}

std::pair<uint64_t, uint64_t> ConnectionStatistics::Reset() {
  m_LastUpdate.store(0);
  std::pair<uint64_t, uint64_t> totals{m_BytesReceived.exchange(0), m_BytesSent.exchange(0)};
  m_ReceivedSnapshot.store(0);
  m_SentSnapshot.store(0);
  m_ReceiveRate.store(0);
  m_SendRate.store(0);
  return totals;
}

}  // namespace ksasiolib
