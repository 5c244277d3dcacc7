#pragma once

// The logging back end: one LoggingImpl writes one log file. The agent makes
// one of them process-wide very early in main (Start), which fills the front
// end's entry table; components may create further loggers for logs of their
// own and write to them through this interface only.
//
// States of a logger:
//   2 undecided (initial): every line is buffered in memory;
//   1 on: lines at or above the threshold go to the file;
//   0 off: nothing is written and buffered lines are dropped.
// Independently, a paused logger buffers every line and keeps its file
// closed (rotation pauses the logger while it moves the file).
//
// The memory buffer holds at most kMaxPendingLines lines and kMaxPendingBytes
// bytes of text; lines beyond that are counted and dropped, and the count is
// written once when the buffer is next flushed to the file.

#include "base/applog/log_info.h"
#include "base/applog/log_paths.h"
#include "base/applog/log_settings.h"
#include "base/applog/log_throttle.h"
#include "base/applog/logfile_posix.h"
#include "base/logging.h"
#include "base/signal.h"

#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksasyncwrapper {
class ISteadyTimer;
class ISteadyTimerFactory;
}  // namespace ksasyncwrapper

namespace kslogging {

// One line as the logger wrote it, delivered to the sinks of AddSink after
// the line reached the file.
struct LoggingData {
  int level = 0;
  std::wstring message;
  std::wstring timeText;
  std::uint32_t processId = 0;
  std::uint64_t threadId = 0;
};

}  // namespace kslogging

namespace ksapplog {

struct LogConfiguration {
  std::wstring fileName;
  // Tried in the same directory when the file name cannot be opened.
  std::wstring secondFileName;
  // The name the current file gets at rotation.
  std::wstring oldFileName;
  // Full path of the open file; empty while no file could be opened.
  std::wstring currentFile;
  std::wstring executablePath;
  std::uint32_t throttleWindowMs = 5000;
  std::uint32_t throttleCount = 5;
  std::uint32_t processIdWidth = 5;
  std::uint32_t threadIdWidth = 10;
  std::uint32_t lineMark = 32;
  std::wstring tag;
  // Ends with a separator.
  std::wstring logDirectory;
  // The first log directory given; the last place tried when opening.
  std::wstring defaultLogDirectory;
};

using LogFilter = std::function<bool(const std::wstring& message)>;
using LogSink = std::function<void(const kslogging::LoggingData&)>;

class ILoggingImpl {
 public:
  virtual ~ILoggingImpl() = default;
  // Valid while the logger lives. Fields change under the logger's lock:
  // read them on the thread that configures the logger.
  virtual LogConfiguration& GetConfiguration() = 0;
  virtual void Shutdown() = 0;
  virtual void SetSettings(std::shared_ptr<ILogSettings> settings) = 0;
  // A provider also enables the size check.
  virtual void SetStartupInfo(std::shared_ptr<kslogging::IStartupInfo> provider) = 0;
  virtual void SetState(int state) = 0;
  virtual bool IsEnabled() const = 0;
  virtual void SetLogDirectory(const std::wstring& directory) = 0;
  virtual void SetFileNames(const std::wstring& fileName, const std::wstring& secondFileName,
                            const std::wstring& oldFileName) = 0;
  virtual void SetFilter(LogFilter filter) = 0;
  virtual void SetLogLevel(int level) = 0;
  virtual int GetLogLevel() const = 0;
  virtual bool IsPaused() const = 0;
  virtual void SetPaused(bool paused) = 0;
  virtual void SetLineMark(std::uint32_t mark) = 0;
  virtual void SetTag(const std::wstring& tag) = 0;
  // An empty time text means now; thread ID 0 means the calling thread.
  virtual void Write(int level, const std::wstring& message, const std::wstring& timeText,
                     bool replay, std::uint64_t threadId) = 0;
  virtual void WriteThrottled(int level, const boost::uuids::uuid& key,
                              const std::wstring& message) = 0;
  virtual void WriteStartupInfo() = 0;
  virtual std::wstring GetCurrentLogFile() const = 0;
  virtual void EnableSizeCheck() = 0;
  // Ends the size check and a pending rotation retry.
  virtual void StopRotation() = 0;
  virtual void SetOpenFlag(int flag) = 0;
  virtual void AddSink(LogSink sink) = 0;
  // Makes `self` (which must own this logger) the process-wide logger.
  virtual void Start(std::shared_ptr<ILoggingImpl> self) = 0;
  // A copy of the log directory, safe from any thread.
  virtual std::wstring GetLogDirectory() const = 0;
};

class LoggingImpl final : public ILoggingImpl {
 public:
  static constexpr std::size_t kMaxPendingLines = 10000;
  static constexpr std::size_t kMaxPendingBytes = 4u << 20;
  // A file that could not be opened is tried again by the first line logged
  // after this long.
  static constexpr std::uint64_t kReopenAfterMs = 299999;
  static constexpr std::chrono::milliseconds kRotationRetry{100};

