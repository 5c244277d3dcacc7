#include "base/recurring_timer.h"

#include "base/logging.h"
#include "base/timers_impl.h"

#include <boost/asio/error.hpp>

#include <exception>
#include <map>
#include <vector>

namespace ksasyncwrapper {

namespace {

// Every started timer, by address, so StopAllRecurringTimers can reach them.
struct Registry {
  std::mutex mutex;
  std::map<const RecurringTimer*, std::shared_ptr<RecurringTimer>> timers;
  bool closed = false;
};

// Never destroyed: workers of the shared pool keep running while static
// objects are destroyed at exit, and a timer firing then still needs it.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Makes sure the registry exists before main runs, as the first Start may
// come from any thread.
[[maybe_unused]] const Registry& g_RegistryAtStartup = GetRegistry();

ISteadyTimer::TimePoint SaturatingAdd(const ISteadyTimer::TimePoint& point,
                                      const std::chrono::nanoseconds& interval) {
  ISteadyTimer::Duration::rep result = 0;
  if (__builtin_add_overflow(point.time_since_epoch().count(),
                             std::chrono::duration_cast<ISteadyTimer::Duration>(interval).count(),
                             &result)) {
    return interval.count() > 0 ? ISteadyTimer::TimePoint::max() : ISteadyTimer::TimePoint::min();
  }
  return ISteadyTimer::TimePoint(ISteadyTimer::Duration(result));
}

template <typename Function>
void CallGuarded(const wchar_t* what, Function&& function) {
  try {
    function();
  } catch (const std::exception& e) {
    kslogging::WriteLogException(what, e);
  } catch (...) {
    kslogging::WriteLog(std::wstring(what) + L" with an unknown exception", kslogging::Error);
  }
}

}  // namespace

std::shared_ptr<RecurringTimer> RecurringTimer::Create(const std::function<void()>& callback,
                                                       const std::chrono::nanoseconds& interval,
                                                       bool repeat, bool fixedRate) {
  return std::make_shared<RecurringTimer>(PrivateTag{}, callback, interval, repeat, fixedRate);
}

RecurringTimer::RecurringTimer(PrivateTag, const std::function<void()>& callback,
                               const std::chrono::nanoseconds& interval, bool repeat,
                               bool fixedRate)
    : m_Timer(std::make_unique<AsioSteadyTimer>(GetIOService())),
      m_Callback(callback),
      m_Interval(interval),
      m_Repeat(repeat),
      m_FixedRate(fixedRate) {}

RecurringTimer::~RecurringTimer() = default;

void RecurringTimer::Start() {
  {
    std::lock_guard lock(m_Mutex);
    m_Stopped = false;
  }
  bool closed = false;
  {
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    closed = registry.closed;
    if (!closed) {
      registry.timers.emplace(this, shared_from_this());
    }
  }
  if (closed) {
    Dispose();
    return;
  }
  StartTimerInternal(true);
}

void RecurringTimer::StartTimerInternal(bool fromStart) {
  std::lock_guard lock(m_Mutex);
  if (m_Stopped) {
    return;
  }
  if (m_FixedRate && !fromStart) {
    m_Timer->ExpiresAt(SaturatingAdd(m_Timer->Expiry(), m_Interval));
  } else {
    // A fixed-rate schedule starts from Start, not from the clock's epoch:
    // counting from the epoch would fire a burst of expiries at once.
    m_Timer->ExpiresAfter(std::chrono::duration_cast<ISteadyTimer::Duration>(m_Interval));
  }
  m_Timer->AsyncWait([self = shared_from_this()](const boost::system::error_code& error) {
    self->OnTimer(error);
  });
}

void RecurringTimer::OnTimer(const boost::system::error_code& error) {
  if (!error) {
    std::function<void()> callback;
    {
      std::lock_guard lock(m_Mutex);
      callback = m_Callback;
    }
    if (callback) {
      CallGuarded(L"RecurringTimer: callback failed", callback);
    }
    if (m_Repeat) {
      CallGuarded(L"RecurringTimer: re-arming failed", [this] { StartTimerInternal(false); });
    }
  }
  Registry& registry = GetRegistry();
  std::lock_guard registryLock(registry.mutex);
  std::lock_guard lock(m_Mutex);
  // A one-shot timer whose wait was cancelled by a re-arming Start still has
  // a wait pending, so it stays reachable by StopAllRecurringTimers.
  const bool cancelledByRearm = error == boost::asio::error::operation_aborted;
  if (m_Stopped || (!m_Repeat && !cancelledByRearm)) {
    registry.timers.erase(this);
  }
}

void RecurringTimer::Stop() {
  std::lock_guard lock(m_Mutex);
  m_Stopped = true;
  m_Timer->Cancel();
}

void RecurringTimer::Dispose() {
  std::function<void()> notification;
  {
    std::lock_guard lock(m_Mutex);
    notification = std::move(m_DisposeCallback);
    m_DisposeCallback = nullptr;
    m_Callback = nullptr;
    m_Stopped = true;
    m_Timer->Cancel();
  }
  if (notification) {
    notification();
  }
}

void RecurringTimer::SetInterval(const std::chrono::nanoseconds& interval) {
  std::lock_guard lock(m_Mutex);
  m_Interval = interval;
}

std::chrono::nanoseconds RecurringTimer::GetInterval() const {
  std::lock_guard lock(m_Mutex);
  return m_Interval;
}

void RecurringTimer::SetDisposeCallback(const std::function<void()>& callback) {
  std::lock_guard lock(m_Mutex);
  m_DisposeCallback = callback;
}

bool RecurringTimer::IsRegistered() const {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.timers.count(this) != 0;
}

std::unique_ptr<IRecurringTimerFactory> RecurringTimerFactory::Clone() const {
  return std::make_unique<RecurringTimerFactory>();
}

std::shared_ptr<IRecurringTimer> RecurringTimerFactory::Create(
    const std::function<void()>& callback, const std::chrono::nanoseconds& interval,
    bool startNow, bool repeat, bool fixedRate) {
  auto timer = RecurringTimer::Create(callback, interval, repeat, fixedRate);
  if (startNow) {
    timer->Start();
  }
  return timer;
}

void StopAllRecurringTimers() {
  std::vector<std::shared_ptr<RecurringTimer>> timers;
  {
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    registry.closed = true;
    for (const auto& [address, timer] : registry.timers) {
      timers.push_back(timer);
    }
  }
  // The registry is closed, so nothing joins it any more; the dispose
  // notifications run without its mutex and may use recurring timers.
  for (const auto& timer : timers) {
    CallGuarded(L"StopAllRecurringTimers: dispose notification failed",
                [&timer] { timer->Dispose(); });
  }
}

}  // namespace ksasyncwrapper
