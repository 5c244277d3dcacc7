#pragma once

// The machine's and this process's processor load, sampled from /proc/stat
// and /proc/self/stat every second while started, with short histories.
//
// States: Created (nothing sampled) -> Start -> Sampling (a one-second
// recurring timer calls Update; the timer's callback keeps the meter alive)
// -> Stop -> Stopped (the histories stay; Start samples again). Update may
// also be called directly. Readers may run on any thread.
//
// Lock order: m_Mutex is the only lock; no callback runs under it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace ksasyncwrapper {
class IRecurringTimer;
class IRecurringTimerFactory;
}  // namespace ksasyncwrapper

namespace kssystem {

// Counters in clock ticks.
struct CpuSample {
  std::uint64_t user = 0;           // user + nice
  std::uint64_t system = 0;         // system + irq + softirq + steal
  std::uint64_t idle = 0;           // idle + iowait
  std::uint64_t processUser = 0;    // utime
  std::uint64_t processSystem = 0;  // stime
};

// Percentages of the machine's elapsed time between two samples.
struct CpuLoad {
  std::int32_t total = 0;
  std::int32_t user = 0;
  std::int32_t system = 0;
  std::int32_t processUser = 0;
  std::int32_t processSystem = 0;
};

// Nothing when no machine time passed between the samples (or the counters
// went backwards, as after a counter reset).
bool ComputeCpuLoad(const CpuSample& before, const CpuSample& after, CpuLoad& load);

class ICpuMeter {
 public:
  virtual ~ICpuMeter() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Update() = 0;
  virtual std::int32_t GetLastCpuUsage() const = 0;
  // Averages of the newest min(n, held) entries; 0 when there are none.
  virtual std::int32_t GetAverageCpuUsage(std::size_t n) const = 0;
  virtual std::int32_t GetAverageUserUsage(std::size_t n) const = 0;
  virtual std::int32_t GetAverageSystemUsage(std::size_t n) const = 0;
  virtual std::int32_t GetAverageProcessUsage(std::size_t n) const = 0;
  virtual std::int32_t GetAverageProcessUserUsage(std::size_t n) const = 0;
  virtual std::int32_t GetAverageProcessSystemUsage(std::size_t n) const = 0;
  virtual bool ReadSample(CpuSample& sample) const = 0;
};

class CpuMeter : public ICpuMeter, public std::enable_shared_from_this<CpuMeter> {
 public:
  static constexpr std::uint64_t kDefaultHistoryLength = 10;

  // A meter on the process-wide recurring timers and the machine's files.
  static std::shared_ptr<CpuMeter> Create();
  static std::shared_ptr<CpuMeter> Create(std::uint64_t historyLength);
  // `timerFactory` makes the sampling timer; `fileRoot` is put in front of
  // the /proc paths.
  static std::shared_ptr<CpuMeter> Create(std::uint64_t historyLength,
                                          std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> timerFactory,
                                          std::string fileRoot = std::string());

  ~CpuMeter() override;

  // Requires ownership by a shared pointer (std::bad_weak_ptr otherwise).
  void Start() override;
  void Stop() override;
  // One sample; the first one after construction measures since boot.
  void Update() override;
  std::int32_t GetLastCpuUsage() const override;
  std::int32_t GetAverageCpuUsage(std::size_t n) const override;
  std::int32_t GetAverageUserUsage(std::size_t n) const override;
  std::int32_t GetAverageSystemUsage(std::size_t n) const override;
  std::int32_t GetAverageProcessUsage(std::size_t n) const override;
  std::int32_t GetAverageProcessUserUsage(std::size_t n) const override;
  std::int32_t GetAverageProcessSystemUsage(std::size_t n) const override;

 protected:
  CpuMeter(std::uint64_t historyLength, std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> timerFactory);

 private:
  using History = std::deque<std::int32_t>;
  std::int32_t Average(const History& history, std::size_t n) const;

  History m_TotalHistory;
  History m_UserHistory;
  History m_SystemHistory;
  History m_ProcessUserHistory;
  History m_ProcessSystemHistory;
  mutable std::mutex m_Mutex;
  std::shared_ptr<ksasyncwrapper::IRecurringTimer> m_Timer;
  CpuSample m_Previous;
  const std::uint64_t m_HistoryLength;
  const std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> m_TimerFactory;
};

class CpuMeterLin : public CpuMeter {
 public:
  CpuMeterLin(std::uint64_t historyLength, std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> timerFactory,
              std::string fileRoot);

  // /proc/stat's "cpu" line and this process's utime and stime; false (and
  // an Error line) when either cannot be read.
  bool ReadSample(CpuSample& sample) const override;

 private:
  const std::string m_FileRoot;
};

}  // namespace kssystem
