#include "base/timers.h"

#include "base/logging.h"
#include "base/timers_impl.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <exception>

namespace ksasyncwrapper {

namespace {

// expiry - now without overflow: a timer clamped to the far ends of the
// clock must not turn into undefined arithmetic here.
ISteadyTimer::Duration SaturatingDifference(const ISteadyTimer::TimePoint& a,
                                            const ISteadyTimer::TimePoint& b) {
  ISteadyTimer::Duration::rep result = 0;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(),
                             &result)) {
    return a < b ? ISteadyTimer::Duration::min() : ISteadyTimer::Duration::max();
  }
  return ISteadyTimer::Duration(result);
}

// Handlers of registered timers run on a worker; an exception must not
// leave them, or it would end the worker thread and with it the process.
void CallGuarded(const TimerHandler& handler, const boost::system::error_code& error) {
  try {
    handler(error);
  } catch (const std::exception& e) {
    kslogging::WriteLogException(L"SingleShotTimerRegistrar: timer handler failed", e);
  } catch (...) {
    kslogging::WriteLog(L"SingleShotTimerRegistrar: timer handler failed with an unknown exception",
                        kslogging::Error);
  }
}

}  // namespace

// --- AsioSteadyTimer ---------------------------------------------------------

ISteadyTimer::Duration AsioSteadyTimer::ExpiresFromNow() const {
  return SaturatingDifference(m_Timer.expiry(), Clock::now());
}

std::size_t AsioSteadyTimer::ExpiresAfter(const Duration& duration) {
  return m_Timer.expires_after(duration);
}

ISteadyTimer::TimePoint AsioSteadyTimer::Expiry() const { return m_Timer.expiry(); }

std::size_t AsioSteadyTimer::ExpiresAt(const TimePoint& expiry) {
  return m_Timer.expires_at(expiry);
}

void AsioSteadyTimer::AsyncWait(const TimerHandler& handler) { m_Timer.async_wait(handler); }

std::size_t AsioSteadyTimer::Cancel() { return m_Timer.cancel(); }

// --- AsioDeadlineTimer -------------------------------------------------------

boost::posix_time::time_duration AsioDeadlineTimer::ExpiresFromNow() const {
  return m_Timer.expires_from_now();
}

std::size_t AsioDeadlineTimer::ExpiresFromNow(const boost::posix_time::time_duration& duration) {
  return m_Timer.expires_from_now(duration);
}

boost::posix_time::ptime AsioDeadlineTimer::ExpiresAt() const { return m_Timer.expires_at(); }

std::size_t AsioDeadlineTimer::ExpiresAt(const boost::posix_time::ptime& expiry) {
  return m_Timer.expires_at(expiry);
}

void AsioDeadlineTimer::AsyncWait(const TimerHandler& handler) { m_Timer.async_wait(handler); }

std::size_t AsioDeadlineTimer::Cancel(boost::system::error_code& error) {
  try {
    error.clear();
    return m_Timer.cancel();
  } catch (const boost::system::system_error& e) {
    error = e.code();
    return 0;
  }
}

std::size_t AsioDeadlineTimer::Cancel() { return m_Timer.cancel(); }

// --- factories ---------------------------------------------------------------

std::unique_ptr<ISteadyTimerFactory> AsioSteadyTimerFactory::Clone() const {
  return std::make_unique<AsioSteadyTimerFactory>(*m_Pool);
}

std::unique_ptr<ISteadyTimer> AsioSteadyTimerFactory::Create() {
  return std::make_unique<AsioSteadyTimer>(m_Pool->GetIOService());
}

AsioDeadlineTimerFactory::AsioDeadlineTimerFactory(IIOServiceImpl& pool)
    : m_IOContext(&pool.GetIOService()) {}

std::unique_ptr<IDeadlineTimerFactory> AsioDeadlineTimerFactory::Clone() const {
  return std::make_unique<AsioDeadlineTimerFactory>(*m_IOContext);
}

