#include "ipc/ipc_router_clock.h"

#include "base/log_format.h"
#include "base/string_conversion.h"

#include <boost/date_time/posix_time/time_parsers.hpp>

#include <exception>
#include <string>
#include <utility>

namespace ksinterprocessbase {

namespace {

constexpr uint8_t kControlClass = 1;

// Lends a shared tick source to the offset clock, which wants to own one.
class SharedTicks final : public kstimeutils::ITickCount64 {
 public:
  explicit SharedTicks(std::shared_ptr<kstimeutils::ITickCount64> ticks) : m_Ticks(std::move(ticks)) {}
  std::uint64_t GetSeconds() const override { return m_Ticks->GetSeconds(); }
  std::uint64_t GetMilliseconds() const override { return m_Ticks->GetMilliseconds(); }

 private:
  const std::shared_ptr<kstimeutils::ITickCount64> m_Ticks;
};

std::shared_ptr<kstimeutils::ITickCount64> OrSystemTicks(std::shared_ptr<kstimeutils::ITickCount64> ticks) {
  if (ticks) {
    return ticks;
  }
  return std::move(kstimeutils::CreateTickCount64()).as_nullable();
}

// ISO extended form with 'T' between date and time, or one of the names the
// date library gives its special values.
boost::posix_time::ptime ParseRouterTime(const std::string& text) {
  using boost::date_time::special_values;
  static const std::pair<const char*, special_values> kSpecialNames[] = {
      {"not-a-date-time", boost::date_time::not_a_date_time},
      {"+infinity", boost::date_time::pos_infin},
      {"-infinity", boost::date_time::neg_infin},
      {"minimum-date-time", boost::date_time::min_date_time},
      {"maximum-date-time", boost::date_time::max_date_time},
  };
  for (const auto& [name, value] : kSpecialNames) {
    if (text == name) {
      return boost::posix_time::ptime(value);
    }
  }
  return boost::date_time::parse_delimited_time<boost::posix_time::ptime>(text, 'T');
}

}  // namespace

IpcRouterClock::IpcRouterClock(SendFunction send, ConnectedPredicate connected,
                               std::shared_ptr<kstimeutils::ITickCount64> ticks)
    : m_Ticks(OrSystemTicks(std::move(ticks))),
      m_OffsetClock(ksstd::nn_make_unique<SharedTicks>(m_Ticks)),
      m_Send(std::move(send)),
      m_Connected(std::move(connected)) {}

IpcRouterClock::~IpcRouterClock() {
  try {
    if (IsAllowed()) {
      SendAction(kRouterTimeUnsubscribe);
    }
  } catch (const std::exception& e) {
    kslogging::WriteLogException(L"IpcRouterClock::~IpcRouterClock", e);
  } catch (...) {
  }
}

boost::posix_time::ptime IpcRouterClock::GetTime() {
  const boost::posix_time::ptime now = m_OffsetClock.GetCurrentTime();
  if (now.is_not_a_date_time()) {
    // The caller gets no time this once; the answer arrives as type 107.
    // Nothing is reset: there is no time to forget, and a reset could wipe a
    // time that arrived on the IPC thread since the read above.
    RequestTime();
  }
  return now;
}

void IpcRouterClock::Invalidate() {
  m_OffsetClock.ResetReferenceTime();
  RequestTime();
}

void IpcRouterClock::Subscribe() {
  if (IsAllowed()) {
    SendAction(kRouterTimeSubscribe);
  }
}

void IpcRouterClock::RequestTime() {
  // The gate comes first so that a refused request does not use up the slot.
  if (IsAllowed() && TakeRequestSlot()) {
    SendAction(kRouterTimeSendOnce);
  }
}

void IpcRouterClock::ReceviedRouterTime(const ksbcommand::BCommand& command) {
  const std::wstring text = std::get<1>(command.GetParamString(1));
  boost::posix_time::ptime time(boost::posix_time::not_a_date_time);
  try {
    time = ParseRouterTime(ksstd::WideToUtf8(text));
  } catch (const std::exception& e) {
    kslogging::WriteLogException(L"IpcRouterClock::ReceviedRouterTime", e);
  }
  kslogging::Log(kslogging::Info, L"IpcRouterClock: received router time: %1%", text);
  if (!time.is_not_a_date_time()) {
    m_OffsetClock.SetReferenceTime(time);
  } else {
    kslogging::Log(kslogging::Warning, L"ReceiveRouterTime received invalid time");
  }
}

bool IpcRouterClock::IsAllowed() const {
  return m_Send && (!m_Connected || m_Connected());
}

bool IpcRouterClock::TakeRequestSlot() {
  const uint64_t now = m_Ticks->GetMilliseconds();
  std::lock_guard lock(m_ThrottleMutex);
  // A tick below the last request (cannot happen with a monotonic source)
  // counts as a new period rather than blocking requests for good.
  if (m_HasRequested && now >= m_LastRequestTick && now - m_LastRequestTick < kMinRequestIntervalMilliseconds) {
    return false;
  }
  m_HasRequested = true;
  m_LastRequestTick = now;
  return true;
}

void IpcRouterClock::SendAction(int32_t action) {
  ksbcommand::BCommand command(kControlSubscribeToRouterTime, kControlClass);
  command.SetParamInt(1, action);
  m_Send(command);
}

// ---------------------------------------------------------------------------
// IpcRouterClockRoute

IpcRouterClockRoute::IpcRouterClockRoute(IIpcCommandRoutes& ipc)
    : m_Ipc(ipc),
      m_Route(ipc.RegisterControlCommandRoute(kControlRouterTime, [current = m_Current](
                                                                      const ksbcommand::BCommandPtr& command) {
        std::shared_ptr<IpcRouterClock> clock;
        {
          std::lock_guard lock(current->mutex);
          clock = current->clock.lock();
        }
        if (!clock) {
          kslogging::Log(kslogging::Warning, L"InterProcessBase::Receive_RouterTime() No clock.");
          return;
        }
        clock->ReceviedRouterTime(*command);
      })) {}

std::shared_ptr<IpcRouterClock> IpcRouterClockRoute::Subscribe(IpcRouterClock::SendFunction send,
                                                               IpcRouterClock::ConnectedPredicate connected) {
  std::shared_ptr<IpcRouterClock> clock;
  bool created = false;
  {
    std::lock_guard lock(m_Current->mutex);
    clock = m_Current->clock.lock();
    if (!clock) {
      clock = std::make_shared<IpcRouterClock>(std::move(send), std::move(connected));
      m_Current->clock = clock;
      created = true;
    }
  }
  if (created) {
    // Sent without the lock: the send may run the IPC object's own dispatch.
    clock->Subscribe();
    std::weak_ptr<IpcRouterClock> weakClock = clock;
    ksstd::SignalConnection connection = m_Ipc.ConnectConnected([weakClock] {
      if (auto c = weakClock.lock()) {
        c->Subscribe();
      }
    });
    std::lock_guard lock(m_ResubscribeMutex);
    m_Resubscribe = std::move(connection);
  }
  return clock;
}

}  // namespace ksinterprocessbase
