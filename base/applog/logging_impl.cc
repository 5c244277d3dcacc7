#include "base/applog/logging_impl.h"

#include "base/logging_entry_points.h"
#include "base/string_conversion.h"
#include "base/timers.h"
#include "base/process_info.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <system_error>
#include <utility>

namespace ksapplog {

namespace {

constexpr std::uint64_t kBytesPerMegabyte = 1048576;
// Keeps the byte limit far inside 64 bits whatever the setting says.
constexpr std::int64_t kLargestSizeSettingMb = std::int64_t{1} << 30;

std::atomic<std::shared_ptr<ILoggingImpl>> g_ProcessWideLogger;

// --- front-end entry points of the process-wide logger ----------------------

void EntryWriteLog(const std::wstring& message, int level) {
  if (const auto logger = g_ProcessWideLogger.load()) {
    logger->Write(level, message, std::wstring(), false, 0);
  }
}

void EntryWriteLogThrottled(int level, const boost::uuids::uuid& key, const std::wstring& message) {
  if (const auto logger = g_ProcessWideLogger.load()) {
    logger->WriteThrottled(level, key, message);
  }
}

void EntrySetLoggingEnabled(bool on) {
  if (const auto logger = g_ProcessWideLogger.load()) {
    logger->SetState(on ? 1 : 0);
  }
}

void EntrySetLogLevel(int level) {
  if (const auto logger = g_ProcessWideLogger.load()) {
    logger->SetLogLevel(level);
  }
}

int EntryGetLogLevel() {
  const auto logger = g_ProcessWideLogger.load();
  return logger ? logger->GetLogLevel() : 0;
}

std::wstring EntryGetLogDirectory() {
  const auto logger = g_ProcessWideLogger.load();
  return logger ? logger->GetLogDirectory() : std::wstring();
}

void EntrySetLogDirectory(const std::wstring& directory) {
  if (const auto logger = g_ProcessWideLogger.load()) {
    logger->SetLogDirectory(directory);
  }
}

void EntrySetLogLineMark(int mark) {
  if (const auto logger = g_ProcessWideLogger.load()) {
    logger->SetLineMark(static_cast<std::uint32_t>(mark));
  }
}

void EntrySetLoggingPaused(bool paused) {
  if (const auto logger = g_ProcessWideLogger.load()) {
    logger->SetPaused(paused);
  }
}

void EntrySetStartupInfo(const std::shared_ptr<kslogging::IStartupInfo>& provider) {
  if (const auto logger = g_ProcessWideLogger.load()) {
    logger->SetStartupInfo(provider);
  }
}

void EntryStopLogRotation() {
  if (const auto logger = g_ProcessWideLogger.load()) {
    logger->StopRotation();
  }
}

kslogging::LoggingEntryPoints ProcessWideEntries() {
  kslogging::LoggingEntryPoints entries;
  entries.writeLog = &EntryWriteLog;
  entries.writeLogThrottled = &EntryWriteLogThrottled;
  entries.setLoggingEnabled = &EntrySetLoggingEnabled;
  entries.setLogLevel = &EntrySetLogLevel;
  entries.getLogLevel = &EntryGetLogLevel;
  entries.getLogDirectory = &EntryGetLogDirectory;
  entries.setLogDirectory = &EntrySetLogDirectory;
  entries.setLogLineMark = &EntrySetLogLineMark;
  entries.setLoggingPaused = &EntrySetLoggingPaused;
  entries.setStartupInfo = &EntrySetStartupInfo;
  entries.stopLogRotation = &EntryStopLogRotation;
  return entries;
}

void AppendRightAligned(std::wstring& out, std::uint64_t value, std::uint32_t width) {
  const std::wstring digits = std::to_wstring(value);
  if (digits.size() < width) {
    out.append(std::min<std::size_t>(width, 64) - std::min<std::size_t>(digits.size(), 64), L' ');
  }
  out += digits;
}

std::size_t CostOf(const std::wstring& message, const std::wstring& timeText) {
  return (message.size() + timeText.size()) * sizeof(wchar_t) + 64;
}

}  // namespace

// Holds the write lock; the outermost holder, after unlocking, does what
// must not run under the lock: delivering lines to sinks and rotating.
class LoggingImpl::WriteScope {
 public:
  explicit WriteScope(LoggingImpl& owner) : m_Owner(owner) {
    m_Owner.m_WriteMutex.lock();
    ++m_Owner.m_WriteDepth;
  }
  ~WriteScope() {
    std::vector<kslogging::LoggingData> delivered;
    const bool outermost = --m_Owner.m_WriteDepth == 0;
    if (outermost) {
      delivered.swap(m_Owner.m_Delivered);
    }
    m_Owner.m_WriteMutex.unlock();
    if (outermost) {
      m_Owner.AfterUnlock(std::move(delivered));
    }
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  LoggingImpl& m_Owner;
};

// Shared with pending retry waits. A wait that completes after the logger
// is gone finds no owner; the destructor waits for a retry already running.
struct LoggingImpl::RetryGuard {
  explicit RetryGuard(LoggingImpl* o) : owner(o) {}

