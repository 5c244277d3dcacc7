#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/dispatcher.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/manual_dispatcher.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/ccommand.h"
#include "net/transport/connection_manager.h"
#include "net/transport/testing/fake_connection.h"
#include "net/transport/testing/fake_remote_session.h"

namespace ksasiolib {
namespace {

using testing::FakeCarrier;
using testing::FakeConnection;
using testing::FakeRemoteSession;
using testing::ManualTickCount;

std::shared_ptr<ICmdBuffer> OutgoingBytes(std::size_t count) {
  std::vector<unsigned char> data(count, 0x5a);
  return std::make_shared<CmdBufferImpl>(data.data(), data.size());
}

// Records each completion; a test checks every handler ran exactly once.
struct Completions {
  IConnection::Handler Handler(int id) {
    return [this, id](const boost::system::error_code& error) { calls.push_back({id, error}); };
  }
  std::vector<int> Ids() const {
    std::vector<int> ids;
    for (const auto& c : calls) ids.push_back(c.first);
    return ids;
  }
  std::vector<std::pair<int, boost::system::error_code>> calls;
};

class ConnectionBaseTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeConnection> Make(std::shared_ptr<ksstd::IDispatcher> onStrand = nullptr,
                                       uint64_t queueLimit = ReliableSocketSendQueue::kUnlimited) {
    auto connection = std::make_shared<FakeConnection>(
        Port5938, ConnectionProtocol::Tcp, std::make_unique<ReliableSocketSendQueue>(queueLimit), timerFactory,
        statistics, registry, onStrand ? onStrand : strand, std::make_unique<ManualTickCount>(now));
    registry.AddConnection(connection);
    return connection;
  }
  std::shared_ptr<FakeCarrier> CarrierWithSession() {
    auto carrier = std::make_shared<FakeCarrier>(ksnetworkprotocol::CarrierType::Router, L"192.0.2.7");
    carrier->session = session;
    return carrier;
  }
  bool HasLine(int level, const std::wstring& text) {
    auto lines = log.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.level == level && l.message.find(text) != std::wstring::npos; });
  }
  static boost::system::error_code Code(error::AsioLibError e) { return make_error_code(e); }

  ksstd::testing::CapturingLog log;
  std::shared_ptr<ksstd::testing::FakeTimerQueue> timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  ksstd::testing::FakeSteadyTimerFactory timerFactory{timers};
  std::shared_ptr<ksstd::IDispatcher> strand = std::make_shared<ksstd::SynchronousDispatcher>();
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(10000);
  CAsioStatistics statistics;
  ConnectionManager registry{statistics};
  std::shared_ptr<FakeRemoteSession> session = std::make_shared<FakeRemoteSession>();
};

TEST_F(ConnectionBaseTest, SendsCompleteInOrderOnlyOnceTheirBytesAreWritten) {
  auto connection = Make();
  Completions done;
  connection->SendRawData(OutgoingBytes(100), done.Handler(1));
  connection->SendRawData(OutgoingBytes(50), IConnection::HandlerList{done.Handler(2), done.Handler(3)});
  connection->SendRawData(std::vector<std::shared_ptr<ICmdBuffer>>{OutgoingBytes(10), OutgoingBytes(20)}, done.Handler(4));
  EXPECT_TRUE(connection->IsWriteInProgress());
  EXPECT_EQ(connection->Offered(), 180u);

  connection->CompleteWrite(120);
  EXPECT_EQ(done.Ids(), (std::vector<int>{1}));
  connection->CompleteWrite(30);
  EXPECT_EQ(done.Ids(), (std::vector<int>{1, 2, 3}));
  connection->CompleteWrite(10);  // first of the list: its handler rides on the last buffer
  EXPECT_EQ(done.Ids(), (std::vector<int>{1, 2, 3}));
  connection->CompleteWrite(20);
  EXPECT_EQ(done.Ids(), (std::vector<int>{1, 2, 3, 4}));
  for (const auto& [id, error] : done.calls) EXPECT_FALSE(error) << id;
  EXPECT_FALSE(connection->IsWriteInProgress());
  EXPECT_EQ(connection->GetStatistics()->GetBytesSent(), 180u);
}

TEST_F(ConnectionBaseTest, PublicCallsFromOffTheStrandRunOnlyOnTheStrand) {
  auto manual = std::make_shared<ksstd::testing::ManualDispatcher>();
  std::weak_ptr<FakeConnection> weak;
  Completions done;
  {
    auto connection = Make(manual);
    weak = connection;
    connection->SendRawData(OutgoingBytes(5), done.Handler(1));
    connection->StopRead();
    connection->CloseConnection(false);
    EXPECT_EQ(manual->Pending(), 3u);
    EXPECT_FALSE(connection->IsWriteInProgress());
    EXPECT_FALSE(connection->IsClosing());
    registry.RemoveConnection(connection);
  }
  // The queued steps keep the connection alive.
  ASSERT_FALSE(weak.expired());
  manual->RunAll();
  EXPECT_TRUE(weak.expired());
  // Queued 5 bytes, stop waits behind them, the hard close fails them.
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_EQ(done.calls[0].second, Code(error::ConnectionClosing));
}

