// Outgoing TCP connects over loopback: the single-family connector and the
// race of both address families. Listening, refusing and black-holed
// endpoints are real sockets; every time-out runs on fake timers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/basic_io_service.h"
#include "base/strand.h"
#include "base/tcp.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/wait_until.h"
#include "net/transport/tcp_connector.h"
#include "net/transport/tcp_happy_eyeballs.h"

namespace ksasiolib {
namespace {

using ksstd::testing::WaitUntil;
using Family = IpAddress::Family;

IpAddress Loopback(Family family) {
  if (family == Family::V6) {
    std::array<uint8_t, 16> bytes{};
    bytes[15] = 1;
    return IpAddress::V6(bytes);
  }
  return IpAddress::V4({127, 0, 0, 1});
}

// A loopback socket bound to a port of the kernel's choice, in one of three
// roles: accepting, refusing (bound, never listening, so the port stays
// ours and every connect is refused) or black-holed (a listen queue of
// length 0 that one parked connection fills, so further SYNs are dropped
// and connects hang until their time-out).
class Endpoint {
 public:
  enum Role { kAccepting, kRefusing, kBlackHoled };

  static std::optional<Endpoint> Make(Family family, Role role) {
    Endpoint endpoint(family, role);
    if (endpoint.m_Fd < 0) return std::nullopt;
    return endpoint;
  }
  Endpoint(Endpoint&& other) noexcept
      : m_Family(other.m_Family), m_Fd(std::exchange(other.m_Fd, -1)), m_Filler(std::exchange(other.m_Filler, -1)),
        m_Port(other.m_Port) {}
  ~Endpoint() {
    if (m_Filler >= 0) ::close(m_Filler);
    if (m_Fd >= 0) ::close(m_Fd);
  }
  TcpConnectEndpoint Target() const { return {Loopback(m_Family), m_Port}; }
  uint16_t Port() const { return m_Port; }

 private:
  Endpoint(Family family, Role role) : m_Family(family) {
    const int domain = family == Family::V6 ? AF_INET6 : AF_INET;
    m_Fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = Fill(storage, 0);
    if (m_Fd < 0 || ::bind(m_Fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      Reset();
      return;
    }
    length = sizeof(storage);
    ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&storage), &length);
    m_Port = ntohs(family == Family::V6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    if (role == kRefusing) return;
    if (::listen(m_Fd, role == kBlackHoled ? 0 : 16) != 0) {
      Reset();
      return;
    }
    if (role == kBlackHoled) {
      m_Filler = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
      length = Fill(storage, m_Port);
      if (::connect(m_Filler, reinterpret_cast<sockaddr*>(&storage), length) != 0) Reset();
    }
  }
  socklen_t Fill(sockaddr_storage& storage, uint16_t port) const {
    storage = {};
    if (m_Family == Family::V6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      return sizeof(sockaddr_in6);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  void Reset() {
    if (m_Fd >= 0) ::close(m_Fd);
    m_Fd = -1;
  }

  Family m_Family;
  int m_Fd = -1;
  int m_Filler = -1;
  uint16_t m_Port = 0;
};

bool HaveIPv6Loopback() { return Endpoint::Make(Family::V6, Endpoint::kRefusing).has_value(); }

// What an owner was told: the remote port of each connected socket, each
// error. "Exactly once" is checked after the pool has been drained.
struct Outcomes {
  void Connected(std::unique_ptr<ksasyncwrapper::ITcpSocket> socket) {
    boost::system::error_code error;
    const uint16_t port = socket ? socket->RemoteEndpoint(error).port() : 0;
    std::lock_guard lock(mutex);
    connectedPorts.push_back(error ? 0 : port);
  }
  void Failed(const boost::system::error_code& error) {
    std::lock_guard lock(mutex);
    errors.push_back(error);
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex);
    return connectedPorts.size() + errors.size();
  }
  mutable std::mutex mutex;
  std::vector<uint16_t> connectedPorts;
  std::vector<boost::system::error_code> errors;
};

class TcpConnectTest : public ::testing::Test {
 protected:
  static constexpr int kTimeoutSeconds = 20;

  void TearDown() override { Drain(); }