  // `retryTimers` may be null: rotation retries then run on the shared pool,
  // created only when a retry is needed.
  LoggingImpl(std::unique_ptr<IProcessInformation> process,
              std::unique_ptr<IProductInformation> product, std::unique_ptr<ITimeInformation> time,
              std::unique_ptr<ILogfile> file,
              std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> retryTimers = nullptr);
  ~LoggingImpl() override;
  LoggingImpl(const LoggingImpl&) = delete;
  LoggingImpl& operator=(const LoggingImpl&) = delete;

  LogConfiguration& GetConfiguration() override { return m_Config; }
  void Shutdown() override;
  void SetSettings(std::shared_ptr<ILogSettings> settings) override;
  void SetStartupInfo(std::shared_ptr<kslogging::IStartupInfo> provider) override;
  void SetState(int state) override;
  bool IsEnabled() const override { return m_State.load() == kOn; }
  void SetLogDirectory(const std::wstring& directory) override;
  void SetFileNames(const std::wstring& fileName, const std::wstring& secondFileName,
                    const std::wstring& oldFileName) override;
  void SetFilter(LogFilter filter) override;
  void SetLogLevel(int level) override;
  int GetLogLevel() const override { return m_Threshold.load(); }
  bool IsPaused() const override { return m_Paused.load(); }
  void SetPaused(bool paused) override;
  void SetLineMark(std::uint32_t mark) override;
  void SetTag(const std::wstring& tag) override;
  void Write(int level, const std::wstring& message, const std::wstring& timeText, bool replay,
             std::uint64_t threadId) override;
  void WriteThrottled(int level, const boost::uuids::uuid& key,
                      const std::wstring& message) override;
  void WriteStartupInfo() override;
  std::wstring GetCurrentLogFile() const override;
  void EnableSizeCheck() override;
  void StopRotation() override;
  void SetOpenFlag(int flag) override { m_OpenFlag.store(flag); }
  void AddSink(LogSink sink) override;
  void Start(std::shared_ptr<ILoggingImpl> self) override;
  std::wstring GetLogDirectory() const override;

 private:
  static constexpr int kOff = 0;
  static constexpr int kOn = 1;
  static constexpr int kUndecided = 2;

  struct PendingLine {
    int level;
    std::wstring message;
    std::wstring timeText;
    std::uint64_t threadId;
    // errno when the line was logged, so a replay does not borrow the
    // value of whatever call happens to flush the buffer.
    int lastError;
    // Written whatever the threshold (the start-up table).
    bool always;
  };
  class WriteScope;
  struct RetryGuard;

