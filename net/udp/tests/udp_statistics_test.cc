#include "net/udp/udp_statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "net/udp/udp_cmd_buffer_factory.h"

namespace ksasiolib {
namespace {

using namespace std::chrono_literals;
using Event = UDPStatistics::Event;

constexpr const wchar_t* kLineMarker = L"UDP statistics: ";

// A monotonic clock the test moves by hand; read from any thread.
class ManualClock {
 public:
  UDPStatistics::MonotonicClock Function() {
    return [this] { return std::chrono::nanoseconds(m_Now.load()); };
  }
  void Advance(std::chrono::nanoseconds step) { m_Now += step.count(); }

 private:
  std::atomic<int64_t> m_Now{1'000'000'000'000};
};

// The statistics lines written so far, each as the text after the marker.
std::vector<std::wstring> StatisticsLines(const ksstd::testing::CapturingLog& log) {
  std::vector<std::wstring> texts;
  for (const auto& line : log.Lines()) {
    const auto at = line.message.find(kLineMarker);
    if (at != std::wstring::npos) {
      EXPECT_EQ(line.level, kslogging::Info);
      texts.push_back(line.message.substr(at + std::wcslen(kLineMarker)));
    }
  }
  return texts;
}

// "wa=1 nb=2 " -> {"wa": 1, "nb": 2}; every entry must end with a blank.
std::map<std::wstring, uint64_t> ParseEntries(const std::wstring& text) {
  std::map<std::wstring, uint64_t> entries;
  std::size_t position = 0;
  while (position < text.size()) {
    const auto equals = text.find(L'=', position);
    const auto blank = text.find(L' ', position);
    EXPECT_NE(equals, std::wstring::npos) << "in '" << std::string(text.begin(), text.end()) << "'";
    EXPECT_NE(blank, std::wstring::npos) << "entry without a trailing blank";
    if (equals == std::wstring::npos || blank == std::wstring::npos) break;
    entries[text.substr(position, equals - position)] += std::stoull(text.substr(equals + 1, blank - equals - 1));
    position = blank + 1;
  }
  return entries;
}

class UdpStatisticsTest : public ::testing::Test {
 protected:
  ksstd::testing::CapturingLog m_Log;
  ManualClock m_Clock;
};

TEST_F(UdpStatisticsTest, LineListsEntriesInEventOrderEachFollowedByABlank) {
  auto statistics = std::make_unique<UDPStatistics>(30, m_Clock.Function());
  statistics->Add(Event::kNb, 1);
  statistics->Add(Event::kNb, 1);
  statistics->Add(Event::kWa, 1);
  EXPECT_TRUE(StatisticsLines(m_Log).empty());

  std::wstringstream identity;
  identity << L"UdpConnection[" << static_cast<const void*>(statistics.get()) << L"]: UDP statistics: ";
  statistics->Flush();
  const auto lines = m_Log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, identity.str() + L"wa=1 nb=2 ");
}

TEST_F(UdpStatisticsTest, LogsWhenAnEventArrivesAfterTheInterval) {
  UDPStatistics statistics(30, m_Clock.Function());
  statistics.Add(Event::kDp, 1);
  m_Clock.Advance(30s - 1ns);
  statistics.Add(Event::kDp, 1);
  EXPECT_TRUE(StatisticsLines(m_Log).empty());

  m_Clock.Advance(1ns);
  statistics.Add(Event::kDp, 2);
  EXPECT_EQ(StatisticsLines(m_Log), std::vector<std::wstring>{L"dp=4 "});

  // The line started a new interval: the next events wait for its end.
  m_Clock.Advance(29s);
  statistics.Add(Event::kRf, 5);
  EXPECT_EQ(StatisticsLines(m_Log).size(), 1u);
  m_Clock.Advance(1s);
  statistics.Add(Event::kFpl, 1);
  EXPECT_EQ(StatisticsLines(m_Log), (std::vector<std::wstring>{L"dp=4 ", L"rf=5 fpl=1 "}));
}

TEST_F(UdpStatisticsTest, PacketCountsNeverTriggerTheLineButAreWrittenAtDestruction) {
  {
    UDPStatistics statistics(30, m_Clock.Function());
    for (int i = 0; i < 5; ++i) {
      m_Clock.Advance(1h);
      statistics.Add(Event::kPs, 10);
      statistics.Add(Event::kPr, 3);
    }
    EXPECT_TRUE(StatisticsLines(m_Log).empty());
  }
  EXPECT_EQ(StatisticsLines(m_Log), std::vector<std::wstring>{L"ps=50 pr=15 "});
}

TEST_F(UdpStatisticsTest, DestructionWritesNothingAfterAnEmptyInterval) {
  {
    UDPStatistics statistics(0, m_Clock.Function());
    statistics.Add(Event::kSi, 1);  // interval 0: logged at once
  }
  EXPECT_EQ(StatisticsLines(m_Log), std::vector<std::wstring>{L"si=1 "});
}

TEST_F(UdpStatisticsTest, TotalsSurviveTheLogLine) {
  UDPStatistics statistics(30, m_Clock.Function());
  statistics.Add(Event::kRrp, 4);
  statistics.Add(Event::kPs, 7);
  statistics.Flush();
  statistics.Add(Event::kRrp, 1);
  const UDPStatistics::Counts expected{{Event::kRrp, 5}, {Event::kPs, 7}};
  EXPECT_EQ(statistics.GetTotals(), expected);

  // The interval only holds what came after the line.
  statistics.Flush();
  EXPECT_EQ(StatisticsLines(m_Log), (std::vector<std::wstring>{L"rrp=4 ps=7 ", L"rrp=1 "}));
}

TEST_F(UdpStatisticsTest, UnknownEventIsPrintedAsItsNumber) {
  UDPStatistics statistics(30, m_Clock.Function());
  statistics.Add(Event::kFpl, 1);
  statistics.Add(99, 2);
  statistics.Flush();
  EXPECT_EQ(StatisticsLines(m_Log), std::vector<std::wstring>{L"fpl=1 99=2 "});
  EXPECT_EQ(UdpStatisticsEventName(IUdpStatistics::kEventCount), nullptr);
}

TEST_F(UdpStatisticsTest, EachConnectionCountsAndLogsOnItsOwn) {
  auto first = std::make_unique<UDPStatistics>(30, m_Clock.Function());
  auto second = std::make_unique<UDPStatistics>(30, m_Clock.Function());
  first->Add(Event::kCdp, 2);
  second->Add(Event::kFc, 3);
  EXPECT_EQ(first->GetTotals(), (UDPStatistics::Counts{{Event::kCdp, 2}}));
  EXPECT_EQ(second->GetTotals(), (UDPStatistics::Counts{{Event::kFc, 3}}));

  std::wstringstream firstId;
  firstId << L"UdpConnection[" << static_cast<const void*>(first.get()) << L"]: UDP statistics: cdp=2 ";
  std::wstringstream secondId;
  secondId << L"UdpConnection[" << static_cast<const void*>(second.get()) << L"]: UDP statistics: fc=3 ";
  first.reset();
  second.reset();
  const auto lines = m_Log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, firstId.str());
  EXPECT_EQ(lines[1].message, secondId.str());
}

