#include "base/applog/log_settings.h"

#include "base/applog/logging_impl.h"
#include "base/applog/testing/fake_log_settings_store.h"
#include "base/applog/tests/logger_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ksapplog {
namespace {

using testing::FakeLogSettingsStore;
using testing::Info;
using testing::LoggerFixture;
using testing::SameText;

TEST(LogSettingsFacadeTest, ReadsAndWritesTheLoggingKeys) {
  auto store = std::make_shared<FakeLogSettingsStore>();
  ApplicationLoggingSettingsFacade facade(store, "NetLogSize");
  store->SetDefault("NetLogSize", std::int32_t{3});
  EXPECT_EQ(100, facade.GetLogLevel());
  EXPECT_EQ(100, facade.GetDefaultLogLevel());
  EXPECT_EQ(L"", facade.GetVerboseStarted());
  EXPECT_FALSE(facade.IsPausedSetting());
  EXPECT_EQ(3, facade.GetMaxLogFileSize());

  store->Set(kLogLevelKey, std::int32_t{50});
  store->Set(kVerboseStartedKey, std::wstring(L"2024/01/01 00:00:00.000"));
  store->Set(kLoggingPausedKey, true);
  store->Set("NetLogSize", std::int32_t{7});
  EXPECT_EQ(50, facade.GetLogLevel());
  EXPECT_EQ(100, facade.GetDefaultLogLevel());
  EXPECT_EQ(L"2024/01/01 00:00:00.000", facade.GetVerboseStarted());
  EXPECT_EQ(L"", facade.GetDefaultVerboseStarted());
  EXPECT_TRUE(facade.IsPausedSetting());
  EXPECT_EQ(7, facade.GetMaxLogFileSize());

  facade.SetLogLevelSetting(70);
  facade.SetVerboseStarted(L"x");
  facade.SetPausedSetting(false);
  const auto writes = store->Writes();
  ASSERT_EQ(3u, writes.size());
  EXPECT_EQ(kLogLevelKey, writes[0].key);
  EXPECT_EQ(LogSettingValue(std::int32_t{70}), writes[0].value);
  EXPECT_EQ(LogSettingKind::Integer, writes[0].kind);
  EXPECT_EQ(kVerboseStartedKey, writes[1].key);
  EXPECT_EQ(LogSettingValue(std::wstring(L"x")), writes[1].value);
  EXPECT_EQ(LogSettingKind::Text, writes[1].kind);
  EXPECT_EQ(kLoggingPausedKey, writes[2].key);
  EXPECT_EQ(LogSettingValue(false), writes[2].value);
  EXPECT_EQ(LogSettingKind::Boolean, writes[2].kind);
}

TEST(LogSettingsFacadeTest, NeutralWhenSettingsAreGoneOrOfAnotherType) {
  auto store = std::make_shared<FakeLogSettingsStore>();
  ApplicationLoggingSettingsFacade facade(store, kMaxLogFileSizeKey);
  store->SetDefault(kLogLevelKey, std::wstring(L"not a number"));
  store->Set(kVerboseStartedKey, std::int32_t{5});
  store->Set(kLoggingPausedKey, std::int32_t{1});
  EXPECT_EQ(0, facade.GetDefaultLogLevel());
  EXPECT_EQ(L"", facade.GetVerboseStarted());
  EXPECT_FALSE(facade.IsPausedSetting());

  ApplicationLoggingSettingsFacade orphan(std::weak_ptr<ILogSettingsStore>(), kMaxLogFileSizeKey);
  store.reset();
  for (const ILogSettings* f : {static_cast<const ILogSettings*>(&facade),
                                static_cast<const ILogSettings*>(&orphan)}) {
    EXPECT_EQ(0, f->GetLogLevel());
    EXPECT_EQ(0, f->GetDefaultLogLevel());
    EXPECT_EQ(L"", f->GetVerboseStarted());
    EXPECT_EQ(L"", f->GetDefaultVerboseStarted());
    EXPECT_FALSE(f->IsPausedSetting());
    EXPECT_EQ(0, f->GetMaxLogFileSize());
  }
  facade.SetLogLevelSetting(1);
  facade.SetPausedSetting(true);
}

TEST(LogSettingsFacadeTest, NestedPauseWriteIsDropped) {
  auto store = std::make_shared<FakeLogSettingsStore>();
  ApplicationLoggingSettingsFacade facade(store, kMaxLogFileSizeKey);
  int nested = 0;
  store->SetObserver([&](const std::string& key, const LogSettingValue& value) {
    if (key == kLoggingPausedKey && std::get<bool>(value)) {
      ++nested;
      facade.SetPausedSetting(false);  // from inside the first write
    }
  });
  facade.SetPausedSetting(true);
  EXPECT_EQ(1, nested);
  ASSERT_EQ(1u, store->Writes().size());
  EXPECT_EQ(LogSettingValue(true), store->Writes()[0].value);
  facade.SetPausedSetting(false);  // once the first is done, writes go through again
  EXPECT_EQ(2u, store->Writes().size());
}

// --- rotation ---------------------------------------------------------------

class FixedStartupInfo final : public kslogging::IStartupInfo {
 public:
  kslogging::KeyValueTable GetStartupInfo() const override {
    return {{L"Version", L"1.2.3"}, {L"Host", L"box"}};
  }
};

class LogRotationTest : public LoggerFixture {
 protected:
  void TearDown() override {
    ReleaseProcessWideLogger();
    LoggerFixture::TearDown();
  }