  void WriteImpl(int level, const std::wstring& message, const std::wstring& timeText,
                 bool replay, std::uint64_t threadId, bool always, int lastError);
  void WriteLocked(int level, const std::wstring& message, const std::wstring& timeText,
                   bool replay, std::uint64_t threadId, bool always, int lastError);
  void Buffer(PendingLine line, bool atFront);
  void DropPending();
  void FlushPending();
  void Reopen();
  std::string BuildLine(int level, const std::wstring& message, const std::wstring& timeText,
                        std::uint64_t threadId, int lastError) const;
  void CheckSize();
  // Runs once the outermost holder released the write lock: the work that
  // calls out of the logger (sinks, rotation through the settings).
  void AfterUnlock(std::vector<kslogging::LoggingData> delivered);
  void Rotate();
  void RotateNow();
  void RetryRotation();
  void ArmRetry();
  void SetPausedForRotation(bool paused);
  void WriteStartupInfoImpl(bool atFront);

  std::shared_ptr<ILogSettings> Settings() const;
  std::shared_ptr<kslogging::IStartupInfo> StartupInfo() const;

  LogConfiguration m_Config;
  std::unique_ptr<IProcessInformation> m_Process;
  std::unique_ptr<IProductInformation> m_Product;
  std::unique_ptr<ITimeInformation> m_Time;
  std::unique_ptr<ILogfile> m_File;

  std::atomic<int> m_State{kUndecided};
  std::atomic<int> m_Threshold{0};
  std::atomic<bool> m_Paused{false};
  std::atomic<int> m_OpenFlag{0};
  std::atomic<bool> m_Inaccessible{false};
  std::atomic<std::uint64_t> m_LastFailedOpen{0};
  // Time text of the last successful open; guarded by the write lock.
  std::wstring m_LastOpenText = L"startup";

  std::atomic<std::shared_ptr<const LogFilter>> m_Filter;

  // Guarded by the write lock.
  std::vector<PendingLine> m_Pending;
  std::size_t m_PendingBytes = 0;
  std::uint64_t m_DroppedLines = 0;
  // Changes whenever the buffer is thrown away, so a replay in progress
  // notices and stops.
  std::uint64_t m_PendingGeneration = 0;
  bool m_Reopening = false;
  int m_WriteDepth = 0;
  std::vector<kslogging::LoggingData> m_Delivered;
  mutable std::recursive_mutex m_WriteMutex;

  mutable std::mutex m_SharedMutex;  // the two shared pointers below
  std::shared_ptr<ILogSettings> m_Settings;
  std::shared_ptr<kslogging::IStartupInfo> m_StartupInfo;

  // Rotation. m_Rotating is the rotation lock: only ever tried.
  std::atomic<bool> m_Rotating{false};
  std::atomic<bool> m_RotationWanted{false};
  std::mutex m_RotationMutex;  // brief; the two fields below
  bool m_SizeCheck = false;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_RetryTimer;
  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> m_RetryTimers;
  // Lets a retry that fires late find out that the logger is gone.
  std::shared_ptr<RetryGuard> m_RetryGuard;

  LogThrottle m_Throttle;
  LogLevelReset m_LevelReset;

  std::atomic<bool> m_HasSinks{false};
  ksstd::DirectSignal<std::function<void(const kslogging::LoggingData&)>> m_Sinks;
  std::mutex m_SinkMutex;
  std::vector<ksstd::SignalConnection> m_SinkConnections;
};

// Builds the process's logger: real time, process and product information,
// a LogfilePosix, the names and default directory of ApplicationLogPathsUnix
// and a filter that keeps every line. An empty executable directory in
// `inputs` is filled from the running program.
std::unique_ptr<ILoggingImpl> CreateLogging(LogPathInputs inputs = LogPathInputs{});

// The logger that Start made process-wide, or null.
std::shared_ptr<ILoggingImpl> GetProcessWideLogger();
// Empties the front end's table and drops the process-wide logger. For
// tests; the program keeps its logger until it exits.
void ReleaseProcessWideLogger();

}  // namespace ksapplog