// The buffer factory of a connection counts the buffers it had to allocate
// into its owner's statistics.
TEST_F(UdpStatisticsTest, BufferFactoryCountsNewBuffersIntoItsOwner) {
  UDPStatistics statistics(30, m_Clock.Function());
  {
    auto factory = std::make_shared<UdpCmdBufferFactoryPlc>(&statistics);
    auto a = factory->CreateReceiveBuffer();
    auto b = factory->CreateReceiveBuffer();
  }
  EXPECT_EQ(statistics.GetTotals()[Event::kNb], 2u);
}

// Counts from several threads, with lines written concurrently (interval 0
// and moving time): nothing is lost between the interval, the lines and
// the totals.
TEST_F(UdpStatisticsTest, ConcurrentCountsAreNeitherLostNorLoggedTwice) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  const std::vector<uint32_t> events{Event::kRf, Event::kNb, Event::kPs, Event::kPr, Event::kFpr};
  UDPStatistics::Counts expected;
  {
    UDPStatistics statistics(0, m_Clock.Function());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          statistics.Add(events[(t + i) % events.size()], 1 + t);
          if (i % 100 == 0) {
            m_Clock.Advance(1ms);
            statistics.GetTotals();
          }
          if (t == 0 && i % 500 == 0) statistics.Flush();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kRounds; ++i) expected[events[(t + i) % events.size()]] += 1 + t;
    }
    EXPECT_EQ(statistics.GetTotals(), expected);
  }

  std::map<std::wstring, uint64_t> logged;
  for (const auto& text : StatisticsLines(m_Log)) {
    for (const auto& [name, count] : ParseEntries(text)) logged[name] += count;
  }
  std::map<std::wstring, uint64_t> wanted;
  for (const auto& [event, count] : expected) {
    const std::string name = UdpStatisticsEventName(event);
    wanted[std::wstring(name.begin(), name.end())] = count;
  }
  EXPECT_EQ(logged, wanted);
}

}  // namespace
}  // namespace ksasiolib
