#include "system/facts/cpu_meter.h"

#include "base/log_format.h"
#include "base/recurring_timer.h"
#include "system/file_handles.h"
#include "system/machineid/stdio_lines.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <numeric>
#include <utility>

namespace kssystem {

namespace {

std::int32_t Percent(std::uint64_t part, std::uint64_t whole) {
  return static_cast<std::int32_t>(part * 100 / whole);
}

void Append(std::deque<std::int32_t>& history, std::int32_t value, std::uint64_t length) {
  history.push_back(value);
  while (history.size() > length) {
    history.pop_front();
  }
}

std::string FirstLine(const std::string& path) {
  std::string first;
  StdioFile file(path, StdioFile::kRead);
  if (file.IsOpen()) {
    ksmidhandling::internal::ReadLinesUntil(file.GetStream(), [&first](const std::string& line) {
      first = line;
      return true;
    });
  }
  return first;
}

}  // namespace

bool ComputeCpuLoad(const CpuSample& before, const CpuSample& after, CpuLoad& load) {
  // A counter that went backwards would wrap to a huge difference and give
  // percentages in the millions; such a pair says nothing about the load.
  if (after.user < before.user || after.system < before.system || after.idle < before.idle ||
      after.processUser < before.processUser || after.processSystem < before.processSystem) {
    return false;
  }
  const std::uint64_t user = after.user - before.user;
  const std::uint64_t system = after.system - before.system;
  const std::uint64_t elapsed = user + system + (after.idle - before.idle);
  if (elapsed == 0) {
    return false;
  }
  load.total = Percent(user + system, elapsed);
  load.user = Percent(user, elapsed);
  load.system = Percent(system, elapsed);
  load.processUser = Percent(after.processUser - before.processUser, elapsed);
  load.processSystem = Percent(after.processSystem - before.processSystem, elapsed);
  return true;
}

std::shared_ptr<CpuMeter> CpuMeter::Create() { return Create(kDefaultHistoryLength); }

std::shared_ptr<CpuMeter> CpuMeter::Create(std::uint64_t historyLength) {
  return Create(historyLength, std::make_unique<ksasyncwrapper::RecurringTimerFactory>());
}

std::shared_ptr<CpuMeter> CpuMeter::Create(std::uint64_t historyLength,
                                           std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> timerFactory,
                                           std::string fileRoot) {
  return std::make_shared<CpuMeterLin>(historyLength, std::move(timerFactory), std::move(fileRoot));
}

CpuMeter::CpuMeter(std::uint64_t historyLength, std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> timerFactory)
    : m_HistoryLength(historyLength), m_TimerFactory(std::move(timerFactory)) {}

CpuMeter::~CpuMeter() = default;

void CpuMeter::Start() {
  std::shared_ptr<CpuMeter> self = shared_from_this();
  // The callback runs on the shared pool, where nothing would catch for it.
  auto callback = [self] {
    try {
      self->Update();
    } catch (const std::exception& e) {
      kslogging::WriteLogException(L"CpuMeter: update failed", e);
    }
  };
  std::shared_ptr<ksasyncwrapper::IRecurringTimer> timer =
      m_TimerFactory->Create(callback, std::chrono::seconds(1), true, true, false);
  std::shared_ptr<ksasyncwrapper::IRecurringTimer> previous;
  {
    std::lock_guard lock(m_Mutex);
    previous = std::exchange(m_Timer, std::move(timer));
  }
  if (previous) {
    previous->Dispose();
  }
}

void CpuMeter::Stop() {
  // Disposing drops the callback, which may hold the last other reference.
  std::shared_ptr<CpuMeter> keepAlive = weak_from_this().lock();
  std::shared_ptr<ksasyncwrapper::IRecurringTimer> timer;
  {
    std::lock_guard lock(m_Mutex);
    timer = std::move(m_Timer);
  }
  // Outside the lock: a timer may wait for a running callback, which takes it.
  if (timer) {
    timer->Dispose();
  }
}

void CpuMeter::Update() {
  CpuSample sample;
  if (!ReadSample(sample)) {
    return;
  }
  std::lock_guard lock(m_Mutex);
  CpuLoad load;
  const bool measured = ComputeCpuLoad(m_Previous, sample, load);
  m_Previous = sample;
  if (!measured) {
    return;
  }
  Append(m_TotalHistory, load.total, m_HistoryLength);
  Append(m_UserHistory, load.user, m_HistoryLength);
  Append(m_SystemHistory, load.system, m_HistoryLength);
  Append(m_ProcessUserHistory, load.processUser, m_HistoryLength);
  Append(m_ProcessSystemHistory, load.processSystem, m_HistoryLength);
}

std::int32_t CpuMeter::Average(const History& history, std::size_t n) const {
  const std::size_t m = std::min(n, history.size());
  if (m == 0) {
    return 0;
  }
  const std::int64_t sum = std::accumulate(history.end() - static_cast<std::ptrdiff_t>(m), history.end(),
                                           std::int64_t{0});
  return static_cast<std::int32_t>(sum / static_cast<std::int64_t>(m));
}

std::int32_t CpuMeter::GetLastCpuUsage() const {
  std::lock_guard lock(m_Mutex);
  return m_TotalHistory.empty() ? 0 : m_TotalHistory.back();
}

std::int32_t CpuMeter::GetAverageCpuUsage(std::size_t n) const {
  std::lock_guard lock(m_Mutex);
  return Average(m_TotalHistory, n);
}

std::int32_t CpuMeter::GetAverageUserUsage(std::size_t n) const {
  std::lock_guard lock(m_Mutex);
  return Average(m_UserHistory, n);
}

std::int32_t CpuMeter::GetAverageSystemUsage(std::size_t n) const {
  std::lock_guard lock(m_Mutex);
  return Average(m_SystemHistory, n);
}

std::int32_t CpuMeter::GetAverageProcessUsage(std::size_t n) const {
  return GetAverageProcessUserUsage(n) + GetAverageProcessSystemUsage(n);
}

std::int32_t CpuMeter::GetAverageProcessUserUsage(std::size_t n) const {
  std::lock_guard lock(m_Mutex);
  return Average(m_ProcessUserHistory, n);
}

std::int32_t CpuMeter::GetAverageProcessSystemUsage(std::size_t n) const {
  std::lock_guard lock(m_Mutex);
  return Average(m_ProcessSystemHistory, n);
}

CpuMeterLin::CpuMeterLin(std::uint64_t historyLength,
                         std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> timerFactory, std::string fileRoot)
    : CpuMeter(historyLength, std::move(timerFactory)), m_FileRoot(std::move(fileRoot)) {}

bool CpuMeterLin::ReadSample(CpuSample& sample) const {
  unsigned long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  const std::string stat = FirstLine(m_FileRoot + "/proc/stat");
  if (std::sscanf(stat.c_str(), "cpu %lu %lu %lu %lu %lu %lu %lu %lu", &user, &nice, &system, &idle, &iowait, &irq,
                  &softirq, &steal) != 8) {
    kslogging::Log(kslogging::Error, L"CpuMeter: read stat failed.");
    return false;
  }

  // The process name may itself hold ")", so the fields start after the last one.
  const std::string selfStat = FirstLine(m_FileRoot + "/proc/self/stat");
  const std::size_t nameEnd = selfStat.rfind(')');
  unsigned long utime = 0, stime = 0;
  if (nameEnd == std::string::npos ||
      std::sscanf(selfStat.c_str() + nameEnd, ") %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2) {
    kslogging::Log(kslogging::Error, L"CpuMeter: read self stat failed.");
    return false;
  }

  sample.user = static_cast<std::uint64_t>(user) + nice;
  sample.system = static_cast<std::uint64_t>(system) + irq + softirq + steal;
  sample.idle = static_cast<std::uint64_t>(idle) + iowait;
  sample.processUser = utime;
  sample.processSystem = stime;
  return true;
}

}  // namespace kssystem
