#include "base/applog/logging_impl.h"

#include "base/applog/tests/logger_fixture.h"
#include "base/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace ksapplog {
namespace {

using testing::Info;
using testing::LoggerFixture;

class LoggingImplTest : public LoggerFixture {};

// Counts opens and can fail a number of writes, to see what the logger does
// around its file.
class ScriptedLogfile final : public ILogfile {
 public:
  struct Script {
    int opens = 0;
    int failWrites = 0;  // the next this many writes fail
  };
  explicit ScriptedLogfile(std::shared_ptr<Script> script) : m_Script(std::move(script)) {}
  bool Open(const std::wstring& path, int flag) override {
    ++m_Script->opens;
    return m_File.Open(path, flag);
  }
  void Close() override { m_File.Close(); }
  bool WriteLine(const std::string& text) override {
    if (m_Script->failWrites > 0) {
      --m_Script->failWrites;
      return false;
    }
    return m_File.WriteLine(text);
  }
  std::int64_t GetSize() override { return m_File.GetSize(); }
  std::wstring GetPath() override { return m_File.GetPath(); }
  void OnOpened() override {}

 private:
  std::shared_ptr<Script> m_Script;
  LogfilePosix m_File;
};

TEST_F(LoggingImplTest, LineLayout) {
  struct Case {
    int level;
    int error;
    std::wstring message;
    std::string expected;  // after the thread ID column and the mark
  };
  const Case cases[] = {
      {kslogging::Info, 0, L"plain", "   plain"},
      {kslogging::Debug, 2, L"debug", "++ debug"},
      {kslogging::Verbose, 0, L"verbose", "+  verbose"},
      {kslogging::Warning, 2, L"no code below 300", "!  no code below 300"},
      {299, 2, L"still none", "   still none"},
      {kslogging::Error, 0, L"errno zero", "!! errno zero"},
      {kslogging::Error, 2, L"failed", "!! failed, Errorcode=2"},
      {kslogging::Critical, 13, L"denied", "!!!denied, Errorcode=13"},
      {350, 5, L"between", "   between, Errorcode=5"},
      {kslogging::Info, 0, L"gr\u00fc\u00dfe \u20ac", "   gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},
      {kslogging::Info, 0, std::wstring(L"bad ") + static_cast<wchar_t>(0xD800), "   "},
  };
  auto logger = MakeLogger();
  logger->SetState(1);
  std::string expected;
  for (const Case& c : cases) {
    SetErrno(c.error);
    logger->Write(c.level, c.message, std::wstring(), false, 0);
    expected += Line("", c.expected);
  }
  EXPECT_EQ(expected, Read());
}

TEST_F(LoggingImplTest, MarkTagWideIdsAndGivenTime) {
  auto logger = MakeLogger();
  logger->SetState(1);
  logger->SetLineMark(L'*');
  logger->SetTag(L"[net] ");
  logger->Write(kslogging::Warning, L"tagged", L"2001/02/03 04:05:06.007", false, 1234567);
  EXPECT_EQ("2001/02/03 04:05:06.007  4711 1234567 *[net] !  tagged\n", Read());
  EXPECT_EQ(5u, logger->GetConfiguration().threadIdWidth);
}

TEST_F(LoggingImplTest, BuffersUntilLoggingIsSwitchedOn) {
  auto logger = MakeLogger();
  const std::string firstTime = "2024/03/05 07:08:09.000";
  logger->Write(kslogging::Debug, L"debug before", std::wstring(), false, 0);
  SetErrno(5);
  logger->Write(kslogging::Error, L"error before", std::wstring(), false, 0);
  m_Clock->Advance(std::chrono::milliseconds(1500));
  SetThread(99);
  SetErrno(0);
  Info(*logger, L"info before");
  const std::string secondTime = "2024/03/05 07:08:10.500";

  logger->SetLogLevel(kslogging::Info);
  logger->SetState(1);
  EXPECT_EQ("", Read());  // opened, nothing replayed until the next line

  SetThread(4712);
  m_Clock->Advance(std::chrono::seconds(2));
  Info(*logger, L"now");
  // The buffered lines keep their time, thread and errno; the Debug line
  // falls under the threshold in force at replay.
  EXPECT_EQ(Line(firstTime, 4712, "!! ", "error before, Errorcode=5") +
                Line(secondTime, 99, "   ", "info before") + Line("   ", "now"),
            Read());
}

TEST_F(LoggingImplTest, SwitchingOffDropsBufferedLines) {
  auto logger = MakeLogger();
  Info(*logger, L"dropped");
  logger->SetState(0);
  Info(*logger, L"off");
  logger->SetState(1);
  Info(*logger, L"on");
  EXPECT_EQ(Line("   ", "on"), Read());
}

TEST_F(LoggingImplTest, BufferIsBoundedAndReportsWhatItDropped) {
  struct Case {
    std::size_t lines;
    std::size_t length;
    std::size_t kept;
  };
  // Once by count, once by size (each message is about 1.2 MB in memory).
  const Case cases[] = {
      {LoggingImpl::kMaxPendingLines + 3, 1, LoggingImpl::kMaxPendingLines},
      {5, 300000, 3},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(PathOf("test.log"));
    auto logger = MakeLogger();
    logger->SetState(1);
    logger->SetPaused(true);
    for (std::size_t i = 0; i < c.lines; ++i) {
      Info(*logger, std::wstring(c.length, L'x'));
    }
    logger->SetPaused(false);
    Info(*logger, L"resumed");

    const std::string text = Read();
    const std::string body(c.length, 'x');
    std::size_t kept = 0;
    std::size_t at = 0;
    const std::string one = Line("   ", body);
    while (text.compare(at, one.size(), one) == 0) {
      ++kept;
      at += one.size();
    }
    EXPECT_EQ(c.kept, kept);
    EXPECT_EQ(Line("!  ", std::to_string(c.lines - c.kept) +
                              " log lines were dropped because the log buffer was full") +
                  Line("   ", "resumed"),
              text.substr(at));
  }
}

TEST_F(LoggingImplTest, PauseClosesTheFileAndReplaysOnResume) {
  auto logger = MakeLogger();
  logger->SetState(1);
  Info(*logger, L"before");
  logger->SetPaused(true);
  EXPECT_TRUE(logger->IsPaused());
  // Closed while paused: a file moved away now is not written again.
  std::filesystem::rename(PathOf("test.log"), PathOf("moved.log"));
  Info(*logger, L"during 1");
  Info(*logger, L"during 2");
  EXPECT_FALSE(Exists("test.log"));
  logger->SetPaused(false);
  EXPECT_EQ(Line("   ", "during 1") + Line("   ", "during 2"), Read());
  EXPECT_EQ(Line("   ", "before"), Read("moved.log"));
}

TEST_F(LoggingImplTest, OpensTheFirstPlaceThatWorks) {
  struct Case {
    bool blockFirst;
    bool blockSecond;
    bool otherDirectory;  // the log directory is not the default one
    const char* expectedFile;
    bool directoryReset;
  };
  const Case cases[] = {
      {false, false, false, "test.log", false},
      {true, false, false, "test2.log", false},
      {true, true, true, "test.log", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(PathOf("other"));
    // A directory where the file should be makes that name unopenable.
    if (c.blockFirst) std::filesystem::create_directory(PathOf("other/test.log"));
    if (c.blockSecond) std::filesystem::create_directory(PathOf("other/test2.log"));
    if (c.blockFirst && !c.otherDirectory) std::filesystem::create_directory(PathOf("test.log"));

    auto logger = MakeLogger();
    const std::wstring directory = c.otherDirectory ? Dir() + L"other/" : Dir();
    logger->SetLogDirectory(directory);
    logger->SetState(1);
    Info(*logger, L"hello");
    const std::string expectedDirectory =
        c.otherDirectory && !c.directoryReset ? m_Dir + "other/" : m_Dir;
    EXPECT_EQ(expectedDirectory + c.expectedFile, ksstd::WideToUtf8(logger->GetCurrentLogFile()));
    EXPECT_EQ(ksstd::Utf8ToWide(c.directoryReset ? m_Dir : ksstd::WideToUtf8(directory)),
              logger->GetLogDirectory());
    EXPECT_EQ(Line("   ", "hello"),
              Read((c.otherDirectory && !c.directoryReset ? "other/" : "") +
                   std::string(c.expectedFile)));
  }
}

TEST_F(LoggingImplTest, InaccessibleFileIsRetriedAfterFiveMinutes) {
  // The folder is a regular file: nothing can be opened in it, even as root.
  const std::string blocked = PathOf("logs");
  std::ofstream(blocked) << "not a folder";
  // The first directory given is also the default: all three places fail.
  auto logger = MakeLogger(nullptr, Dir() + L"logs/");
  logger->SetState(1);
  Info(*logger, L"lost");
  EXPECT_EQ(L"", logger->GetCurrentLogFile());

  std::filesystem::remove(blocked);
  std::filesystem::create_directory(blocked);
  m_Clock->Advance(std::chrono::minutes(4));
  Info(*logger, L"still lost");
  EXPECT_FALSE(Exists("logs/test.log"));

  m_Clock->Advance(std::chrono::seconds(61));
  Info(*logger, L"back");
  const std::string reopenedAt = ksstd::WideToUtf8(m_Clock->TimeText());
  EXPECT_EQ(Line("!  ", "Couldn't access Log-File since startup") + Line("   ", "back"),
            Read("logs/test.log"));

  // Lost again after a good open: the warning names the time of that open.
  std::filesystem::remove_all(blocked);
  std::ofstream(blocked) << "not a folder";
  m_Clock->Advance(std::chrono::seconds(1));
  logger->SetFileNames(L"test.log", L"test2.log", L"test_OLD.log");
  Info(*logger, L"lost again");
  std::filesystem::remove(blocked);
  std::filesystem::create_directory(blocked);
  m_Clock->Advance(std::chrono::minutes(6));
  Info(*logger, L"back again");
  EXPECT_EQ(Line("!  ", "Couldn't access Log-File since " + reopenedAt) + Line("   ", "back again"),
            Read("logs/test.log"));
}

TEST_F(LoggingImplTest, FailedWriteReopensAndRetriesOnce) {
  auto script = std::make_shared<ScriptedLogfile::Script>();
  auto logger = MakeLogger(std::make_unique<ScriptedLogfile>(script));
  logger->SetState(1);
  const int opens = script->opens;

  script->failWrites = 1;
  Info(*logger, L"second try");
  EXPECT_EQ(opens + 1, script->opens);

  script->failWrites = 2;
  Info(*logger, L"lost");
  Info(*logger, L"after");
  EXPECT_EQ(Line("   ", "second try") + Line("   ", "after"), Read());
}

TEST_F(LoggingImplTest, FullDiskLosesLinesWithoutHarm) {
  auto logger = MakeLogger();
  logger->SetLogDirectory(L"/dev/");
  logger->SetFileNames(L"full", L"full", L"full_OLD");
  logger->SetState(1);
  Info(*logger, L"nowhere to go");
  EXPECT_EQ(L"/dev/full", logger->GetCurrentLogFile());
}

TEST_F(LoggingImplTest, SameLevelDoesNotReopen) {
  auto script = std::make_shared<ScriptedLogfile::Script>();
  auto logger = MakeLogger(std::make_unique<ScriptedLogfile>(script));
  logger->SetState(1);
  logger->SetLogLevel(kslogging::Info);
  const int opens = script->opens;
  logger->SetLogLevel(kslogging::Info);
  EXPECT_EQ(opens, script->opens);
  logger->SetLogLevel(kslogging::Warning);
  EXPECT_EQ(opens + 1, script->opens);
  EXPECT_EQ(kslogging::Warning, logger->GetLogLevel());
}

TEST_F(LoggingImplTest, FilterDropsLines) {
  auto logger = MakeLogger();
  logger->SetState(1);
  logger->SetFilter([](const std::wstring& message) { return message.find(L"secret") == 0; });
  Info(*logger, L"secret=1");
  Info(*logger, L"kept");
  EXPECT_EQ(Line("   ", "kept"), Read());
}

TEST_F(LoggingImplTest, SinksGetWrittenLinesOutsideTheLock) {
  auto logger = MakeLogger();
  logger->SetLogLevel(kslogging::Info);
  std::vector<std::wstring> seen;
  // A sink that logs itself would deadlock or recurse if it were called
  // with the logger's lock held on another thread.
  logger->AddSink([&](const kslogging::LoggingData& data) {
    seen.push_back(data.message);
    EXPECT_EQ(4711u, data.processId);
    if (data.message == L"one") {
      std::thread([&] { Info(*logger, L"from sink"); }).join();
    }
  });
  Info(*logger, L"one");  // buffered, delivered once written
  logger->SetState(1);
  logger->Write(kslogging::Debug, L"below threshold", std::wstring(), false, 0);
  Info(*logger, L"two");
  EXPECT_EQ((std::vector<std::wstring>{L"one", L"from sink", L"two"}), seen);
  // "two" reached the file before the sinks were called.
  EXPECT_EQ(Line("   ", "one") + Line("   ", "two") + Line("   ", "from sink"), Read());
}

TEST_F(LoggingImplTest, ConcurrentWritersAndPausesLoseNothing) {
  auto logger = MakeLogger();
  logger->SetState(1);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::atomic<bool> done{false};
  std::thread pauser([&] {
    bool paused = false;
    while (!done.load()) {
      paused = !paused;
      logger->SetPaused(paused);
    }
    logger->SetPaused(false);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        Info(*logger, L"w" + std::to_wstring(t) + L"-" + std::to_wstring(i));
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  pauser.join();
  Info(*logger, L"end");

  const std::string text = Read();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; i += 37) {
      const std::string needle = "   w" + std::to_string(t) + "-" + std::to_string(i) + "\n";
      std::size_t count = 0;
      for (std::size_t at = text.find(needle); at != std::string::npos;
           at = text.find(needle, at + 1)) {
        ++count;
      }
      EXPECT_EQ(1u, count) << needle;
    }
  }
  EXPECT_EQ(static_cast<long>(kThreads * kLines + 1), std::count(text.begin(), text.end(), '\n'));
}

class ProcessWideLoggerTest : public LoggerFixture {
 protected:
  void TearDown() override {
    ReleaseProcessWideLogger();
    LoggerFixture::TearDown();
  }
};

TEST_F(ProcessWideLoggerTest, StartFillsTheFrontEnd) {
  std::shared_ptr<ILoggingImpl> logger = MakeLogger();
  logger->Start(logger);
  EXPECT_EQ(logger, GetProcessWideLogger());
  EXPECT_EQ(Dir(), kslogging::GetLogDirectory());
  kslogging::WriteLog(L"through the front end", kslogging::Info);
  EXPECT_FALSE(Exists("test.log"));

  kslogging::SetLogLevel(kslogging::Info);
  EXPECT_EQ(kslogging::Info, kslogging::GetLogLevel());
  kslogging::SetLoggingEnabled(true);
  EXPECT_TRUE(logger->IsEnabled());
  kslogging::SetLogLineMark('#');
  kslogging::WriteLog(L"now", kslogging::Info);
  // The mark in force when the buffer is written applies to every line.
  const std::string prefix = "2024/03/05 07:08:09.000  4711  4712 #   ";
  EXPECT_EQ(prefix + "Logger started.\n" + prefix + "through the front end\n" + prefix + "now\n",
            Read());
  kslogging::SetLoggingPaused(true);
  EXPECT_TRUE(logger->IsPaused());
}

TEST_F(ProcessWideLoggerTest, NoStartLineAboveInfo) {
  std::shared_ptr<ILoggingImpl> logger = MakeLogger();
  logger->SetLogLevel(kslogging::Warning);
  logger->Start(logger);
  logger->SetState(1);
  logger->Write(kslogging::Warning, L"first", std::wstring(), false, 0);
  EXPECT_EQ(Line("!  ", "first"), Read());
}

TEST_F(ProcessWideLoggerTest, CreateLoggingUsesTheRealClockAndNames) {
  LogPathInputs inputs;
  inputs.storageLogDirectory = Dir();
  std::shared_ptr<ILoggingImpl> logger = CreateLogging(inputs);
  const LogConfiguration& config = logger->GetConfiguration();
  EXPECT_EQ(L"kestrune_logfile.log", config.fileName);
  EXPECT_EQ(L"kestrune_logfile2.log", config.secondFileName);
  EXPECT_EQ(L"kestrune_logfile_OLD.log", config.oldFileName);
  EXPECT_EQ(Dir(), config.logDirectory);
  EXPECT_EQ(Dir(), config.defaultLogDirectory);
  EXPECT_FALSE(config.executablePath.empty());

  logger->Start(logger);
  kslogging::SetLoggingEnabled(true);
  errno = 0;
  kslogging::WriteLog(L"real", kslogging::Error);
  const std::regex expected(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [ \\d]{5,} [ \\d]{5,}     Logger started\\.\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [ \\d]{5,} [ \\d]{5,}  !! real\n");
  const std::string text = Read("kestrune_logfile.log");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_NE(std::string::npos, text.find(" " + std::to_string(getpid()) + " "));
}

}  // namespace
}  // namespace ksapplog