  // Runs `function` on the strand and waits for it.
  template <typename Function>
  void OnStrand(Function function) {
    std::promise<void> done;
    strand->Post(ksstd::MakeDispatcherFunction([&] {
      function();
      done.set_value();
    }));
    done.get_future().wait();
  }
  // Waits until nothing is left on the pool: every late completion has had
  // its chance to call an owner again.
  void Drain() {
    if (pool->IsStopped()) return;
    // Cancelled waits of the fake timers still hold their connectors; a
    // late completion on the pool may cancel one more, so the queue is run
    // again once the workers have finished.
    timers->RunReady();
    pool->Stop(std::chrono::seconds(0));
    timers->RunReady();
  }
  // A fresh pool for the next case of a table; the old one is kept until
  // the end, since sockets and strands made on it may outlive the case.
  void NewPool() {
    Drain();
    retiredPools.push_back(std::move(pool));
    pool = ksasyncwrapper::BasicIOService::Create(2, [](uint64_t) {}, "");
    strand = std::make_shared<ksasyncwrapper::AsioStrand>(*pool);
    log.Clear();
    std::lock_guard lock(outcomes.mutex);
    outcomes.connectedPorts.clear();
    outcomes.errors.clear();
  }
  void ExpireTimeouts() { timers->Advance(std::chrono::seconds(kTimeoutSeconds)); }
  bool HasLine(int level, const std::wstring& text) const { return log.Contains(text, level); }