std::shared_ptr<IDeadlineTimer> AsioDeadlineTimerFactory::CreateShared() {
  return std::make_shared<AsioDeadlineTimer>(*m_IOContext);
}

std::unique_ptr<IDeadlineTimer> AsioDeadlineTimerFactory::Create() {
  return std::make_unique<AsioDeadlineTimer>(*m_IOContext);
}

// --- SingleShotTimerRegistrar ------------------------------------------------

SingleShotTimerRegistrar::SingleShotTimerRegistrar(
    std::unique_ptr<ISteadyTimerFactory> timerFactory)
    : m_TimerFactory(std::move(timerFactory)) {}

SingleShotTimerRegistrar::~SingleShotTimerRegistrar() { Shutdown(); }

void SingleShotTimerRegistrar::RegisterTimer(const std::function<void()>& function,
                                             const std::chrono::nanoseconds& delay) {
  std::lock_guard lock(m_Mutex);
  if (!function) {
    return;
  }
  StartTimer(
      [function](const boost::system::error_code& error) {
        // Cancellation and every other failure are silent for this form.
        if (!error) {
          CallGuarded([&function](const boost::system::error_code&) { function(); }, error);
        }
      },
      delay);
}

void SingleShotTimerRegistrar::RegisterTimer(const TimerHandler& handler,
                                             const std::chrono::nanoseconds& delay) {
  if (!handler) {
    return;
  }
  bool started = false;
  {
    std::lock_guard lock(m_Mutex);
    started = StartTimer(
        [handler](const boost::system::error_code& error) { CallGuarded(handler, error); },
        delay);
  }
  if (!started) {
    // Called after the mutex is released, so the handler may use the
    // registrar again.
    handler(boost::asio::error::operation_aborted);
  }
}

bool SingleShotTimerRegistrar::StartTimer(const TimerHandler& handler,
                                          const std::chrono::nanoseconds& delay) {
  if (!m_Active) {
    return false;
  }
  std::shared_ptr<ISteadyTimer> timer = m_TimerFactory->Create();
  {
    std::lock_guard registryLock(m_RegistryMutex);
    std::erase_if(m_Registry, [](const std::weak_ptr<ISteadyTimer>& entry) { return entry.expired(); });
    m_Registry.push_back(timer);
  }
  timer->ExpiresAfter(delay);
  // The pending wait holds the only owning reference: the timer lives until
  // its handler has run.
  timer->AsyncWait([timer, handler](const boost::system::error_code& error) { handler(error); });
  return true;
}

void SingleShotTimerRegistrar::CancelPendingTimers() {
  std::lock_guard lock(m_Mutex);
  CancelPendingTimersImpl();
}

void SingleShotTimerRegistrar::Shutdown() {
  std::lock_guard lock(m_Mutex);
  m_Active = false;
  CancelPendingTimersImpl();
}

void SingleShotTimerRegistrar::CancelPendingTimersImpl() {
  std::vector<std::weak_ptr<ISteadyTimer>> snapshot;
  {
    std::lock_guard registryLock(m_RegistryMutex);
    std::erase_if(m_Registry, [](const std::weak_ptr<ISteadyTimer>& entry) { return entry.expired(); });
    snapshot = m_Registry;
  }
  for (const auto& entry : snapshot) {
    if (auto timer = entry.lock()) {
      timer->Cancel();
    }
  }
}

std::size_t SingleShotTimerRegistrar::LiveTimerCount() const {
  std::lock_guard registryLock(m_RegistryMutex);
  return static_cast<std::size_t>(
      std::count_if(m_Registry.begin(), m_Registry.end(),
                    [](const std::weak_ptr<ISteadyTimer>& entry) { return !entry.expired(); }));
}

std::size_t SingleShotTimerRegistrar::RegistrySize() const {
  std::lock_guard registryLock(m_RegistryMutex);
  return m_Registry.size();
}

}  // namespace ksasyncwrapper
