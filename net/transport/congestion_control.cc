#include "net/transport/congestion_control.h"

#include <utility>

#include "base/log_format.h"
#include "net/transport/carrier_interface.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/remote_session.h"
#include "wire/bcommand.h"

namespace ksasiolib {

namespace {

constexpr uint8_t kNoticeCommandType = 1;
constexpr uint8_t kNoticeCommandClass = 9;
constexpr uint8_t kParamState = 100;
constexpr uint8_t kParamOutstandingBytes = 101;
constexpr uint8_t kParamClientId = 102;
// Above this many times the high-water mark the queue is logged, at most
// once a second.
constexpr uint64_t kWarningFactor = 5;
constexpr int64_t kWarningPaceMs = 1000;

}  // namespace

CongestionControl::CongestionControl(const ICarrier* owner, uint64_t highWaterMark, uint64_t lowWaterMark,
                                     std::shared_ptr<kstimeutils::ITickCount64> clock)
    : m_Owner(owner),
      m_HighWaterMark(highWaterMark != 0 ? highWaterMark : kDefaultHighWaterMark),
      m_LowWaterMark(lowWaterMark != 0 ? lowWaterMark : kDefaultLowWaterMark),
      m_Clock(clock ? std::move(clock)
                    : std::shared_ptr<kstimeutils::ITickCount64>(
                          kstimeutils::CreateTickCount64().as_nullable().release())) {}

void CongestionControl::SetReceiver(std::weak_ptr<ICongestionNoticeReceiver> receiver) {
  std::lock_guard lock(m_Mutex);
  m_Enabled = !receiver.expired();
  m_Receiver = std::move(receiver);
}

uint64_t CongestionControl::ClientId() const { return m_Owner != nullptr ? m_Owner->GetClientID() : 0; }

void CongestionControl::BytesToSend(uint64_t count) {
  if (!m_Enabled) return;
  m_OutstandingBytesToSend += count;
  if (m_OutstandingBytesToSend > kWarningFactor * m_HighWaterMark) {
    const auto now = static_cast<int64_t>(m_Clock->GetMilliseconds());
    if (now - m_LastWarningTime > kWarningPaceMs) {
      m_LastWarningTime = now;
      kslogging::Log(kslogging::Warning, L"CongestionControl::BytesToSend(): ClientID=%1% OutstandingBytesToSend=%2%",
                     ClientId(), m_OutstandingBytesToSend);
    }
  }
  UpdateState();
}

void CongestionControl::BytesWereSent(uint64_t count) {
  if (!m_Enabled) return;
  if (count > m_OutstandingBytesToSend) {
    kslogging::Log(kslogging::Error,
                   L"CongestionControl::BytesWereSent(): ClientID=%1% NumBytes=%2% OutstandingBytesToSend=%3%",
                   ClientId(), count, m_OutstandingBytesToSend);
    m_OutstandingBytesToSend = 0;
  } else {
    m_OutstandingBytesToSend -= count;
  }
  UpdateState();
}

void CongestionControl::UpdateState() {
  if (m_Congested && m_OutstandingBytesToSend < m_LowWaterMark) {
    m_Congested = false;
    Notify(kStateResume);
  } else if (!m_Congested && m_OutstandingBytesToSend > m_HighWaterMark) {
    m_Congested = true;
    Notify(kStatePause);
  }
}

void CongestionControl::Notify(int32_t state) {
  std::shared_ptr<ICongestionNoticeReceiver> receiver;
  {
    std::lock_guard lock(m_Mutex);
    receiver = m_Receiver.lock();
  }
  if (!receiver) return;
  ksbcommand::BCommand notice(kNoticeCommandType, kNoticeCommandClass);
  notice.SetParamInt(kParamState, state);
  notice.SetParamInt(kParamOutstandingBytes, static_cast<int32_t>(static_cast<uint32_t>(m_OutstandingBytesToSend)));
  if (const uint64_t clientId = ClientId(); clientId != 0) {
    if (clientId < (uint64_t{1} << 32)) {
      notice.SetParamInt(kParamClientId, static_cast<int32_t>(static_cast<uint32_t>(clientId)));
    } else {
      notice.SetParamInt64(kParamClientId, static_cast<int64_t>(clientId));
    }
  }
  const ksstd::ByteArrayTuple bytes = notice.Serialize();
  CCommand command(CMD_CONGESTION_CONTROL, ksstd::ByteArrayTupleData(bytes), ksstd::ByteArrayTupleSize(bytes));
  receiver->SendCCommandAsync(command, nullptr, nullptr, ksnetworkprotocol::CarrierType::BestCarrier);
}

}  // namespace ksasiolib