  ksstd::testing::CapturingLog log;
  std::vector<std::unique_ptr<ksasyncwrapper::IIOServiceImpl>> retiredPools;
  std::unique_ptr<ksasyncwrapper::IIOServiceImpl> pool = ksasyncwrapper::BasicIOService::Create(2, [](uint64_t) {}, "");
  std::shared_ptr<ksasyncwrapper::IStrand> strand = std::make_shared<ksasyncwrapper::AsioStrand>(*pool);
  std::shared_ptr<ksstd::testing::FakeTimerQueue> timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  ksstd::testing::FakeSteadyTimerFactory timerFactory{timers};
  Outcomes outcomes;
};

// --- the single-family connector ---------------------------------------

class TcpConnectorTest : public TcpConnectTest {
 protected:
  std::shared_ptr<TcpConnector> Start(const std::vector<TcpConnectEndpoint>& endpoints) {
    auto connector = std::make_shared<TcpConnector>(
        7, strand, pool->GetIOService(), timerFactory,
        [this](std::unique_ptr<ksasyncwrapper::ITcpSocket> socket) { outcomes.Connected(std::move(socket)); },
        [this](const boost::system::error_code& error) { outcomes.Failed(error); });
    OnStrand([&] { connector->Start(endpoints, kTimeoutSeconds); });
    return connector;
  }
};

TEST_F(TcpConnectorTest, TriesEndpointsInOrderAndReportsOneOutcome) {
  using R = Endpoint::Role;
  struct Case {
    const char* name;
    std::vector<R> roles;
    int connectedIndex;  // -1: the error callback with connection_refused
    int warnings;        // "Trying next address" lines
  };
  const Case cases[] = {
      {"first accepts", {R::kAccepting, R::kRefusing}, 0, 0},
      {"refused then accepting", {R::kRefusing, R::kAccepting}, 1, 1},
      {"two refused then accepting", {R::kRefusing, R::kRefusing, R::kAccepting}, 2, 2},
      {"all refused: the last error", {R::kRefusing, R::kRefusing}, -1, 1},
      {"single refused", {R::kRefusing}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPool();
    std::vector<Endpoint> endpoints;
    std::vector<TcpConnectEndpoint> targets;
    for (R role : c.roles) {
      endpoints.push_back(*Endpoint::Make(Family::V4, role));
      targets.push_back(endpoints.back().Target());
    }
    auto connector = Start(targets);
    ASSERT_TRUE(WaitUntil([&] { return outcomes.Count() > 0; }));
    Drain();
    if (c.connectedIndex >= 0) {
      EXPECT_EQ(outcomes.connectedPorts, std::vector<uint16_t>{endpoints[c.connectedIndex].Port()});
      EXPECT_TRUE(outcomes.errors.empty());
    } else {
      EXPECT_TRUE(outcomes.connectedPorts.empty());
      EXPECT_EQ(outcomes.errors,
                std::vector<boost::system::error_code>{boost::asio::error::connection_refused});
    }
    const auto lines = log.Lines();
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const auto& l) {
      return l.level == kslogging::Warning && l.message.find(L"Trying next address.") != std::wstring::npos;
    });
    EXPECT_EQ(warnings, c.warnings);
    if (c.warnings > 0) {
      // The warning names the endpoint that failed, not the one tried next.
      EXPECT_TRUE(HasLine(kslogging::Warning, L"TcpConnectorv4[7]::CheckForNextEndpoint: Connect failed to dest-ip "
                                                  L"127.0.0.1:" +
                                                  std::to_wstring(endpoints[0].Port())));
    }
  }
}

TEST_F(TcpConnectorTest, TimeOutAbortsThePendingConnectAndReportsOnce) {
  auto hole = Endpoint::Make(Family::V4, Endpoint::kBlackHoled);
  ASSERT_TRUE(hole);
  auto connector = Start({hole->Target()});
  // Nothing can come back before the time-out: the SYN is dropped.
  OnStrand([] {});
  EXPECT_EQ(outcomes.Count(), 0u);
  ExpireTimeouts();
  ASSERT_TRUE(WaitUntil([&] { return outcomes.Count() > 0; }));
  Drain();
  EXPECT_TRUE(outcomes.connectedPorts.empty());
  EXPECT_EQ(outcomes.errors, std::vector<boost::system::error_code>{boost::asio::error::operation_aborted});
  EXPECT_TRUE(HasLine(kslogging::Info, L"TcpConnectorv4[7]::HandleConnectTimeout(): Connect timed out"));
}

TEST_F(TcpConnectorTest, StopWhileConnectingReportsAbortOnceAndLaterStopsNothing) {
  auto hole = Endpoint::Make(Family::V4, Endpoint::kBlackHoled);
  ASSERT_TRUE(hole);
  auto connector = Start({hole->Target()});
  OnStrand([&] {
    connector->Stop();
    connector->Stop();
  });
  ExpireTimeouts();
  Drain();
  EXPECT_EQ(outcomes.errors, std::vector<boost::system::error_code>{boost::asio::error::operation_aborted});
  EXPECT_FALSE(HasLine(kslogging::Info, L"Connect timed out"));
}

TEST_F(TcpConnectorTest, NamesItselfByTheFirstEndpointsFamily) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "::1 is not available on this host; the IPv6 half is skipped";
  auto v6 = Endpoint::Make(Family::V6, Endpoint::kRefusing);
  auto v4 = Endpoint::Make(Family::V4, Endpoint::kAccepting);
  auto connector = Start({v6->Target(), v4->Target()});
  ASSERT_TRUE(WaitUntil([&] { return outcomes.Count() > 0; }));
  Drain();
  EXPECT_EQ(outcomes.connectedPorts, std::vector<uint16_t>{v4->Port()});
  EXPECT_TRUE(HasLine(kslogging::Info, L"TcpConnectorv6[7]::ConnectEndpoint(): Connecting to endpoint ::1:"));
  EXPECT_TRUE(HasLine(kslogging::Warning, L"TcpConnectorv6[7]::CheckForNextEndpoint: Connect failed to dest-ip ::1:"));
}

// --- both families raced ------------------------------------------------

class TcpHappyEyeBallTest : public TcpConnectTest {
 protected:
  void SetUp() override {
    if (!HaveIPv6Loopback()) GTEST_SKIP() << "::1 is not available on this host; the IPv6 half is skipped";
  }
  void TearDown() override {
    if (eyeBall && !pool->IsStopped()) OnStrand([&] { eyeBall.reset(); });
    TcpConnectTest::TearDown();
  }
  void Connect(const std::vector<TcpConnectEndpoint>& resolved) {
    OnStrand([&] {
      eyeBall = std::make_unique<TcpHappyEyeBall>(strand, pool->GetIOService(), timerFactory);
      eyeBall->Connect(
          3, kTimeoutSeconds, nullptr, resolved,
          [this](std::unique_ptr<ksasyncwrapper::ITcpSocket> socket) { outcomes.Connected(std::move(socket)); },
          [this](const boost::system::error_code& error) { outcomes.Failed(error); });
    });
  }
  // Waits for the first outcome, then lets every late report run.
  void Settle() {
    ASSERT_TRUE(WaitUntil([&] { return outcomes.Count() > 0; }));
    OnStrand([&] { eyeBall.reset(); });
    Drain();
  }