TEST_F(ConnectionBaseTest, WorkForAStoppingOrClosingConnectionIsRefusedThroughItsHandlers) {
  const struct {
    const char* name;
    bool close;
    bool list;
    error::AsioLibError expected;
    const wchar_t* logText;
  } cases[] = {
      {"stopping, one buffer", false, false, error::ConnectionStopping,
       L"Connection is already stopping. Discarding 7 Bytes"},
      {"stopping, list", false, true, error::ConnectionStopping, L"Connection is already stopping. Discarding 2 bufs"},
      {"closing, one buffer", true, false, error::ConnectionClosing,
       L"Connection is already closing. Discarding 7 Bytes"},
      {"closing, list", true, true, error::ConnectionClosing, L"Connection is already closing. Discarding 2 bufs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    auto connection = Make();
    if (c.close) {
      connection->CloseConnection(false);
    } else {
      connection->StopRead();
    }
    Completions done;
    if (c.list) {
      connection->SendRawData(std::vector<std::shared_ptr<ICmdBuffer>>{OutgoingBytes(3), OutgoingBytes(4)}, done.Handler(1));
    } else {
      connection->SendRawData(OutgoingBytes(7), done.Handler(1));
    }
    ASSERT_EQ(done.calls.size(), 1u);
    EXPECT_EQ(done.calls[0].second, Code(c.expected));
    EXPECT_TRUE(HasLine(70, c.logText));
    EXPECT_EQ(connection->GetSendQueue().GetCount(), 0u);
  }
}

TEST_F(ConnectionBaseTest, GracefulCloseWritesWhatCameBeforeAndFailsWhatCameAfter) {
  auto carrier = CarrierWithSession();
  auto connection = Make();
  connection->SetCarrier(carrier);
  Completions done;
  for (int i = 1; i <= 3; ++i) connection->SendRawData(OutgoingBytes(10), done.Handler(i));
  connection->CloseConnection(true);
  EXPECT_FALSE(connection->IsClosing());
  connection->SendRawData(OutgoingBytes(10), done.Handler(4));  // behind the close request

  EXPECT_EQ(connection->Offered(), 30u);  // the write stops at the marker
  connection->CompleteWrite(30);

  EXPECT_TRUE(connection->IsClosing());
  EXPECT_EQ(done.Ids(), (std::vector<int>{1, 2, 3, 4}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(done.calls[i].second);
  EXPECT_EQ(done.calls[3].second, Code(error::ConnectionClosing));
  EXPECT_EQ(connection->written, 30u);
  EXPECT_EQ(connection->socketCloses, 1);
  EXPECT_EQ(connection->cleanups, 1);
  EXPECT_EQ(carrier->calls, (std::vector<std::wstring>{L"RemoveConnection:" +
                                                         std::to_wstring(connection->GetConnectionId())}));
  EXPECT_EQ(connection->GetCarrier(), nullptr);
  EXPECT_EQ(connection->GetRemoteSession(), nullptr);
  EXPECT_EQ(registry.GetRegisteredCount(), 0u);

  // Closing is final: nothing further happens.
  connection->CloseConnection(false);
  connection->CloseConnection(true);
  connection->StopRead();
  EXPECT_EQ(connection->socketCloses, 1);
  EXPECT_EQ(connection->shutdowns, 0);
  EXPECT_EQ(done.calls.size(), 4u);
}

TEST_F(ConnectionBaseTest, GracefulCloseOfAnIdleConnectionClosesAtOnce) {
  auto connection = Make();
  connection->CloseConnection(true);
  EXPECT_TRUE(connection->IsClosing());
  EXPECT_EQ(connection->socketCloses, 1);
}

TEST_F(ConnectionBaseTest, StopDrainsTheQueueThenHalfClosesAndReadsOn) {
  auto connection = Make();
  Completions done;
  connection->SendRawData(OutgoingBytes(40), done.Handler(1));
  connection->StopRead();
  connection->StopRead();  // one marker only
  EXPECT_TRUE(connection->IsStopping());
  EXPECT_EQ(connection->GetSendQueue().GetCount(), 2u);
  EXPECT_EQ(connection->shutdowns, 0);

  connection->CompleteWrite(40);
  EXPECT_EQ(done.Ids(), (std::vector<int>{1}));
  EXPECT_EQ(connection->shutdowns, 1);
  EXPECT_EQ(connection->readsStarted, 1);
  EXPECT_EQ(timers->PendingWaits(), 1u);
  EXPECT_FALSE(connection->IsClosing());

  // The peer closes in time: the close cancels the shutdown timer quietly.
  connection->CloseConnection(false);
  timers->Advance(std::chrono::seconds(12));
  EXPECT_FALSE(HasLine(100, L"HandleShutdownTimer"));
  EXPECT_EQ(connection->socketCloses, 1);
}

TEST_F(ConnectionBaseTest, AStopThePeerNeverAnswersEndsAfterTwelveSeconds) {
  auto connection = Make();
  connection->StopRead();
  connection->StopRead();  // the shutdown timer is started once
  EXPECT_EQ(timers->PendingWaits(), 1u);
  timers->Advance(std::chrono::milliseconds(11999));
  EXPECT_FALSE(connection->IsClosing());
  timers->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(connection->IsClosing());
  EXPECT_EQ(connection->socketCloses, 1);
  EXPECT_TRUE(HasLine(100,
                      L"IConnection[1]::HandleShutdownTimer(): Shutdown of connection took longer than 12 seconds. "
                      L"Closing Connection. (ConnectionType Type_Tcp)"));
}

TEST_F(ConnectionBaseTest, AFailedShutdownClosesHardFromTheStrandQueue) {
  auto manual = std::make_shared<ksstd::testing::ManualDispatcher>();
  auto connection = Make(manual);
  connection->shutdownSucceeds = false;
  connection->StopRead();
  manual->RunQueued();
  EXPECT_EQ(connection->shutdowns, 1);
  EXPECT_FALSE(connection->IsClosing());  // posted, not run inline
  manual->RunAll();
  EXPECT_TRUE(connection->IsClosing());
  EXPECT_EQ(connection->socketCloses, 1);
  EXPECT_EQ(timers->PendingWaits(), 0u);
}

TEST_F(ConnectionBaseTest, CarrierBinding) {
  session->direction = SessionDirection::Outgoing;
  auto connection = Make();
  auto carrier = CarrierWithSession();

  connection->acceptCarriers = false;
  connection->SetCarrier(carrier);
  EXPECT_EQ(connection->GetCarrier(), nullptr);

  connection->acceptCarriers = true;
  connection->SetCarrier(carrier);
  EXPECT_EQ(connection->GetCarrier(), carrier);
  EXPECT_EQ(connection->GetRemoteSession(), session);

  connection->SetEndpointInfo(IpAddress::V4({198, 51, 100, 3}));
  ASSERT_TRUE(carrier->ip.has_value());
  EXPECT_EQ(*carrier->ip, IpAddress::V4({198, 51, 100, 3}));

  connection->SetCarrier(nullptr);
  EXPECT_EQ(connection->GetCarrier(), nullptr);
  EXPECT_EQ(connection->GetRemoteSession(), nullptr);

  // After close a carrier is told to end and is not bound.
  connection->CloseConnection(false);
  auto late = CarrierWithSession();
  connection->SetCarrier(late);
  EXPECT_EQ(connection->GetCarrier(), nullptr);
  EXPECT_EQ(late->calls, (std::vector<std::wstring>{L"EndCarrier:1"}));
  EXPECT_TRUE(HasLine(200, L"IConnection[1]::SetCarrierInternal(): Connection is already closing, RemoteSession 77"));
}

TEST_F(ConnectionBaseTest, EndpointsAndConnectionInfo) {
  auto connection = Make();
  connection->SetCarrier(CarrierWithSession());
  const std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

  connection->SetIPsAndPorts({IpAddress::V4({127, 0, 0, 1}), 41000, {}}, {IpAddress::V6(v6), 5938, {}});
  // Unreadable endpoints are logged and keep what was there.
  connection->SetIPsAndPorts({{}, 1, make_error_code(boost::system::errc::bad_file_descriptor)},
                             {IpAddress::V4({10, 0, 0, 1}), 2, make_error_code(boost::system::errc::not_connected)});
  EXPECT_TRUE(HasLine(300, L"IConnection[1]::SetIPsAndPorts(): local_endpoint() failed"));
  EXPECT_TRUE(HasLine(70, L"IConnection[1]::SetIPsAndPorts(): remote_endpoint() failed"));
  connection->SetIPsAndPorts({{}, 1, {}}, {{}, 2, make_error_code(boost::system::errc::connection_reset)});
  EXPECT_TRUE(HasLine(300, L"IConnection[1]::SetIPsAndPorts(): remote_endpoint() failed"));
  EXPECT_EQ(statistics.GetGauge(kGaugeIPv6Port5938), 1u);

  connection->GetStatistics()->UpdateRates();  // the interval starts here
  connection->SendRawData(OutgoingBytes(100), IConnection::Handler());
  connection->SendRawData(OutgoingBytes(30), IConnection::Handler());
  connection->CompleteWrite(60);
  connection->AddBytesReceived(5000);
  *now += 2000;

  ConnectionInfo info = connection->GetConnectionInfo();
  EXPECT_EQ(info.connectionId, 1u);
  EXPECT_EQ(info.connectionType, 1u);
  EXPECT_EQ(info.sessionId, 77u);
  EXPECT_EQ(info.queuedCommands, 2u);
  EXPECT_EQ(info.queuedBytes, 70u);
  EXPECT_EQ(info.bytesSent, 60u);
  EXPECT_EQ(info.bytesReceived, 5000u);
  EXPECT_EQ(info.receiveRate, 2500u);
  EXPECT_EQ(info.sendRate, 30u);
  EXPECT_EQ(info.remoteAddress[0], 23);
  EXPECT_TRUE(std::equal(v6.begin(), v6.end(), info.remoteAddress.begin() + 1));
  EXPECT_EQ(info.localPort, 1u);  // the later readable local endpoint
  EXPECT_EQ(info.remotePort, 5938u);
  EXPECT_EQ(info.defaultPort, 5938u);

  auto v4 = Make();
  v4->SetEndpointInfo(IpAddress::V4({192, 0, 2, 200}));
  const std::array<uint8_t, 17> expected{2, 192, 0, 2, 200};
  EXPECT_EQ(v4->GetConnectionInfo().remoteAddress, expected);
  EXPECT_EQ(v4->GetConnectionInfo().sessionId, 0u);
}

TEST_F(ConnectionBaseTest, ASendQueueAtItsLimitRefusesFurtherData) {
  auto connection = Make(nullptr, 100);
  Completions done;
  connection->SendRawData(OutgoingBytes(80), done.Handler(1));
  connection->SendRawData(OutgoingBytes(20), done.Handler(2));
  connection->SendRawData(OutgoingBytes(1), done.Handler(3));
  connection->SendRawData(std::vector<std::shared_ptr<ICmdBuffer>>{OutgoingBytes(1)}, done.Handler(4));
  EXPECT_EQ(done.Ids(), (std::vector<int>{3, 4}));
  EXPECT_EQ(done.calls[0].second, Code(error::SendQueueLimitReached));
  EXPECT_EQ(done.calls[1].second, Code(error::SendQueueLimitReached));
  connection->CompleteWrite(50);
  connection->SendRawData(OutgoingBytes(50), done.Handler(5));  // room again
  connection->CompleteWrite(100);
  EXPECT_EQ(done.Ids(), (std::vector<int>{3, 4, 1, 2, 5}));
}

TEST_F(ConnectionBaseTest, CommandSendsAreNotForStreamConnections) {
  auto connection = Make();
  EXPECT_THROW(connection->SendCCommand(CCommand()), std::logic_error);
  EXPECT_THROW(connection->SendCCommands({}), std::logic_error);
  EXPECT_TRUE(HasLine(400, L"ConnectionBase[1]::SendCCommand(): NOT implemented"));
}

TEST(ConnectionNamesTest, ProtocolNamesAndDefaultPorts) {
  const struct {
    uint32_t protocol;
    const wchar_t* name;
    uint16_t port;
  } cases[] = {
      {0, L"Unknown", 0},     {1, L"Tcp", 5938},    {2, L"Http", 80},           {3, L"3", 0},
      {4, L"Port443", 443},   {5, L"RouterMaster", 5937}, {6, L"RouterMasterSsl", 5936},
      {7, L"UDP", 0},         {8, L"HttpFast", 80}, {12, L"Port443Ssl", 443},   {13, L"WebRtcP2P", 0},
      {14, L"HttpHealth", 0}, {15, L"15", 0},
  };
  for (const auto& c : cases) {
    const auto protocol = static_cast<ConnectionProtocol>(c.protocol);
    EXPECT_EQ(ConnectionProtocolToString(protocol), c.name);
    EXPECT_EQ(GetDefaultPort(protocol), c.port) << c.protocol;
  }
  EXPECT_EQ(ConnectionTypeToString(static_cast<ConnectionType>(3)), L"Type_?");
  EXPECT_EQ(ConnectionTypeToString(static_cast<ConnectionType>(9)), L"Type_?");
  EXPECT_EQ(ConnectionTypeToString(ConnectionType::HttpOut), L"Type_HttpOut");
}

}  // namespace
}  // namespace ksasiolib
