#include "agent/framework/performance/performance_measurement.h"

#include "base/uuid_text.h"
#include "net/network/keep_alive_client.h"
#include "system/named_thread.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>

namespace ksvornick::PerformanceMeasurement {

// Shared by the module and its writer thread, so a writer that outlives a
// stop request still has valid state.
struct LogThreadPayload {
  std::filesystem::path logFilePath;
  std::deque<std::string> queue;
  // Boost's, so that the writer's wait is an interruption point.
  boost::mutex queueMutex;
  boost::condition_variable queued;
  // Set by Stop: lines that no writer will ever take are not kept.
  bool stopped = false;
  std::function<std::chrono::system_clock::time_point()> wallNow;
};

namespace {

constexpr char kStartBanner[] = "-------------------------   Startup -------------------------";
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;

std::string TimePrefix(const LogThreadPayload& payload) {
  const std::time_t now = std::chrono::system_clock::to_time_t(payload.wallNow());
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[128];
  const std::size_t length = std::strftime(buffer, sizeof(buffer), "%x %X - ", &local);
  return std::string(buffer, length);
}

std::string TimingLine(const std::string& name, const std::string& detail, std::int64_t count, const char* unit) {
  return name + " - " + detail + " - " + std::to_string(count) + unit;
}

// The writer thread's body. Ends at the first interruption: while it waits
// for lines or between two written lines.
void WriteLog(const std::shared_ptr<LogThreadPayload>& payload) {
  kssystem::RunNamedThread(L"PerformanceLogWriter");
  // A file that cannot be opened leaves the stream failed: every write is
  // then dropped without a word, as the log is only a developer's aid.
  std::ofstream file(payload->logFilePath, std::ios::out | std::ios::app);
  file << TimePrefix(*payload) << kStartBanner << '\n';
  file.flush();
  try {
    while (!boost::this_thread::interruption_requested()) {
      std::deque<std::string> lines;
      {
        boost::unique_lock lock(payload->queueMutex);
        while (payload->queue.empty()) {
          payload->queued.wait(lock);
        }
        lines.swap(payload->queue);
      }
      for (const std::string& line : lines) {
        boost::this_thread::interruption_point();
        file << TimePrefix(*payload) << line << '\n';
      }
      file.flush();
    }
  } catch (const boost::thread_interrupted&) {
    // Stop: what is still queued is dropped.
  }
}

std::int64_t SteadyNanoseconds(const std::function<std::chrono::steady_clock::time_point()>& now) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
}

std::int32_t SaturateToInt32(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

// --- PerformanceMeasurementConsumer ---

PerformanceMeasurementConsumer::PerformanceMeasurementConsumer(
    std::weak_ptr<PerformanceMeasurement> module, std::function<std::chrono::steady_clock::time_point()> steadyNow)
    : m_Module(std::move(module)), m_SteadyNow(std::move(steadyNow)) {}

void PerformanceMeasurementConsumer::LogText(const std::string& text) {
  if (const auto module = m_Module.lock()) {
    module->LogText(text);
  }
}

void PerformanceMeasurementConsumer::LogDurationMs(const std::string& name, const std::string& detail,
                                                   std::int64_t count) {
  if (const auto module = m_Module.lock()) {
    module->LogDurationMs(name, detail, count);
  }
}

void PerformanceMeasurementConsumer::LogDurationNsAsMs(const std::string& name, const std::string& detail,
                                                       std::int32_t nanoseconds) {
  if (const auto module = m_Module.lock()) {
    module->LogDurationMs(name, detail, nanoseconds / kNanosecondsPerMillisecond);
  }
}

void PerformanceMeasurementConsumer::LogDurationNs(const std::string& name, const std::string& detail,
                                                   std::int64_t count) {
  if (const auto module = m_Module.lock()) {
    module->LogDurationNs(name, detail, count);
  }
}

boost::posix_time::ptime PerformanceMeasurementConsumer::GetRouterTime() {
  if (const auto module = m_Module.lock()) {
    return module->GetRouterTime();
  }
  return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
}

std::string PerformanceMeasurementConsumer::StartMeasurement() {
  std::lock_guard lock(m_MeasurementMutex);
  std::string id;
  do {
    id = ksstd::CreateRandomUuidString(0);
  } while (m_Measurements.count(id) != 0);
  m_Measurements.emplace(id, SteadyNanoseconds(m_SteadyNow));
  return id;
}

std::int32_t PerformanceMeasurementConsumer::StopMeasurement(const std::string& measurementId) {
  std::lock_guard lock(m_MeasurementMutex);
  const auto found = m_Measurements.find(measurementId);
  if (found == m_Measurements.end()) {
    return 0;
  }
  const std::int64_t elapsed = SteadyNanoseconds(m_SteadyNow) - found->second;
  m_Measurements.erase(found);
  return SaturateToInt32(elapsed);
}

// --- PerformanceMeasurement ---

std::shared_ptr<PerformanceMeasurement> PerformanceMeasurement::Create(
    const std::string& logFilePath, std::shared_ptr<ksclientkeepalive::KSRouterClock> routerClock, Clocks clocks) {
  auto steadyNow = clocks.steadyNow;
  std::shared_ptr<PerformanceMeasurement> module(
      new PerformanceMeasurement(logFilePath, std::move(routerClock), std::move(clocks)));
  module->m_Consumer = std::make_shared<PerformanceMeasurementConsumer>(module, std::move(steadyNow));
  return module;
}

PerformanceMeasurement::PerformanceMeasurement(const std::string& logFilePath,
                                               std::shared_ptr<ksclientkeepalive::KSRouterClock> routerClock,
                                               Clocks clocks)
    : m_Payload(std::make_shared<LogThreadPayload>()), m_RouterClock(std::move(routerClock)) {
  m_Payload->logFilePath = logFilePath;
  m_Payload->wallNow = std::move(clocks.wallNow);
}

PerformanceMeasurement::~PerformanceMeasurement() {
  // A writer left running would wait for lines forever and its join would
  // never return.
  Stop();
}

bool PerformanceMeasurement::Start() {
  if (m_LogThread) {
    return true;
  }
  {
    boost::lock_guard lock(m_Payload->queueMutex);
    m_Payload->stopped = false;
  }
  auto thread = std::make_unique<kssystem::CThread>([payload = m_Payload] { WriteLog(payload); });
  thread->RunThread();
  m_LogThread = std::move(thread);
  return true;
}

void PerformanceMeasurement::Stop() {
  if (!m_LogThread) {
    return;
  }
  m_LogThread->Interrupt();
  m_LogThread->weakJoin(true);
  m_LogThread.reset();
  boost::lock_guard lock(m_Payload->queueMutex);
  m_Payload->stopped = true;
  m_Payload->queue.clear();
}

std::shared_ptr<IOutOfSessionModuleConsumer> PerformanceMeasurement::GetConsumer() { return m_Consumer; }

void PerformanceMeasurement::LogText(const std::string& text) { Queue(text); }

void PerformanceMeasurement::LogDurationMs(const std::string& name, const std::string& detail, std::int64_t count) {
  Queue(TimingLine(name, detail, count, " ms"));
}

void PerformanceMeasurement::LogDurationNs(const std::string& name, const std::string& detail, std::int64_t count) {
  Queue(TimingLine(name, detail, count, " ns"));
}

boost::posix_time::ptime PerformanceMeasurement::GetRouterTime() {
  if (!m_RouterClock) {
    return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  }
  return m_RouterClock->GetTime();
}

void PerformanceMeasurement::Queue(std::string line) {
  {
    boost::lock_guard lock(m_Payload->queueMutex);
    if (m_Payload->stopped) {
      return;
    }
    m_Payload->queue.push_back(std::move(line));
  }
  m_Payload->queued.notify_one();
}

}  // namespace ksvornick::PerformanceMeasurement