  std::unique_ptr<TcpHappyEyeBall> eyeBall;
};

TEST_F(TcpHappyEyeBallTest, TheWorkingFamilyWinsWhateverTheOtherDoes) {
  using R = Endpoint::Role;
  struct Case {
    const char* name;
    R v6;
    R v4;
    Family winner;
  };
  const Case cases[] = {
      {"IPv6 refused", R::kRefusing, R::kAccepting, Family::V4},
      {"IPv6 black-holed", R::kBlackHoled, R::kAccepting, Family::V4},
      {"IPv4 refused", R::kAccepting, R::kRefusing, Family::V6},
      {"IPv4 black-holed", R::kAccepting, R::kBlackHoled, Family::V6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPool();
    auto v6 = Endpoint::Make(Family::V6, c.v6);
    auto v4 = Endpoint::Make(Family::V4, c.v4);
    ASSERT_TRUE(v6 && v4);
    // The resolver's order must not matter: IPv4 listed first.
    Connect({v4->Target(), v6->Target()});
    ASSERT_TRUE(WaitUntil([&] { return outcomes.Count() > 0; }));
    OnStrand([&] { EXPECT_EQ(eyeBall->GetState(), TcpHappyEyeBall::kConnected); });
    // No time-out is needed for the loser: it was stopped, silently.
    OnStrand([&] { eyeBall.reset(); });
    Drain();
    const uint16_t winnerPort = c.winner == Family::V6 ? v6->Port() : v4->Port();
    EXPECT_EQ(outcomes.connectedPorts, std::vector<uint16_t>{winnerPort});
    EXPECT_TRUE(outcomes.errors.empty());
  }
}

TEST_F(TcpHappyEyeBallTest, FailureIsReportedOnceWithTheErrorOfTheFamilyThatFailedLast) {
  // IPv4 is refused at once; IPv6 hangs until its time-out aborts it.
  auto v6 = Endpoint::Make(Family::V6, Endpoint::kBlackHoled);
  auto v4 = Endpoint::Make(Family::V4, Endpoint::kRefusing);
  Connect({v6->Target(), v4->Target()});
  ASSERT_TRUE(WaitUntil([&] {
    bool oneFailed = false;
    OnStrand([&] { oneFailed = eyeBall->GetState() == TcpHappyEyeBall::kOneFamilyFailed; });
    return oneFailed;
  }));
  EXPECT_EQ(outcomes.Count(), 0u);
  ExpireTimeouts();
  Settle();
  EXPECT_TRUE(outcomes.connectedPorts.empty());
  EXPECT_EQ(outcomes.errors, std::vector<boost::system::error_code>{boost::asio::error::operation_aborted});
}

TEST_F(TcpHappyEyeBallTest, BothRefusedReportsRefusedOnce) {
  auto v6 = Endpoint::Make(Family::V6, Endpoint::kRefusing);
  auto v4 = Endpoint::Make(Family::V4, Endpoint::kRefusing);
  Connect({v6->Target(), v4->Target()});
  Settle();
  EXPECT_TRUE(outcomes.connectedPorts.empty());
  EXPECT_EQ(outcomes.errors, std::vector<boost::system::error_code>{boost::asio::error::connection_refused});
}

TEST_F(TcpHappyEyeBallTest, OneFamilyOnlyReportsItsFailureAtOnce) {
  auto v4 = Endpoint::Make(Family::V4, Endpoint::kRefusing);
  Connect({v4->Target()});
  Settle();
  EXPECT_EQ(outcomes.errors, std::vector<boost::system::error_code>{boost::asio::error::connection_refused});
}

TEST_F(TcpHappyEyeBallTest, StopDuringConnectReportsOneAbort) {
  auto v6 = Endpoint::Make(Family::V6, Endpoint::kBlackHoled);
  auto v4 = Endpoint::Make(Family::V4, Endpoint::kBlackHoled);
  Connect({v6->Target(), v4->Target()});
  OnStrand([&] {
    eyeBall->Stop();
    EXPECT_EQ(eyeBall->GetState(), TcpHappyEyeBall::kOneFamilyFailed);
  });
  ExpireTimeouts();
  Settle();
  EXPECT_TRUE(outcomes.connectedPorts.empty());
  EXPECT_EQ(outcomes.errors, std::vector<boost::system::error_code>{boost::asio::error::operation_aborted});
}

TEST_F(TcpHappyEyeBallTest, DestroyedWhileConnectingCallsNothing) {
  auto v6 = Endpoint::Make(Family::V6, Endpoint::kBlackHoled);
  auto v4 = Endpoint::Make(Family::V4, Endpoint::kBlackHoled);
  Connect({v6->Target(), v4->Target()});
  OnStrand([&] { eyeBall.reset(); });
  ExpireTimeouts();
  Drain();
  EXPECT_EQ(outcomes.Count(), 0u);
}

}  // namespace
}  // namespace ksasiolib