  // A logger with the settings and, unless `networkLog`, the start-up table.
  std::shared_ptr<LoggingImpl> MakeRotatingLogger(bool networkLog = false,
                                                  const std::wstring& directory = std::wstring()) {
    std::shared_ptr<LoggingImpl> logger = MakeLogger(nullptr, directory);
    logger->SetSettings(
        std::make_shared<ApplicationLoggingSettingsFacade>(m_Store, kMaxLogFileSizeKey));
    if (networkLog) {
      logger->EnableSizeCheck();
    } else {
      logger->SetStartupInfo(std::make_shared<FixedStartupInfo>());
    }
    logger->SetState(1);
    return logger;
  }

  // Each written line takes exactly 64 KiB with the marker "   ".
  static constexpr std::size_t kLineBytes = 65536;
  static std::wstring Body(wchar_t fill) {
    return std::wstring(kLineBytes - Line("2024/03/05 07:08:09.000", 4712, "   ", "").size(), fill);
  }
  std::string Table() const {
    return Line("   ", "\nVersion             1.2.3\nHost                box\n");
  }

  std::shared_ptr<FakeLogSettingsStore> m_Store = std::make_shared<FakeLogSettingsStore>();
};

TEST_F(LogRotationTest, RotatesPastTheSizeLimit) {
  struct Case {
    std::optional<std::int32_t> setting;  // none: the default of 10
    std::size_t megabytes;
  };
  const Case cases[] = {{0, 1}, {2, 2}, {std::nullopt, 10}};
  for (const Case& c : cases) {
    std::filesystem::remove(PathOf("test.log"));
    std::filesystem::remove(PathOf("test_OLD.log"));
    m_Store = std::make_shared<FakeLogSettingsStore>();
    if (c.setting) {
      m_Store->Set(kMaxLogFileSizeKey, *c.setting);
    }
    auto logger = MakeRotatingLogger();
    // Above Info the table is still written, also when it waits in the buffer.
    logger->SetLogLevel(kslogging::Warning);
    const std::size_t linesAtLimit = c.megabytes * 1048576 / kLineBytes;
    for (std::size_t i = 0; i < linesAtLimit; ++i) {
      logger->Write(kslogging::Warning, Body(L'a'), std::wstring(), false, 0);
    }
    EXPECT_FALSE(Exists("test_OLD.log")) << c.megabytes;  // at the limit, not above it
    logger->Write(kslogging::Warning, Body(L'b'), std::wstring(), false, 0);
    logger->Write(kslogging::Warning, L"next", std::wstring(), false, 0);
    EXPECT_EQ((linesAtLimit + 1) * kLineBytes, std::filesystem::file_size(PathOf("test_OLD.log")));
    EXPECT_TRUE(SameText(Table() + Line("!  ", "next"), Read())) << c.megabytes;
    EXPECT_FALSE(logger->IsPaused());
  }
  EXPECT_TRUE(m_Store->Writes().empty());  // not the process-wide logger
}

TEST_F(LogRotationTest, ProcessWideLoggerPausesThroughTheSettings) {
  m_Store->Set(kMaxLogFileSizeKey, std::int32_t{0});
  std::ofstream(PathOf("test_OLD.log")) << "ancient\n";
  std::shared_ptr<LoggingImpl> logger = MakeRotatingLogger();
  logger->SetLogLevel(kslogging::Info);  // the default: no verbose period to record
  logger->Start(logger);
  // Like the settings' observers: the pause reaches the logger through the
  // front end, and another thread's line arrives meanwhile.
  m_Store->SetObserver([&](const std::string& key, const LogSettingValue& value) {
    kslogging::SetLoggingPaused(std::get<bool>(value));
    if (std::get<bool>(value)) {
      Info(*logger, L"during rotation");
    }
  });
  // With "Logger started." ahead of them, the 16th line crosses 1 MiB.
  for (std::size_t i = 0; i < 16; ++i) {
    Info(*logger, Body(L'a'));
  }
  Info(*logger, L"after");

  const std::string old = Read("test_OLD.log");
  EXPECT_EQ(0u, old.find(Line("   ", "Logger started.")));
  EXPECT_EQ(std::string::npos, old.find("ancient"));
  EXPECT_TRUE(SameText(Table() + Line("   ", "during rotation") + Line("   ", "after"), Read()));
  const auto writes = m_Store->Writes();
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(LogSettingValue(true), writes[0].value);
  EXPECT_EQ(LogSettingValue(false), writes[1].value);
  EXPECT_EQ(kLoggingPausedKey, writes[1].key);
}

TEST_F(LogRotationTest, NetworkLogRotatesWithoutTableOrSettingsWrites) {
  m_Store->Set(kMaxLogFileSizeKey, std::int32_t{1});
  // Given without a trailing separator, as the setting may be: the old
  // file must still land in the folder.
  auto logger = MakeRotatingLogger(true, Dir().substr(0, Dir().size() - 1));
  for (std::size_t i = 0; i < 17; ++i) {
    Info(*logger, Body(L'a'));
  }
  Info(*logger, L"fresh");
  EXPECT_EQ(17 * kLineBytes, std::filesystem::file_size(PathOf("test_OLD.log")));
  EXPECT_TRUE(SameText(Line("   ", "fresh"), Read()));
  EXPECT_TRUE(m_Store->Writes().empty());
}

TEST_F(LogRotationTest, FileDeletedBehindTheLoggerStillRotates) {
  m_Store->Set(kMaxLogFileSizeKey, std::int32_t{1});
  auto logger = MakeRotatingLogger();
  Info(*logger, L"first");
  std::filesystem::remove(PathOf("test.log"));
  // With the first line ahead of them, the 16th line crosses 1 MiB.
  for (std::size_t i = 0; i < 16; ++i) {
    Info(*logger, Body(L'a'));
  }
  Info(*logger, L"fresh");
  EXPECT_EQ(0u, m_Timers->PendingWaits());
  EXPECT_FALSE(logger->IsPaused());
  EXPECT_TRUE(SameText(Table() + Line("   ", "fresh"), Read()));
}

TEST_F(LogRotationTest, FailedRenameStaysPausedAndRetries) {
  m_Store->Set(kMaxLogFileSizeKey, std::int32_t{1});
  // A folder with content where the old file goes cannot be removed.
  std::filesystem::create_directories(PathOf("test_OLD.log/keep"));
  auto logger = MakeRotatingLogger();
  for (std::size_t i = 0; i < 17; ++i) {
    Info(*logger, Body(L'a'));
  }
  EXPECT_TRUE(logger->IsPaused());
  EXPECT_EQ(1u, m_Timers->PendingWaits());
  Info(*logger, L"waiting 1");
  m_Timers->Advance(std::chrono::milliseconds(99));
  EXPECT_EQ(1u, m_Timers->PendingWaits());
  m_Timers->Advance(std::chrono::milliseconds(1));  // fails again, waits again
  EXPECT_TRUE(logger->IsPaused());
  EXPECT_EQ(1u, m_Timers->PendingWaits());
  Info(*logger, L"waiting 2");
  EXPECT_EQ(17 * kLineBytes, std::filesystem::file_size(PathOf("test.log")));

  std::filesystem::remove_all(PathOf("test_OLD.log"));
  m_Timers->Advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(logger->IsPaused());
  EXPECT_EQ(0u, m_Timers->PendingWaits());
  EXPECT_EQ(17 * kLineBytes, std::filesystem::file_size(PathOf("test_OLD.log")));
  EXPECT_TRUE(SameText(Table() + Line("   ", "waiting 1") + Line("   ", "waiting 2"), Read()));
}

TEST_F(LogRotationTest, StopRotationCancelsTheRetryAndTheSizeCheck) {
  m_Store->Set(kMaxLogFileSizeKey, std::int32_t{1});
  std::filesystem::create_directories(PathOf("test_OLD.log/keep"));
  auto logger = MakeRotatingLogger();
  for (std::size_t i = 0; i < 17; ++i) {
    Info(*logger, Body(L'a'));
  }
  ASSERT_EQ(1u, m_Timers->PendingWaits());
  logger->StopRotation();
  EXPECT_EQ(0u, m_Timers->PendingWaits());
  std::filesystem::remove_all(PathOf("test_OLD.log"));
  m_Timers->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(Exists("test_OLD.log"));

  logger->SetPaused(false);
  Info(*logger, Body(L'c'));  // over the limit, but the size check is off
  EXPECT_FALSE(Exists("test_OLD.log"));
}

TEST_F(LogRotationTest, RetryAfterTheLoggerIsGoneDoesNothing) {
  m_Store->Set(kMaxLogFileSizeKey, std::int32_t{1});
  std::filesystem::create_directories(PathOf("test_OLD.log/keep"));
  auto logger = MakeRotatingLogger();
  for (std::size_t i = 0; i < 17; ++i) {
    Info(*logger, Body(L'a'));
  }
  ASSERT_EQ(1u, m_Timers->PendingWaits());
  logger.reset();
  m_Timers->Advance(std::chrono::seconds(1));  // ASan reports any use of the old logger
  EXPECT_EQ(0u, m_Timers->PendingWaits());
}

}  // namespace
}  // namespace ksapplog
