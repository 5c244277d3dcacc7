#include "system/facts/cpu_meter.h"

#include "base/testing/capturing_log.h"
#include "system/facts/tests/fixture_tree.h"
#include "system/process/testing/fake_recurring_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace kssystem {
namespace {

using testing::FixtureTree;

// /proc/stat and /proc/self/stat texts for the given counters.
std::string StatText(std::uint64_t user, std::uint64_t system, std::uint64_t idle) {
  return "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " + std::to_string(idle) +
         " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 12345\n";
}
std::string SelfStatText(std::uint64_t utime, std::uint64_t stime, const std::string& name = "ks agent") {
  return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 3 0 12345 1000000 500\n";
}

TEST(CpuLoad, PercentagesOfTheElapsedMachineTime) {
  struct Case {
    CpuSample before;
    CpuSample after;
    bool measured;
    CpuLoad load;
  };
  const Case cases[] = {
      // Δuser 30, Δsystem 10, Δidle 60.
      {{100, 50, 1000, 7, 3}, {130, 60, 1060, 12, 5}, true, {40, 30, 10, 5, 2}},
      // Since boot, from zero counters.
      {{}, {300, 100, 600, 10, 0}, true, {40, 30, 10, 1, 0}},
      // Integer division: 1/3 of the time busy is 33 %, not 34.
      {{0, 0, 0, 0, 0}, {1, 0, 2, 1, 1}, true, {33, 33, 0, 33, 33}},
      {{0, 0, 0, 0, 0}, {50, 50, 0, 0, 0}, true, {100, 50, 50, 0, 0}},
      {{5, 5, 5, 5, 5}, {5, 5, 5, 5, 5}, false, {}},
      // A counter reset must not turn into a load of millions of percent.
      {{1000, 500, 9000, 1, 1}, {10, 5, 90, 1, 1}, false, {}},
  };
  for (const Case& c : cases) {
    CpuLoad load;
    ASSERT_EQ(ComputeCpuLoad(c.before, c.after, load), c.measured);
    if (c.measured) {
      EXPECT_EQ(load.total, c.load.total);
      EXPECT_EQ(load.user, c.load.user);
      EXPECT_EQ(load.system, c.load.system);
      EXPECT_EQ(load.processUser, c.load.processUser);
      EXPECT_EQ(load.processSystem, c.load.processSystem);
    }
  }
}

class CpuMeterTest : public ::testing::Test {
 protected:
  std::shared_ptr<CpuMeter> MakeMeter(std::uint64_t historyLength = 10) {
    return CpuMeter::Create(historyLength, m_Timers.Clone(), m_Tree.Root());
  }
  void SetCounters(std::uint64_t user, std::uint64_t system, std::uint64_t idle, std::uint64_t utime,
                   std::uint64_t stime) {
    m_Tree.Write("/proc/stat", StatText(user, system, idle));
    m_Tree.Write("/proc/self/stat", SelfStatText(utime, stime));
  }

