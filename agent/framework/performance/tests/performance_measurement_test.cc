#include "agent/framework/performance/performance_measurement.h"
#include "agent/framework/performance/performance_module_maker.h"

#include "base/testing/temp_dir.h"
#include "base/testing/wait_until.h"
#include "net/network/testing/fake_keep_alive_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace ksvornick::PerformanceMeasurement {
namespace {

using ksclientkeepalive::testing::FakeRouterClock;

constexpr char kBanner[] = "-------------------------   Startup -------------------------";

class PerformanceMeasurementTest : public ::testing::Test {
 protected:
  PerformanceMeasurementTest() {
    m_Clocks.steadyNow = [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_Steady.load())); };
    m_Clocks.wallNow = [] { return std::chrono::system_clock::from_time_t(1772600767); };
  }

  std::shared_ptr<PerformanceMeasurement> Create(std::shared_ptr<ksclientkeepalive::KSRouterClock> clock = nullptr) {
    return PerformanceMeasurement::Create(LogPath(), std::move(clock), m_Clocks);
  }
  std::string LogPath() const { return m_Dir.PathOf("performanceLog.txt"); }

  // The written lines with their time prefix checked and removed.
  std::vector<std::string> WrittenLines() const {
    std::vector<std::string> lines;
    std::istringstream in(m_Dir.ReadText("performanceLog.txt"));
    const std::regex prefix(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d - )");
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, match, prefix)) << line;
      lines.push_back(match.empty() ? line : match.suffix().str());
    }
    return lines;
  }
  bool WaitForLines(std::size_t count) const {
    return ksstd::testing::WaitUntil([&] {
      try {
        const std::string text = m_Dir.ReadText("performanceLog.txt");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
      } catch (const std::exception&) {
        return false;
      }
    });
  }
  static std::shared_ptr<IPerformanceMeasurementConsumer> ConsumerOf(PerformanceMeasurement& module) {
    return std::dynamic_pointer_cast<IPerformanceMeasurementConsumer>(module.GetConsumer());
  }

  ksstd::testing::TempDir m_Dir{"ks-performance"};
  std::atomic<std::int64_t> m_Steady{1'000'000'000};
  Clocks m_Clocks;
};

TEST_F(PerformanceMeasurementTest, StartWritesOneBannerAndStopDropsLaterLines) {
  const auto module = Create();
  ASSERT_TRUE(module->Start());
  module->Stop();
  module->LogText("after stop");
  EXPECT_EQ(WrittenLines(), std::vector<std::string>{kBanner});
}

TEST_F(PerformanceMeasurementTest, WritesEveryKindOfLineInOrder) {
  const auto module = Create();
  const auto consumer = ConsumerOf(*module);
  ASSERT_NE(consumer, nullptr);
  EXPECT_EQ(consumer->GetModuleType(), OutOfSessionModuleType::PerformanceMeasurement);
  ASSERT_TRUE(module->Start());

  consumer->LogText("free text - unchanged");
  consumer->LogDurationMs("Connect", "router A", 42);
  consumer->LogDurationNs("Frame", "encode", -7);
  consumer->LogDurationNsAsMs("AsMs", "just below two", 1'999'999);
  consumer->LogDurationNsAsMs("AsMs", "negative", -1'500'000);
  consumer->LogDurationNsAsMs("AsMs", "largest", std::numeric_limits<std::int32_t>::max());
  ASSERT_TRUE(WaitForLines(7));
  module->Stop();

  EXPECT_EQ(WrittenLines(), (std::vector<std::string>{
                                kBanner,
                                "free text - unchanged",
                                "Connect - router A - 42 ms",
                                "Frame - encode - -7 ns",
                                "AsMs - just below two - 1 ms",
                                "AsMs - negative - -1 ms",
                                "AsMs - largest - 2147 ms",
                            }));
}

TEST_F(PerformanceMeasurementTest, UnwritableLogFileDropsLinesSilently) {
  const auto module = PerformanceMeasurement::Create(m_Dir.PathOf("missing/performanceLog.txt"), nullptr, m_Clocks);
  ASSERT_TRUE(module->Start());
  module->LogText("nowhere to go");
  module->Stop();
}

TEST_F(PerformanceMeasurementTest, DestroyingARunningModuleStopsItsWriter) {
  auto module = Create();
  ASSERT_TRUE(module->Start());
  module->LogText("line");
  ASSERT_TRUE(WaitForLines(2));
  // Returns only when the writer, blocked waiting for lines, has ended.
  module.reset();
  EXPECT_EQ(WrittenLines().size(), 2u);
}

TEST_F(PerformanceMeasurementTest, MeasurementsRunOnTheSteadyClockAndSaturate) {
  const auto module = Create();
  const auto consumer = ConsumerOf(*module);

  const std::string first = consumer->StartMeasurement();
  m_Steady += 250;
  const std::string second = consumer->StartMeasurement();
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\})")))
      << first;

  m_Steady += 1000;
  EXPECT_EQ(consumer->StopMeasurement(first), 1250);
  EXPECT_EQ(consumer->StopMeasurement(first), 0) << "already stopped";
  EXPECT_EQ(consumer->StopMeasurement("{not-a-measurement}"), 0);

  // Three seconds do not fit into 32 bits of nanoseconds.
  m_Steady += 3'000'000'000;
  EXPECT_EQ(consumer->StopMeasurement(second), std::numeric_limits<std::int32_t>::max());
}

TEST_F(PerformanceMeasurementTest, RouterTimeComesFromTheRouterClockWhileTheModuleLives) {
  const auto clock = std::make_shared<FakeRouterClock>();
  const boost::posix_time::ptime routerTime(boost::gregorian::date(2026, 3, 4), boost::posix_time::hours(5));
  clock->SetTime(routerTime);
  auto module = Create(clock);
  const auto consumer = ConsumerOf(*module);
  EXPECT_EQ(consumer->GetRouterTime(), routerTime);
  EXPECT_TRUE(Create(nullptr)->GetRouterTime().is_not_a_date_time());

  module.reset();
  EXPECT_TRUE(consumer->GetRouterTime().is_not_a_date_time());
  // Calls on a consumer whose module is gone do nothing.
  consumer->LogText("gone");
  consumer->LogDurationNsAsMs("gone", "gone", 5);
  EXPECT_EQ(consumer->StopMeasurement(consumer->StartMeasurement()), 0);
}

TEST(PerformanceMeasurementMakerTest, NeedsTheKeepAliveClient) {
  ModuleArguments<OutOfSessionModuleType::PerformanceMeasurement> arguments;
  arguments.logFilePath = "/nonexistent/performanceLog.txt";
  EXPECT_EQ(CreatePerformanceMeasurementModule(arguments), nullptr);

  const auto clock = std::make_shared<FakeRouterClock>();
  const boost::posix_time::ptime routerTime(boost::gregorian::date(2026, 1, 2));
  clock->SetTime(routerTime);
  ksclientkeepalive::testing::ScopedGlobalKeepAliveClient keepAlive(
      std::make_shared<ksclientkeepalive::testing::FakeKeepAliveClient>(clock));
  const auto module = std::dynamic_pointer_cast<IPerformanceMeasurement>(CreatePerformanceMeasurementModule(arguments));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetModuleType(), OutOfSessionModuleType::PerformanceMeasurement);
  EXPECT_EQ(module->GetShutdownGraceSeconds(), 0);
  EXPECT_EQ(module->GetRouterTime(), routerTime);
}

}  // namespace
}  // namespace ksvornick::PerformanceMeasurement
