#pragma once

// The performance-measurement module (module type 4): a shared way for every
// component to time operations and to write timings and free text lines
// into a log file of their own ("performanceLog.txt" in the log directory).
//
// Lines are queued by the caller and written by the module's writer thread,
// so a component that logs never waits for the disk. Every line starts with
// the local time ("%x %X - ") of the moment it is written.
//
// States: created (no writer) -> running (Start: the writer opened the file
// and wrote the start banner) -> stopped (Stop: the writer was interrupted
// and joined; lines still queued are dropped). Lines queued while no writer
// runs are accepted and never written. Destroying a running module stops it.
//
// Components reach it through the module manager (GetModule with type 4)
// and IPerformanceMeasurementConsumer. The consumer holds the module weakly:
// after the module is gone its calls do nothing.
//
// Durations are measured on the steady clock, so changes of the system time
// do not distort them, and a duration beyond the 32-bit range of
// nanoseconds (about 2.1 s) saturates at that range instead of wrapping.
//
// Threads: any thread may call the consumer and the logging operations; one
// owner drives Start and Stop. The queue mutex guards only the queue (the
// writer holds it to wait and to take the whole queue, never while it
// writes); the measurement mutex guards the open measurements.

#include "agent/framework/out_of_session_module.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kssystem {
class CThread;
}
namespace ksclientkeepalive {
class KSRouterClock;
}

namespace ksvornick::PerformanceMeasurement {

class IPerformanceMeasurement : public IOutOfSessionModule {
 public:
  // Queues one line each.
  virtual void LogText(const std::string& text) = 0;
  // "<name> - <detail> - <count> ms".
  virtual void LogDurationMs(const std::string& name, const std::string& detail, std::int64_t count) = 0;
  // "<name> - <detail> - <count> ns".
  virtual void LogDurationNs(const std::string& name, const std::string& detail, std::int64_t count) = 0;
  // Not-a-date-time while the router time is unknown or there is no clock.
  virtual boost::posix_time::ptime GetRouterTime() = 0;
};

class IPerformanceMeasurementConsumer : public IOutOfSessionModuleConsumer {
 public:
  virtual OutOfSessionModuleType GetModuleType() = 0;
  virtual void LogText(const std::string& text) = 0;
  virtual void LogDurationMs(const std::string& name, const std::string& detail, std::int64_t count) = 0;
  // Logs the count in whole milliseconds (truncated toward zero).
  virtual void LogDurationNsAsMs(const std::string& name, const std::string& detail, std::int32_t nanoseconds) = 0;
  virtual void LogDurationNs(const std::string& name, const std::string& detail, std::int64_t count) = 0;
  // Not-a-date-time when the module is gone.
  virtual boost::posix_time::ptime GetRouterTime() = 0;
  // A new braced random UUID that no open measurement uses.
  virtual std::string StartMeasurement() = 0;
  // Nanoseconds since StartMeasurement of that ID, saturated to the 32-bit
  // range; the ID is closed. 0 for an unknown (or already stopped) ID.
  virtual std::int32_t StopMeasurement(const std::string& measurementId) = 0;
};

// The clocks the module reads; tests replace them.
struct Clocks {
  // Measurement durations.
  std::function<std::chrono::steady_clock::time_point()> steadyNow = [] { return std::chrono::steady_clock::now(); };
  // The time prefix of each written line, shown in local time.
  std::function<std::chrono::system_clock::time_point()> wallNow = [] { return std::chrono::system_clock::now(); };
};

struct LogThreadPayload;
class PerformanceMeasurement;

class PerformanceMeasurementConsumer : public IPerformanceMeasurementConsumer {
 public:
  PerformanceMeasurementConsumer(std::weak_ptr<PerformanceMeasurement> module,
                                 std::function<std::chrono::steady_clock::time_point()> steadyNow);

  OutOfSessionModuleType GetModuleType() override { return OutOfSessionModuleType::PerformanceMeasurement; }
  void LogText(const std::string& text) override;
  void LogDurationMs(const std::string& name, const std::string& detail, std::int64_t count) override;
  void LogDurationNsAsMs(const std::string& name, const std::string& detail, std::int32_t nanoseconds) override;
  void LogDurationNs(const std::string& name, const std::string& detail, std::int64_t count) override;
  boost::posix_time::ptime GetRouterTime() override;
  std::string StartMeasurement() override;
  std::int32_t StopMeasurement(const std::string& measurementId) override;

 private:
  const std::weak_ptr<PerformanceMeasurement> m_Module;
  const std::function<std::chrono::steady_clock::time_point()> m_SteadyNow;
  std::mutex m_MeasurementMutex;
  // Start of each open measurement, in steady-clock nanoseconds.
  std::map<std::string, std::int64_t> m_Measurements;
};

class PerformanceMeasurement : public IPerformanceMeasurement {
 public:
  // The module with its consumer. `routerClock` may be empty.
  static std::shared_ptr<PerformanceMeasurement> Create(const std::string& logFilePath,
                                                        std::shared_ptr<ksclientkeepalive::KSRouterClock> routerClock,
                                                        Clocks clocks = {});
  ~PerformanceMeasurement() override;

  PerformanceMeasurement(const PerformanceMeasurement&) = delete;
  PerformanceMeasurement& operator=(const PerformanceMeasurement&) = delete;

  // Starts the writer; a running writer is kept. A refused thread throws
  // boost::thread_resource_error.
  bool Start() override;
  // Interrupts the writer and waits for its end.
  void Stop() override;
  std::int64_t GetShutdownGraceSeconds() override { return 0; }
  OutOfSessionModuleType GetModuleType() override { return OutOfSessionModuleType::PerformanceMeasurement; }
  std::shared_ptr<IOutOfSessionModuleConsumer> GetConsumer() override;

  void LogText(const std::string& text) override;
  void LogDurationMs(const std::string& name, const std::string& detail, std::int64_t count) override;
  void LogDurationNs(const std::string& name, const std::string& detail, std::int64_t count) override;
  boost::posix_time::ptime GetRouterTime() override;

 private:
  PerformanceMeasurement(const std::string& logFilePath, std::shared_ptr<ksclientkeepalive::KSRouterClock> routerClock,
                         Clocks clocks);
  void Queue(std::string line);

  std::shared_ptr<PerformanceMeasurementConsumer> m_Consumer;
  std::unique_ptr<kssystem::CThread> m_LogThread;
  const std::shared_ptr<LogThreadPayload> m_Payload;
  const std::shared_ptr<ksclientkeepalive::KSRouterClock> m_RouterClock;
};

}  // namespace ksvornick::PerformanceMeasurement
