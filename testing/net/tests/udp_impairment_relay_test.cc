#include "testing/net/udp_impairment_relay.h"

#include "base/file_descriptor.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ksnettest {
namespace {

using std::chrono::milliseconds;
using UdpClock = std::chrono::steady_clock;

constexpr milliseconds kUdpPatience{10000};
// How long a test listens for datagrams that must not come.
constexpr milliseconds kUdpQuiet{250};

sockaddr_in UdpLoopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

struct Received {
  std::string bytes;
  std::uint16_t fromPort = 0;
};

// A UDP socket on 127.0.0.1 with room for a test's bursts.
class UdpEndpoint {
 public:
  UdpEndpoint() : m_Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int size = 4 * 1024 * 1024;
    if (::setsockopt(m_Fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(m_Fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in address = UdpLoopback(0);
    socklen_t length = sizeof address;
    if (::bind(m_Fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_Fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "udp socket: " << std::strerror(errno);
    }
    m_Port = ntohs(address.sin_port);
  }

  std::uint16_t Port() const { return m_Port; }

  void SendTo(std::uint16_t port, const std::string& bytes) const {
    const sockaddr_in address = UdpLoopback(port);
    EXPECT_EQ(::sendto(m_Fd.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address),
              static_cast<ssize_t>(bytes.size()));
  }

  std::optional<Received> Receive(milliseconds wait = kUdpPatience) const {
    pollfd p{m_Fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
      return std::nullopt;
    }
    std::vector<char> buffer(70000);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t count =
        ::recvfrom(m_Fd.Get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (count < 0) {
      return std::nullopt;
    }
    return Received{std::string(buffer.data(), static_cast<std::size_t>(count)), ntohs(from.sin_port)};
  }

  // Everything that arrives until nothing came for `quiet`.
  std::vector<Received> Drain(milliseconds quiet = kUdpQuiet) const {
    std::vector<Received> all;
    while (std::optional<Received> one = Receive(quiet)) {
      all.push_back(std::move(*one));
    }
    return all;
  }

 private:
  ksstd::FileDescriptor m_Fd;
  std::uint16_t m_Port = 0;
};

bool WaitUntil(const std::function<bool()>& condition) {
  const auto end = UdpClock::now() + kUdpPatience;
  while (!condition()) {
    if (UdpClock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

std::string Numbered(int index) {
  return "datagram-" + std::to_string(index);
}

int NumberOf(const std::string& bytes) {
  return std::stoi(bytes.substr(std::strlen("datagram-")));
}

// Waits until the relay has decided on the `count` datagrams sent towards
// `receiver` since `before` and sent those it keeps, then returns what
// arrived: as many as the relay sent, each waited for patiently, and
// whatever else comes (nothing, unless the relay miscounts).
std::vector<Received> ReceiveDecided(const UdpImpairmentRelay& relay, UdpDirection direction,
                                     const UdpImpairmentRelay::Counters& before, const UdpEndpoint& receiver,
                                     int count) {
  std::uint64_t sent = 0;
  EXPECT_TRUE(WaitUntil([&] {
    const auto now = relay.GetCounters(direction);
    sent = now.forwarded - before.forwarded;
    return now.seen - before.seen == static_cast<std::uint64_t>(count) &&
           sent + (now.dropped - before.dropped) == static_cast<std::uint64_t>(count) + (now.duplicated - before.duplicated);
  })) << "the relay did not handle every datagram";
  std::vector<Received> all;
  for (std::uint64_t i = 0; i < sent; ++i) {
    std::optional<Received> one = receiver.Receive();
    if (!one) {
      ADD_FAILURE() << "received " << i << " of " << sent << " datagrams sent";
      break;
    }
    all.push_back(std::move(*one));
  }
  for (Received& extra : receiver.Drain()) {
    all.push_back(std::move(extra));
  }
  return all;
}

// Sends `count` numbered datagrams from the client through the relay and
// returns the numbers the target got, in their order of arrival.
std::vector<int> SendNumbered(UdpImpairmentRelay& relay, const UdpEndpoint& client, const UdpEndpoint& target,
                              int count) {
  const auto before = relay.GetCounters(UdpDirection::kToTarget);
  for (int i = 0; i < count; ++i) {
    client.SendTo(relay.ClientPort(), Numbered(i));
  }
  std::vector<int> numbers;
  for (const Received& received : ReceiveDecided(relay, UdpDirection::kToTarget, before, target, count)) {
    numbers.push_back(NumberOf(received.bytes));
  }
  return numbers;
}

std::vector<int> LossPattern(std::uint64_t seed, const UdpImpairment& impairment, int count) {
  UdpEndpoint client, target;
  UdpImpairmentRelay relay("127.0.0.1", target.Port(), seed);
  relay.SetImpairment(impairment);
  return SendNumbered(relay, client, target, count);
}

bool InOrder(const std::vector<int>& numbers) {
  return std::is_sorted(numbers.begin(), numbers.end());
}

// Mean length of the runs of numbers missing from `received` in [0, count).
double MeanLossRun(const std::vector<int>& received, int count) {
  const std::set<int> got(received.begin(), received.end());
  int runs = 0, lost = 0;
  bool inRun = false;
  for (int i = 0; i < count; ++i) {
    const bool missing = got.count(i) == 0;
    lost += missing ? 1 : 0;
    runs += missing && !inRun ? 1 : 0;
    inRun = missing;
  }
  return runs == 0 ? 0.0 : static_cast<double>(lost) / runs;
}

class UdpImpairmentRelayTest : public ::testing::Test {
 protected:
  UdpEndpoint m_Client;
  UdpEndpoint m_Target;
  UdpImpairmentRelay m_Relay{"127.0.0.1", m_Target.Port(), 20261218};
};

TEST_F(UdpImpairmentRelayTest, RepliesReturnFromTheClientPortAndTheTargetSeesTheRelay) {
  m_Client.SendTo(m_Relay.ClientPort(), "hello");
  const std::optional<Received> atTarget = m_Target.Receive();
  ASSERT_TRUE(atTarget);
  EXPECT_EQ(atTarget->bytes, "hello");
  EXPECT_EQ(atTarget->fromPort, m_Relay.SourcePort());
  EXPECT_NE(atTarget->fromPort, m_Client.Port());

  m_Target.SendTo(atTarget->fromPort, "welcome");
  const std::optional<Received> atClient = m_Client.Receive();
  ASSERT_TRUE(atClient);
  EXPECT_EQ(atClient->bytes, "welcome");
  EXPECT_EQ(atClient->fromPort, m_Relay.ClientPort());
  EXPECT_EQ(m_Relay.GetCounters(UdpDirection::kToTarget).forwarded, 1u);
  EXPECT_EQ(m_Relay.GetCounters(UdpDirection::kToClient).forwarded, 1u);
}

TEST_F(UdpImpairmentRelayTest, EachClientGetsAMappingOfItsOwn) {
  UdpEndpoint other;
  m_Client.SendTo(m_Relay.ClientPort(), "first");
  const std::optional<Received> fromFirst = m_Target.Receive();
  other.SendTo(m_Relay.ClientPort(), "second");
  const std::optional<Received> fromSecond = m_Target.Receive();
  ASSERT_TRUE(fromFirst && fromSecond);
  EXPECT_NE(fromFirst->fromPort, fromSecond->fromPort);

  m_Target.SendTo(fromSecond->fromPort, "to second");
  m_Target.SendTo(fromFirst->fromPort, "to first");
  const std::optional<Received> atOther = other.Receive();
  const std::optional<Received> atClient = m_Client.Receive();
  ASSERT_TRUE(atOther && atClient);
  EXPECT_EQ(atOther->bytes, "to second");
  EXPECT_EQ(atClient->bytes, "to first");
}

TEST_F(UdpImpairmentRelayTest, RebindSourceMovesTheMappingToANewPort) {
  m_Client.SendTo(m_Relay.ClientPort(), "before");
  const std::optional<Received> first = m_Target.Receive();
  ASSERT_TRUE(first);
  const std::uint16_t oldPort = first->fromPort;

  const std::uint16_t newPort = m_Relay.RebindSource();
  EXPECT_NE(newPort, oldPort);
  EXPECT_EQ(m_Relay.SourcePort(), newPort);
  m_Client.SendTo(m_Relay.ClientPort(), "after");
  const std::optional<Received> second = m_Target.Receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, "after");
  EXPECT_EQ(second->fromPort, newPort);

  // The old mapping is gone: replies to it are lost, replies to the new
  // one arrive.
  m_Target.SendTo(oldPort, "stale");
  m_Target.SendTo(newPort, "fresh");
  const std::optional<Received> atClient = m_Client.Receive();
  ASSERT_TRUE(atClient);
  EXPECT_EQ(atClient->bytes, "fresh");
  EXPECT_TRUE(m_Client.Drain().empty());
  EXPECT_EQ(m_Relay.GetCounters(UdpDirection::kToClient).seen, 1u);
}

TEST(UdpImpairmentLossTest, LossZeroForwardsAllAndLossOneNone) {
  struct Case {
    double loss;
    std::size_t expected;
  };
  constexpr int kCount = 100;
  for (const Case& c : {Case{0.0, kCount}, Case{1.0, 0}}) {
    SCOPED_TRACE(c.loss);
    UdpImpairment impairment;
    impairment.lossProbability = c.loss;
    EXPECT_EQ(LossPattern(7, impairment, kCount).size(), c.expected);
  }
}

TEST(UdpImpairmentLossTest, TheSameSeedLosesTheSameDatagrams) {
  struct Case {
    const char* name;
    UdpImpairment impairment;
  };
  UdpImpairment random;
  random.lossProbability = 0.3;
  UdpImpairment bursts;
  bursts.burstLoss = BurstLoss{0.1, 0.3, 0.02, 0.9};
  constexpr int kCount = 200;
  for (const Case& c : {Case{"random", random}, Case{"bursts", bursts}}) {
    SCOPED_TRACE(c.name);
    const std::vector<int> first = LossPattern(99, c.impairment, kCount);
    const std::vector<int> again = LossPattern(99, c.impairment, kCount);
    const std::vector<int> otherSeed = LossPattern(100, c.impairment, kCount);
    EXPECT_GT(first.size(), 0u);
    EXPECT_LT(first.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(first, again);
    EXPECT_NE(first, otherSeed);
  }
}

TEST(UdpImpairmentLossTest, BurstLossLosesInRunsWhereRandomLossDoesNot) {
  constexpr int kCount = 400;
  UdpImpairment bursts;
  // A mean burst of four datagrams.
  bursts.burstLoss = BurstLoss{0.05, 0.25, 0.0, 1.0};
  UdpImpairment random;
  random.lossProbability = 0.17;  // about the share the burst chain loses
  const double burstRun = MeanLossRun(LossPattern(5, bursts, kCount), kCount);
  const double randomRun = MeanLossRun(LossPattern(5, random, kCount), kCount);
  EXPECT_GE(burstRun, 2.5);
  EXPECT_LT(randomRun, 1.6);
}

TEST_F(UdpImpairmentRelayTest, DuplicationDeliversEveryDatagramTwice) {
  UdpImpairment impairment;
  impairment.duplicateProbability = 1.0;
  m_Relay.SetImpairment(UdpDirection::kToTarget, impairment);
  constexpr int kCount = 30;
  std::vector<int> numbers = SendNumbered(m_Relay, m_Client, m_Target, kCount);
  std::sort(numbers.begin(), numbers.end());
  std::vector<int> expected;
  for (int i = 0; i < kCount; ++i) {
    expected.insert(expected.end(), {i, i});
  }
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(m_Relay.GetCounters(UdpDirection::kToTarget).duplicated, static_cast<std::uint64_t>(kCount));
}

TEST_F(UdpImpairmentRelayTest, JitterAndExplicitReorderingDeliverAllOutOfOrder) {
  struct Case {
    const char* name;
    milliseconds delay;
    milliseconds jitter;
    double reorder;
  };
  constexpr int kCount = 60;
  for (const Case& c : {Case{"jitter", milliseconds(30), milliseconds(30), 0.0},
                        Case{"reorder", milliseconds(0), milliseconds(0), 0.3}}) {
    SCOPED_TRACE(c.name);
    UdpImpairment impairment;
    impairment.delay = c.delay;
    impairment.jitter = c.jitter;
    impairment.reorderProbability = c.reorder;
    m_Relay.SetImpairment(UdpDirection::kToTarget, impairment);
    std::vector<int> numbers = SendNumbered(m_Relay, m_Client, m_Target, kCount);
    EXPECT_FALSE(InOrder(numbers));
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kCount));
    EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end());
  }
}

TEST_F(UdpImpairmentRelayTest, WithoutJitterOrderIsKept) {
  UdpImpairment impairment;
  impairment.delay = milliseconds(20);
  m_Relay.SetImpairment(impairment);
  const std::vector<int> numbers = SendNumbered(m_Relay, m_Client, m_Target, 60);
  EXPECT_EQ(numbers.size(), 60u);
  EXPECT_TRUE(InOrder(numbers));
}

TEST_F(UdpImpairmentRelayTest, DelayAppliesInItsDirection) {
  const milliseconds delay(200);
  UdpImpairment impairment;
  impairment.delay = delay;
  m_Relay.SetImpairment(UdpDirection::kToClient, impairment);

  // Not held on the way out (only a lower bound could show it, so the
  // check is that the way back is).
  m_Client.SendTo(m_Relay.ClientPort(), "question");
  const std::optional<Received> atTarget = m_Target.Receive();
  ASSERT_TRUE(atTarget);
  const auto sent = UdpClock::now();
  m_Target.SendTo(atTarget->fromPort, "answer");
  ASSERT_TRUE(m_Client.Receive());
  EXPECT_GE(UdpClock::now() - sent, delay * 8 / 10);
  EXPECT_EQ(m_Relay.GetCounters(UdpDirection::kToClient).delayed, 1u);
  EXPECT_EQ(m_Relay.GetCounters(UdpDirection::kToTarget).delayed, 0u);
}

TEST_F(UdpImpairmentRelayTest, HeldDatagramGoesOutAloneAfterTheHold) {
  UdpImpairment impairment;
  impairment.reorderProbability = 1.0;
  impairment.reorderHold = milliseconds(150);
  m_Relay.SetImpairment(UdpDirection::kToTarget, impairment);
  const auto sent = UdpClock::now();
  m_Client.SendTo(m_Relay.ClientPort(), "lonely");
  const std::optional<Received> atTarget = m_Target.Receive();
  ASSERT_TRUE(atTarget);
  EXPECT_EQ(atTarget->bytes, "lonely");
  EXPECT_GE(UdpClock::now() - sent, milliseconds(120));
}

TEST_F(UdpImpairmentRelayTest, OversizeDatagramsAreDroppedOrCut) {
  struct Case {
    OversizeAction action;
    std::optional<std::string> delivered;
  };
  const std::string large(150, 'L');
  const std::string fits(100, 'F');
  for (const Case& c : {Case{OversizeAction::kDrop, std::nullopt}, Case{OversizeAction::kTruncate, large.substr(0, 100)}}) {
    SCOPED_TRACE(c.action == OversizeAction::kDrop ? "drop" : "truncate");
    UdpImpairment impairment;
    impairment.maxDatagramSize = 100;
    impairment.oversize = c.action;
    m_Relay.SetImpairment(UdpDirection::kToTarget, impairment);
    const auto before = m_Relay.GetCounters(UdpDirection::kToTarget);
    m_Client.SendTo(m_Relay.ClientPort(), large);
    m_Client.SendTo(m_Relay.ClientPort(), fits);

    std::vector<std::string> expected;
    if (c.delivered) {
      expected.push_back(*c.delivered);
    }
    expected.push_back(fits);
    std::vector<std::string> got;
    for (const Received& received : ReceiveDecided(m_Relay, UdpDirection::kToTarget, before, m_Target, 2)) {
      got.push_back(received.bytes);
    }
    EXPECT_EQ(got, expected);
    const auto after = m_Relay.GetCounters(UdpDirection::kToTarget);
    EXPECT_EQ(after.oversize - before.oversize, 1u);
    EXPECT_EQ(after.dropped - before.dropped, c.delivered ? 0u : 1u);
    EXPECT_EQ(after.truncated - before.truncated, c.delivered ? 1u : 0u);
  }
}

TEST_F(UdpImpairmentRelayTest, ProbabilitiesOutsideTheUnitIntervalAreRejected) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double bad : {-0.1, 1.5, nan}) {
    SCOPED_TRACE(bad);
    UdpImpairment loss;
    loss.lossProbability = bad;
    EXPECT_THROW(m_Relay.SetImpairment(loss), std::invalid_argument);
    UdpImpairment burst;
    burst.burstLoss = BurstLoss{0.1, bad, 0.0, 1.0};
    EXPECT_THROW(m_Relay.SetImpairment(burst), std::invalid_argument);
  }
}

}  // namespace
}  // namespace ksnettest
