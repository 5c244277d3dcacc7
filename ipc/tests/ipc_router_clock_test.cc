#include "ipc/ipc_router_clock.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "ipc/testing/fake_inter_process_base.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace ksinterprocessbase {
namespace {

using boost::posix_time::hours;
using boost::posix_time::milliseconds;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

class FakeTicks final : public kstimeutils::ITickCount64 {
 public:
  std::uint64_t GetSeconds() const override { return m_Milliseconds / 1000; }
  std::uint64_t GetMilliseconds() const override { return m_Milliseconds; }
  void Advance(std::uint64_t ms) { m_Milliseconds += ms; }

 private:
  std::atomic<std::uint64_t> m_Milliseconds{5'000'000};
};

ksbcommand::BCommand RouterTime(const std::wstring& text) {
  ksbcommand::BCommand command(kControlRouterTime, 1);
  command.SetParamString(1, text);
  return command;
}

class IpcRouterClockTest : public ::testing::Test {
 protected:
  std::shared_ptr<IpcRouterClock> MakeClock(bool withSend = true) {
    IpcRouterClock::SendFunction send;
    if (withSend) {
      send = [this](const ksbcommand::BCommand& command) { m_Sent.push_back(command); };
    }
    return std::make_shared<IpcRouterClock>(std::move(send), [this] { return m_Connected.load(); }, m_Ticks);
  }