  static void Run(const std::weak_ptr<RetryGuard>& weak) {
    const std::shared_ptr<RetryGuard> guard = weak.lock();
    if (!guard) {
      return;
    }
    LoggingImpl* target = nullptr;
    {
      std::lock_guard lock(guard->mutex);
      target = guard->owner;
      if (target == nullptr) {
        return;
      }
      ++guard->running;
    }
    try {
      target->RetryRotation();
    } catch (...) {
      // A worker thread must survive whatever the file system throws.
    }
    {
      std::lock_guard lock(guard->mutex);
      --guard->running;
    }
    guard->idle.notify_all();
  }

  void Detach() {
    std::unique_lock lock(mutex);
    owner = nullptr;
    idle.wait(lock, [this] { return running == 0; });
  }

  std::mutex mutex;
  std::condition_variable idle;
  LoggingImpl* owner;
  int running = 0;
};

LoggingImpl::LoggingImpl(std::unique_ptr<IProcessInformation> process,
                         std::unique_ptr<IProductInformation> product,
                         std::unique_ptr<ITimeInformation> time, std::unique_ptr<ILogfile> file,
                         std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> retryTimers)
    : m_Process(std::move(process)),
      m_Product(std::move(product)),
      m_Time(std::move(time)),
      m_File(std::move(file)),
      m_Filter(std::make_shared<const LogFilter>([](const std::wstring&) { return false; })),
      m_RetryTimers(std::move(retryTimers)),
      m_RetryGuard(std::make_shared<RetryGuard>(this)),
      m_LevelReset([this](int level, const std::wstring& message) {
                     Write(level, message, std::wstring(), false, 0);
                   },
                   [this] { return m_Time->GetLocalTime(); }) {
  m_Config.threadIdWidth = m_Config.processIdWidth;
}

LoggingImpl::~LoggingImpl() {
  StopRotation();
  m_RetryGuard->Detach();
  m_Sinks.DisconnectAll();
  m_File->Close();
}

std::shared_ptr<ILogSettings> LoggingImpl::Settings() const {
  std::lock_guard lock(m_SharedMutex);
  return m_Settings;
}

std::shared_ptr<kslogging::IStartupInfo> LoggingImpl::StartupInfo() const {
  std::lock_guard lock(m_SharedMutex);
  return m_StartupInfo;
}

void LoggingImpl::Shutdown() {
  StopRotation();
  std::shared_ptr<kslogging::IStartupInfo> dropped;
  {
    std::lock_guard lock(m_SharedMutex);
    dropped.swap(m_StartupInfo);
  }
}

void LoggingImpl::SetSettings(std::shared_ptr<ILogSettings> settings) {
  std::lock_guard lock(m_SharedMutex);
  m_Settings = std::move(settings);
}

void LoggingImpl::SetStartupInfo(std::shared_ptr<kslogging::IStartupInfo> provider) {
  const bool present = provider != nullptr;
  {
    std::lock_guard lock(m_SharedMutex);
    m_StartupInfo = std::move(provider);
  }
  if (present) {
    EnableSizeCheck();
  }
}

void LoggingImpl::SetState(int state) {
  WriteScope scope(*this);
  m_State.store(state == kOff ? kOff : kOn);
  Reopen();
}

void LoggingImpl::SetLogDirectory(const std::wstring& directory) {
  WriteScope scope(*this);
  m_Config.logDirectory = directory;
  if (m_Config.defaultLogDirectory.empty()) {
    m_Config.defaultLogDirectory = directory;
  }
  Reopen();
}

std::wstring LoggingImpl::GetLogDirectory() const {
  std::lock_guard lock(m_WriteMutex);
  return m_Config.logDirectory;
}

void LoggingImpl::SetFileNames(const std::wstring& fileName, const std::wstring& secondFileName,
                               const std::wstring& oldFileName) {
  WriteScope scope(*this);
  m_Config.fileName = fileName;
  m_Config.secondFileName = secondFileName;
  m_Config.oldFileName = oldFileName;
  Reopen();
}

void LoggingImpl::SetFilter(LogFilter filter) {
  m_Filter.store(std::make_shared<const LogFilter>(std::move(filter)));
}

void LoggingImpl::SetLogLevel(int level) {
  WriteScope scope(*this);
  if (m_Threshold.load() == level) {
    return;
  }
  m_Threshold.store(level);
  Reopen();
}

void LoggingImpl::SetPaused(bool paused) {
  WriteScope scope(*this);
  m_Paused.store(paused);
  Reopen();
  if (!paused && m_State.load() == kOn) {
    FlushPending();
  }
}

void LoggingImpl::SetLineMark(std::uint32_t mark) {
  WriteScope scope(*this);
  m_Config.lineMark = mark;
}

void LoggingImpl::SetTag(const std::wstring& tag) {
  WriteScope scope(*this);
  m_Config.tag = tag;
}

std::wstring LoggingImpl::GetCurrentLogFile() const {
  std::lock_guard lock(m_WriteMutex);
  return m_Config.currentFile;
}

void LoggingImpl::Write(int level, const std::wstring& message, const std::wstring& timeText,
                        bool replay, std::uint64_t threadId) {
  // Before anything else can overwrite errno.
  const int lastError = m_Process->GetLastError();
  WriteImpl(level, message, timeText, replay, threadId, false, lastError);
}

void LoggingImpl::WriteImpl(int level, const std::wstring& message, const std::wstring& timeText,
                            bool replay, std::uint64_t threadId, bool always, int lastError) {
  try {
    const std::shared_ptr<const LogFilter> filter = m_Filter.load();
    if (filter && *filter && (*filter)(message)) {
      return;
    }
    if (m_Inaccessible.load()) {
      const std::uint64_t now = m_Time->GetMilliseconds();
      const std::uint64_t last = m_LastFailedOpen.load();
      if ((now > last ? now - last : last - now) > kReopenAfterMs) {
        Reopen();
        if (m_Inaccessible.load()) {
          m_LastFailedOpen.store(now);
        }
      }
    }
    WriteScope scope(*this);
    WriteLocked(level, message, timeText, replay, threadId, always, lastError);
  } catch (...) {
    // Logging never takes the program down; the line is lost.
  }
}

void LoggingImpl::WriteLocked(int level, const std::wstring& message,
                              const std::wstring& timeText, bool replay, std::uint64_t threadId,
                              bool always, int lastError) {
  if (m_Paused.load() || m_State.load() == kUndecided) {
    // The threshold in force when the line is replayed decides.
    Buffer({level, message, timeText.empty() ? m_Time->GetTimeText() : timeText,
            threadId != 0 ? threadId : m_Process->GetThreadId(), lastError, always},
           false);
    return;
  }
  if ((!always && m_Threshold.load() > level) || m_State.load() != kOn || m_Inaccessible.load()) {
    return;
  }
  if (!replay) {
    FlushPending();
  }
  const std::wstring time = timeText.empty() ? m_Time->GetTimeText() : timeText;
  const std::uint64_t thread = threadId != 0 ? threadId : m_Process->GetThreadId();
  const std::string line = BuildLine(level, message, time, thread, lastError);
  bool written = m_File->WriteLine(line);
  if (!written) {
    m_File->Close();
    Reopen();
    if (m_State.load() == kOn) {
      written = m_File->WriteLine(line);
    }
  }
  if (!written) {
    return;
  }
  if (m_HasSinks.load()) {
    m_Delivered.push_back({level, message, time, m_Process->GetProcessId(), thread});
  }
  CheckSize();
}

std::string LoggingImpl::BuildLine(int level, const std::wstring& message,
                                   const std::wstring& timeText, std::uint64_t threadId,
                                   int lastError) const {
  std::wstring head = timeText;
  head += L' ';
  AppendRightAligned(head, m_Process->GetProcessId(), m_Config.processIdWidth);
  head += L' ';
  AppendRightAligned(head, threadId, m_Config.threadIdWidth);
  head += L' ';
  head += static_cast<wchar_t>(m_Config.lineMark);
  head += m_Config.tag;
  head += kslogging::LogLevelMarker(level);
  std::string line = ksstd::WideToUtf8(head);
  // A message that is not valid text becomes an empty body; the line itself
  // still records that something was logged.
  line += ksstd::WideToUtf8Checked(message, false);
  if (level > 299 && lastError != 0) {
    line += ", Errorcode=" + std::to_string(lastError);
  }
  line += '\n';
  return line;
}

void LoggingImpl::Buffer(PendingLine line, bool atFront) {
  const std::size_t cost = CostOf(line.message, line.timeText);
  if (!atFront &&
      (m_Pending.size() >= kMaxPendingLines || m_PendingBytes + cost > kMaxPendingBytes)) {
    ++m_DroppedLines;
    return;
  }
  m_PendingBytes += cost;
  if (atFront) {
    m_Pending.insert(m_Pending.begin(), std::move(line));
  } else {
    m_Pending.push_back(std::move(line));
  }
}

void LoggingImpl::DropPending() {
  m_Pending.clear();
  m_Pending.shrink_to_fit();
  m_PendingBytes = 0;
  m_DroppedLines = 0;
  ++m_PendingGeneration;
}

void LoggingImpl::FlushPending() {
  WriteScope scope(*this);
  if (m_Pending.empty() && m_DroppedLines == 0) {
    return;
  }
  // Taken out first: a line written while replaying (the reopen warning)
  // must not replay the same entries again.
  std::vector<PendingLine> lines;
  lines.swap(m_Pending);
  m_PendingBytes = 0;
  const std::uint64_t dropped = std::exchange(m_DroppedLines, 0);
  const std::uint64_t generation = m_PendingGeneration;
  for (const PendingLine& line : lines) {
    WriteImpl(line.level, line.message, line.timeText, true, line.threadId, line.always,
              line.lastError);
    if (m_PendingGeneration != generation) {
      return;  // the file failed and the buffer was thrown away
    }
  }
  if (dropped != 0) {
    WriteImpl(kslogging::Warning,
              std::to_wstring(dropped) + L" log lines were dropped because the log buffer was full",
              std::wstring(), true, 0, false, 0);
  }
}

void LoggingImpl::Reopen() {
  WriteScope scope(*this);
  if (m_Reopening) {
    return;  // a reopen further up this thread's stack wins
  }
  m_Reopening = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{m_Reopening};

  const int state = m_State.load();
  if (state == kUndecided) {
    return;
  }
  if (m_Paused.load()) {
    m_File->Close();
    return;
  }
  if (state == kOn) {
    m_File->Close();
    const std::pair<const std::wstring*, const std::wstring*> places[] = {
        {&m_Config.logDirectory, &m_Config.fileName},
        {&m_Config.logDirectory, &m_Config.secondFileName},
        {&m_Config.defaultLogDirectory, &m_Config.fileName},
    };
    std::wstring opened;
    for (std::size_t i = 0; i < std::size(places); ++i) {
      const std::wstring& directory = *places[i].first;
      const std::wstring& name = *places[i].second;
      // Never a relative path: it would land in the working directory.
      if (directory.empty() || name.empty()) {
        continue;
      }
      const std::wstring path = (std::filesystem::path(directory) / name).wstring();
      if (m_File->Open(path, m_OpenFlag.load())) {
        opened = path;
        if (i == 2) {
          m_Config.logDirectory = m_Config.defaultLogDirectory;
        }
        break;
      }
    }
    if (opened.empty()) {
      m_Inaccessible.store(true);
      m_LastFailedOpen.store(m_Time->GetMilliseconds());
      m_Config.currentFile.clear();
    } else {
      m_Config.currentFile = opened;
      m_File->OnOpened();
      if (m_Inaccessible.exchange(false)) {
        WriteImpl(kslogging::Warning, L"Couldn't access Log-File since " + m_LastOpenText,
                  std::wstring(), false, 0, false, 0);
      }
      m_LastOpenText = m_Time->GetTimeText();
    }
  }
  if (m_Inaccessible.load() || state == kOff) {
    m_File->Close();
    DropPending();
  }
}

void LoggingImpl::WriteThrottled(int level, const boost::uuids::uuid& key,
                                 const std::wstring& message) {
  const int lastError = m_Process->GetLastError();
  try {
    const std::optional<std::wstring> line =
        m_Throttle.Next(key, message, m_Time->GetMilliseconds(), m_Config.throttleWindowMs,
                        m_Config.throttleCount);
    if (line) {
      WriteImpl(level, *line, std::wstring(), false, 0, false, lastError);
    }
  } catch (...) {
    // As in Write: never let logging fail the caller.
  }
}

void LoggingImpl::WriteStartupInfo() { WriteStartupInfoImpl(false); }

void LoggingImpl::WriteStartupInfoImpl(bool atFront) {
  m_LevelReset.Check(Settings(), m_Threshold.load());
  const std::shared_ptr<kslogging::IStartupInfo> provider = StartupInfo();
  if (!provider) {
    return;
  }
  const std::wstring text = kslogging::FormatKeyValueTable(provider->GetStartupInfo());
  WriteScope scope(*this);
  if (atFront && (m_Paused.load() || m_State.load() == kUndecided)) {
    // Lines logged while the file was being moved wait in the buffer; the
    // table goes ahead of them so that it opens the fresh file.
    Buffer({kslogging::Info, text, m_Time->GetTimeText(), m_Process->GetThreadId(), 0, true}, true);
    return;
  }
  // The table is written whatever the threshold, also when replayed later.
  WriteLocked(kslogging::Info, text, std::wstring(), false, 0, true, 0);
}

void LoggingImpl::EnableSizeCheck() {
  std::lock_guard lock(m_RotationMutex);
  m_SizeCheck = true;
}

void LoggingImpl::StopRotation() {
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> timer;
  {
    std::lock_guard lock(m_RotationMutex);
    m_SizeCheck = false;
    timer = std::move(m_RetryTimer);
  }
  if (timer) {
    timer->Cancel();
  }
}

void LoggingImpl::CheckSize() {
  {
    std::lock_guard lock(m_RotationMutex);
    if (!m_SizeCheck) {
      return;
    }
  }
  const std::shared_ptr<ILogSettings> settings = Settings();
  if (!settings) {
    return;  // rotation needs the settings to pause
  }
  const std::int64_t size = m_File->GetSize();
  if (size < 0) {
    return;
  }
  std::int64_t megabytes = settings->GetMaxLogFileSize();
  if (megabytes <= 0) {
    megabytes = 1;
  }
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::min(megabytes, kLargestSizeSettingMb)) * kBytesPerMegabyte;
  if (static_cast<std::uint64_t>(size) > limit) {
    m_RotationWanted.store(true);
  }
}

void LoggingImpl::AfterUnlock(std::vector<kslogging::LoggingData> delivered) {
  for (const kslogging::LoggingData& data : delivered) {
    try {
      m_Sinks(data);
    } catch (...) {
      // A failing sink does not stop the others or the logger.
    }
  }
  if (m_RotationWanted.exchange(false)) {
    try {
      Rotate();
    } catch (...) {
      // Tried again by the next line that finds the file too large.
    }
  }
}

void LoggingImpl::SetPausedForRotation(bool paused) {
  // The process-wide logger records the pause in the settings, where the
  // rest of the process sees it; it also applies it itself so that it never
  // depends on the settings' observers to resume writing.
  if (GetProcessWideLogger().get() == this) {
    if (const std::shared_ptr<ILogSettings> settings = Settings()) {
      settings->SetPausedSetting(paused);
    }
  }
  SetPaused(paused);
}

void LoggingImpl::Rotate() {
  if (m_Rotating.exchange(true)) {
    return;
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{m_Rotating};
  {
    std::lock_guard lock(m_RotationMutex);
    if (m_RetryTimer) {
      return;
    }
  }
  if (!Settings()) {
    return;
  }
  SetPausedForRotation(true);
  RotateNow();
}

void LoggingImpl::RotateNow() {
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> finished;
  {
    std::lock_guard lock(m_RotationMutex);
    finished = std::move(m_RetryTimer);
  }
  std::error_code error;
  {
    WriteScope scope(*this);
    m_File->Close();
    namespace fs = std::filesystem;
    // Joined as paths: a directory from the settings need not end with '/'.
    const fs::path oldPath = fs::path(m_Config.logDirectory) / m_Config.oldFileName;
    fs::remove(oldPath, error);
    const fs::path current(m_Config.currentFile);
    std::error_code missing;
    // A file deleted behind the logger's back has nothing left to move;
    // retrying its rename would keep the logger paused for good.
    if (!error && !current.empty() && fs::exists(current, missing)) {
      fs::rename(current, oldPath, error);
    }
  }
  if (error) {
    ArmRetry();
    return;
  }
  if (StartupInfo()) {
    WriteStartupInfoImpl(true);
  }
  SetPausedForRotation(false);
}

void LoggingImpl::ArmRetry() {
  std::lock_guard lock(m_RotationMutex);
  if (!m_SizeCheck) {
    return;  // StopRotation came first
  }
  if (!m_RetryTimers) {
    m_RetryTimers =
        std::make_unique<ksasyncwrapper::AsioSteadyTimerFactory>(ksasyncwrapper::GetBasicIOService());
  }
  m_RetryTimer = m_RetryTimers->Create();
  m_RetryTimer->ExpiresAfter(kRotationRetry);
  std::weak_ptr<RetryGuard> guard = m_RetryGuard;
  m_RetryTimer->AsyncWait([guard](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
      return;
    }
    RetryGuard::Run(guard);
  });
}

void LoggingImpl::RetryRotation() {
  {
    std::lock_guard lock(m_RotationMutex);
    if (!m_RetryTimer) {
      return;  // stopped after the wait completed
    }
  }
  if (m_Rotating.exchange(true)) {
    // Someone is between taking the rotation lock and seeing this retry
    // pending; try again rather than leave the logger paused.
    ArmRetry();
    return;
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{m_Rotating};
  RotateNow();
}

void LoggingImpl::AddSink(LogSink sink) {
  std::lock_guard lock(m_SinkMutex);
  m_SinkConnections.push_back(m_Sinks.Connect(std::move(sink)));
  m_HasSinks.store(true);
}

void LoggingImpl::Start(std::shared_ptr<ILoggingImpl> self) {
  std::shared_ptr<ILoggingImpl> previous = g_ProcessWideLogger.exchange(std::move(self));
  kslogging::InstallEntryPoints(ProcessWideEntries());
  previous.reset();
  if (m_Threshold.load() <= kslogging::Info) {
    Write(kslogging::Info, L"Logger started.", std::wstring(), false, 0);
  }
}

std::shared_ptr<ILoggingImpl> GetProcessWideLogger() { return g_ProcessWideLogger.load(); }

void ReleaseProcessWideLogger() {
  kslogging::InstallEntryPoints(kslogging::LoggingEntryPoints{});
  std::shared_ptr<ILoggingImpl> previous = g_ProcessWideLogger.exchange(nullptr);
  previous.reset();
}

std::unique_ptr<ILoggingImpl> CreateLogging(LogPathInputs inputs) {
  auto process = std::make_unique<ProcessInformation>();
  inputs.isRoot = process->IsRoot();
  if (inputs.executableDirectory.empty()) {
    inputs.executableDirectory = ksstd::Utf8ToWide(kssystem::GetExecutableDirectory());
  }
  auto logger = std::make_unique<LoggingImpl>(
      std::move(process), std::make_unique<ProductInformation>(inputs.applicationName),
      std::make_unique<TimeInfo>(), std::make_unique<LogfilePosix>());
  logger->GetConfiguration().executablePath = kssystem::GetExecutablePathW();
  const ApplicationLogPathsUnix paths(inputs);
  logger->SetFileNames(paths.GetLogFileName(), paths.GetSecondLogFileName(),
                       paths.GetOldLogFileName());
  const std::wstring directory = paths.GetDefaultLogDirectory();
  logger->SetLogDirectory(directory);
  logger->GetConfiguration().defaultLogDirectory = directory;
  logger->SetFilter([](const std::wstring&) { return false; });
  return logger;
}

}  // namespace ksapplog