  FixtureTree m_Tree;
  ksstd::testing::FakeRecurringTimerFactory m_Timers;
};

TEST_F(CpuMeterTest, SamplesEverySecondWhileStarted) {
  SetCounters(300, 100, 600, 10, 10);
  auto meter = MakeMeter();
  meter->Start();
  ASSERT_EQ(m_Timers.StartedTimers(), 1u);
  EXPECT_EQ(m_Timers.Timers()[0]->GetInterval(), std::chrono::seconds(1));

  m_Timers.FireAll();  // since boot: 40 %
  SetCounters(330, 110, 660, 15, 12);
  m_Timers.FireAll();  // 40 % again, this process 5 % + 2 %
  SetCounters(400, 110, 690, 15, 12);
  m_Timers.FireAll();  // 70 %
  EXPECT_EQ(meter->GetLastCpuUsage(), 70);
  EXPECT_EQ(meter->GetAverageCpuUsage(2), 55);
  EXPECT_EQ(meter->GetAverageCpuUsage(3), 50);
  EXPECT_EQ(meter->GetAverageUserUsage(1), 70);
  EXPECT_EQ(meter->GetAverageSystemUsage(1), 0);
  EXPECT_EQ(meter->GetAverageProcessUsage(2), (5 + 0) / 2 + (2 + 0) / 2);

  // Stop ends the sampling and keeps the histories.
  meter->Stop();
  EXPECT_EQ(m_Timers.StartedTimers(), 0u);
  SetCounters(500, 110, 690, 15, 12);
  m_Timers.FireAll();
  EXPECT_EQ(meter->GetLastCpuUsage(), 70);
}

TEST_F(CpuMeterTest, KeepsTheNewestEntries) {
  auto meter = MakeMeter(10);
  for (std::uint64_t i = 1; i <= 15; ++i) {
    // Update i is i % busy: 1, 2, ..., 15.
    SetCounters(i * (i + 1) / 2, 0, 100 * i - i * (i + 1) / 2, 0, 0);
    meter->Update();
  }
  EXPECT_EQ(meter->GetLastCpuUsage(), 15);
  EXPECT_EQ(meter->GetAverageCpuUsage(20), (6 + 15) * 10 / 2 / 10);
  EXPECT_EQ(meter->GetAverageCpuUsage(1), 15);
  EXPECT_EQ(meter->GetAverageCpuUsage(0), 0);
}

TEST_F(CpuMeterTest, EmptyHistoriesReadZero) {
  auto meter = MakeMeter();
  EXPECT_EQ(meter->GetLastCpuUsage(), 0);
  EXPECT_EQ(meter->GetAverageCpuUsage(10), 0);
  EXPECT_EQ(meter->GetAverageProcessUsage(10), 0);
}

TEST_F(CpuMeterTest, ReadsTheProcessFieldsAfterTheLastParenthesis) {
  // user + nice, system + irq + softirq + steal, idle + iowait.
  m_Tree.Write("/proc/stat", "cpu  290 10 80 590 10 5 10 5 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n");
  m_Tree.Write("/proc/self/stat", SelfStatText(77, 33, "a) S 1 2 (b"));
  CpuSample sample;
  ASSERT_TRUE(MakeMeter()->ReadSample(sample));
  EXPECT_EQ(sample.user, 300u);
  EXPECT_EQ(sample.system, 100u);
  EXPECT_EQ(sample.idle, 600u);
  EXPECT_EQ(sample.processUser, 77u);
  EXPECT_EQ(sample.processSystem, 33u);
}

TEST_F(CpuMeterTest, UnreadableCountersAreLoggedAndSkipped) {
  struct Case {
    const char* stat;
    const char* selfStat;
    const wchar_t* logLine;
  };
  const Case cases[] = {
      {nullptr, "1 (x) S 1 1 1 0 -1 0 0 0 0 0 5 5\n", L"CpuMeter: read stat failed."},
      {"cpu  1 2 3 4 5 6 7\n", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 5 5\n", L"CpuMeter: read stat failed."},
      {"cpu  1 2 3 4 5 6 7 8\n", nullptr, L"CpuMeter: read self stat failed."},
      {"cpu  1 2 3 4 5 6 7 8\n", "1 x S 1 1 1 0 -1 0 0 0 0 0 5 5\n", L"CpuMeter: read self stat failed."},
      {"cpu  1 2 3 4 5 6 7 8\n", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 5\n", L"CpuMeter: read self stat failed."},
  };
  for (const Case& c : cases) {
    FixtureTree tree;
    if (c.stat != nullptr) tree.Write("/proc/stat", c.stat);
    if (c.selfStat != nullptr) tree.Write("/proc/self/stat", c.selfStat);
    ksstd::testing::CapturingLog log;
    auto meter = CpuMeter::Create(10, m_Timers.Clone(), tree.Root());
    meter->Update();
    EXPECT_TRUE(log.Contains(c.logLine, 300)) << c.stat << " / " << c.selfStat;
    EXPECT_EQ(meter->GetAverageCpuUsage(10), 0);
  }
}

TEST(CpuMeter, StartNeedsASharedOwner) {
  ksstd::testing::FakeRecurringTimerFactory timers;
  CpuMeterLin meter(10, timers.Clone(), "");
  EXPECT_THROW(meter.Start(), std::bad_weak_ptr);
}

TEST(CpuMeter, SamplesThisMachine) {
  CpuSample first;
  CpuSample second;
  auto meter = CpuMeter::Create();
  ASSERT_TRUE(meter->ReadSample(first));
  ASSERT_TRUE(meter->ReadSample(second));
  EXPECT_GT(first.idle + first.user + first.system, 0u);
  EXPECT_GE(second.user + second.system + second.idle, first.user + first.system + first.idle);
  meter->Update();
  EXPECT_LE(meter->GetLastCpuUsage(), 100);
}

}  // namespace
}  // namespace kssystem