  // The actions of the type 106 commands sent so far, in order.
  std::vector<int32_t> SentActions() const {
    std::vector<int32_t> actions;
    for (const auto& command : m_Sent) {
      EXPECT_EQ(kControlSubscribeToRouterTime, command.GetCommandType());
      EXPECT_EQ(1, command.GetCommandClass());
      actions.push_back(std::get<1>(command.GetParamInt(1)));
    }
    return actions;
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<FakeTicks> m_Ticks = std::make_shared<FakeTicks>();
  std::vector<ksbcommand::BCommand> m_Sent;
  std::atomic<bool> m_Connected{true};
};

TEST_F(IpcRouterClockTest, RequestsAtMostOnceEveryTwoMinutes) {
  auto clock = MakeClock();
  EXPECT_TRUE(clock->GetTime().is_not_a_date_time());
  m_Ticks->Advance(10'000);
  EXPECT_TRUE(clock->GetTime().is_not_a_date_time());
  EXPECT_EQ(std::vector<int32_t>{kRouterTimeSendOnce}, SentActions());

  m_Ticks->Advance(IpcRouterClock::kMinRequestIntervalMilliseconds - 10'001);
  clock->GetTime();
  EXPECT_EQ(1u, m_Sent.size()) << "still inside the two minutes of the first request";

  m_Ticks->Advance(1);
  clock->GetTime();
  EXPECT_EQ((std::vector<int32_t>{kRouterTimeSendOnce, kRouterTimeSendOnce}), SentActions());
}

TEST_F(IpcRouterClockTest, ExtrapolatesReceivedTimeByTheTick) {
  auto clock = MakeClock();
  clock->ReceviedRouterTime(RouterTime(L"2024-05-01T12:00:00"));
  m_Ticks->Advance(1500);
  EXPECT_EQ(time_from_string("2024-05-01 12:00:01.500"), clock->GetTime());
  EXPECT_TRUE(m_Sent.empty()) << "a known time needs no request";
  EXPECT_TRUE(m_Log.Contains(L"IpcRouterClock: received router time: 2024-05-01T12:00:00", kslogging::Info));

  clock->ReceviedRouterTime(RouterTime(L"2024-05-01T13:30:00.250"));
  EXPECT_EQ(time_from_string("2024-05-01 13:30:00.250"), clock->GetTime());
}

TEST_F(IpcRouterClockTest, ReceivedTexts) {
  const ptime known = time_from_string("2024-05-01 12:00:00");
  struct Case {
    std::wstring text;
    bool parseError;
    ptime expected;  // what GetTime answers afterwards
  } cases[] = {
      {L"", true, known},
      {L"garbage", true, known},
      {L"2024-13-01T12:00:00", true, known},
      {L"2024-05-01 12:00:00", true, known},
      {L"not-a-date-time", false, known},
      {L"+infinity", false, ptime(boost::posix_time::pos_infin)},
      {L"-infinity", false, ptime(boost::posix_time::neg_infin)},
      {L"maximum-date-time", false, ptime(boost::posix_time::max_date_time)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    m_Sent.clear();
    auto clock = MakeClock();
    clock->ReceviedRouterTime(RouterTime(L"2024-05-01T12:00:00"));
    m_Log.Clear();

    clock->ReceviedRouterTime(RouterTime(c.text));
    EXPECT_EQ(c.expected, clock->GetTime());

    EXPECT_EQ(c.parseError, m_Log.Contains(L"IpcRouterClock::ReceviedRouterTime exception: ", kslogging::Error));
    EXPECT_TRUE(m_Log.Contains(L"IpcRouterClock: received router time: " + c.text, kslogging::Info));
    const bool invalid = c.expected == known;
    EXPECT_EQ(invalid, m_Log.Contains(L"ReceiveRouterTime received invalid time", kslogging::Warning));
    EXPECT_TRUE(m_Sent.empty());
  }
}

TEST_F(IpcRouterClockTest, SubscribesUnthrottledAndUnsubscribesAtDestruction) {
  auto clock = MakeClock();
  clock->Subscribe();
  clock->Subscribe();
  clock.reset();
  EXPECT_EQ((std::vector<int32_t>{kRouterTimeSubscribe, kRouterTimeSubscribe, kRouterTimeUnsubscribe}),
            SentActions());
}

TEST_F(IpcRouterClockTest, InvalidateForgetsTheTimeAndAsks) {
  auto clock = MakeClock();
  clock->ReceviedRouterTime(RouterTime(L"2024-05-01T12:00:00"));
  clock->Invalidate();
  EXPECT_EQ(std::vector<int32_t>{kRouterTimeSendOnce}, SentActions());
  EXPECT_TRUE(clock->GetTime().is_not_a_date_time());
  EXPECT_EQ(1u, m_Sent.size());
}

TEST_F(IpcRouterClockTest, SendsNothingWhileNotConnected) {
  m_Connected = false;
  auto clock = MakeClock();
  clock->Subscribe();
  EXPECT_TRUE(clock->GetTime().is_not_a_date_time());
  EXPECT_TRUE(m_Sent.empty());

  // The refused request did not use up the two-minute slot.
  m_Connected = true;
  clock->GetTime();
  EXPECT_EQ(std::vector<int32_t>{kRouterTimeSendOnce}, SentActions());

  m_Connected = false;
  clock.reset();
  EXPECT_EQ(1u, m_Sent.size());
}

TEST_F(IpcRouterClockTest, WorksWithoutSendFunction) {
  auto clock = MakeClock(false);
  clock->Subscribe();
  EXPECT_TRUE(clock->GetTime().is_not_a_date_time());
  clock->ReceviedRouterTime(RouterTime(L"2024-05-01T12:00:00"));
  EXPECT_EQ(time_from_string("2024-05-01 12:00:00"), clock->GetTime());
}

// The route of the router time belongs to the clock's code and lives with
// the IPC object; the clock itself is made on first use and lives only while
// someone holds it.
TEST_F(IpcRouterClockTest, RouteHandsTheTimeToTheLivingClockAndResubscribesOnEveryConnection) {
  testing::FakeInterProcessBase ipc;
  auto route = std::make_unique<IpcRouterClockRoute>(ipc);
  auto subscribe = [&] {
    return route->Subscribe([this](const ksbcommand::BCommand& command) { m_Sent.push_back(command); },
                            [this] { return m_Connected.load(); });
  };

  EXPECT_TRUE(ipc.Deliver(RouterTime(L"2024-05-01T12:00:00")));
  EXPECT_TRUE(m_Log.Contains(L"InterProcessBase::Receive_RouterTime() No clock.", kslogging::Warning));
  EXPECT_TRUE(m_Sent.empty()) << "no clock is made before anyone asks for one";

  std::shared_ptr<IpcRouterClock> clock = subscribe();
  EXPECT_EQ(subscribe(), clock);
  EXPECT_EQ(std::vector<int32_t>{kRouterTimeSubscribe}, SentActions());
  ipc.Deliver(RouterTime(L"2024-05-01T12:00:00"));
  const ptime now = clock->GetTime();
  ASSERT_FALSE(now.is_not_a_date_time());
  EXPECT_EQ(time_from_string("2024-05-01 12:00:00").date(), now.date());
  ipc.EmitConnected();
  EXPECT_EQ((std::vector<int32_t>{kRouterTimeSubscribe, kRouterTimeSubscribe}), SentActions());

  clock.reset();
  EXPECT_EQ((std::vector<int32_t>{kRouterTimeSubscribe, kRouterTimeSubscribe, kRouterTimeUnsubscribe}),
            SentActions());
  ipc.EmitConnected();
  EXPECT_EQ(3u, m_Sent.size()) << "a clock nobody holds is not subscribed again";
  m_Log.Clear();
  ipc.Deliver(RouterTime(L"2024-05-01T12:00:00"));
  EXPECT_TRUE(m_Log.Contains(L"InterProcessBase::Receive_RouterTime() No clock.", kslogging::Warning));

  clock = subscribe();
  EXPECT_EQ(4u, m_Sent.size());
  clock.reset();
  route.reset();
  EXPECT_FALSE(ipc.Deliver(RouterTime(L"2024-05-01T12:00:00")));
}

}  // namespace
}  // namespace ksinterprocessbase
