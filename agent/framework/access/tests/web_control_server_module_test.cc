#include "agent/framework/access/web_control_server_module.h"

#include "agent/framework/access/outgoing_connection.h"
#include "base/basic_io_service.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/wait_until.h"
#include "support/sessionmodulebase/testing/recording_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksvornick {
namespace {

using ksbcommand::BCommand;
using ksstd::testing::WaitUntil;

constexpr auto kWait = std::chrono::seconds(10);

// A TCP server on 127.0.0.1 with a port the kernel picks; one accepted
// connection at a time. Every wait is bounded so that a broken test fails
// instead of hanging.
class LoopbackServer {
 public:
  LoopbackServer() {
    m_Listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    EXPECT_EQ(::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(m_Listener, 8), 0);
    socklen_t length = sizeof(address);
    ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_Port = ntohs(address.sin_port);
  }
  ~LoopbackServer() {
    if (m_Peer >= 0) {
      ::close(m_Peer);
    }
    ::close(m_Listener);
  }

  std::uint16_t Port() const { return m_Port; }
  bool HasPendingConnection(int timeoutMs = 0) { return Poll(m_Listener, timeoutMs); }
  bool Accept() {
    if (!Poll(m_Listener, 10000)) {
      return false;
    }
    m_Peer = ::accept(m_Listener, nullptr, nullptr);
    return m_Peer >= 0;
  }
  void Send(const std::string& bytes) { ASSERT_EQ(::send(m_Peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Reads until `count` bytes arrived or the peer closed.
  std::string Receive(std::size_t count) {
    std::string result;
    while (result.size() < count && Poll(m_Peer, 10000)) {
      char buffer[4096];
      const ssize_t n = ::recv(m_Peer, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        break;
      }
      result.append(buffer, static_cast<std::size_t>(n));
    }
    return result;
  }
  bool PeerClosed() {
    char byte;
    return Poll(m_Peer, 10000) && ::recv(m_Peer, &byte, 1, 0) == 0;
  }
  void ClosePeer() {
    ::close(m_Peer);
    m_Peer = -1;
  }

 private:
  static bool Poll(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
  }

  int m_Listener = -1;
  int m_Peer = -1;
  std::uint16_t m_Port = 0;
};

using kscommandbroker::testing::RecordingSender;

std::int32_t FunctionOf(const BCommand& command) { return std::get<1>(command.GetParamInt(1)); }

class WebControlTest : public ::testing::Test {
 protected:
  void TearDown() override {
    m_Module.reset();
    m_Pool->Stop(std::chrono::seconds(10));
    m_Pool->DestroyIOService();
  }

  void Make(const std::string& url, kssessionmodulebase::SenderWrapperFunction senderWrapper = nullptr,
            kssessionmodulebase::ReceiverWrapperFunction receiverWrapper = nullptr) {
    m_Module = WebControlServerModule::Create(m_Pool, url, false, std::move(senderWrapper), std::move(receiverWrapper),
                                              m_Timers);
    ASSERT_TRUE(m_Module);
    ksembeddedrelayconnection::OutgoingConnectionLimits limits;
    limits.idleTimeout = std::chrono::seconds(60);
    limits.maxPendingWriteBytes = 64;
    m_Module->SetConnectionLimits(limits);
    m_Module->SetStreamSender(kWebControlStreamType, m_Sender);
    ASSERT_TRUE(m_Module->Start());
  }

  void Call(std::int32_t function, const std::function<void(BCommand&)>& arguments = nullptr, bool replyWanted = false) {
    auto call = kscommandbroker::MakeCall(function);
    call->SetParamBool(2, replyWanted);
    if (arguments) {
      arguments(*call);
    }
    m_Module->GetCommandReceiver()->OnCommandReceived(call);
  }

  // Everything sent before returns once the module answered a call made
  // after it: the module handles calls in order.
  void Sync() {
    const std::int32_t marker = 1000 + m_SyncCount++;
    Call(marker, nullptr, true);
    ASSERT_TRUE(WaitUntil([&] { return !Replies(marker).empty(); }, kWait));
  }

  std::vector<std::shared_ptr<BCommand>> Calls(std::int32_t function) {
    std::vector<std::shared_ptr<BCommand>> result;
    for (const auto& command : m_Sender->Sent()) {
      if (command->GetCommandType() == 7 && FunctionOf(*command) == function) {
        result.push_back(command);
      }
    }
    return result;
  }
  std::vector<std::shared_ptr<BCommand>> Replies(std::int32_t function) {
    std::vector<std::shared_ptr<BCommand>> result;
    for (const auto& command : m_Sender->Sent()) {
      if (command->GetCommandType() == 8 && FunctionOf(*command) == function) {
        result.push_back(command);
      }
    }
    return result;
  }
  bool WaitForCalls(std::int32_t function, std::size_t count) {
    return WaitUntil([&] { return Calls(function).size() >= count; }, kWait);
  }

  void Open(const boost::uuids::uuid& id, const std::string& host, std::uint16_t port) {
    Call(6, [&](BCommand& call) {
      call.SetParamUUID(10, id);
      call.SetParamBuffer(11, host);
      call.SetParamUInt16(12, port);
    });
  }
  void Data(const boost::uuids::uuid& id, const std::string& bytes) {
    Call(1, [&](BCommand& call) {
      call.SetParamBuffer(10, bytes);
      call.SetParamUUID(11, id);
    });
  }
  void UuidCall(std::int32_t function, const boost::uuids::uuid& id) {
    Call(function, [&](BCommand& call) { call.SetParamUUID(10, id); });
  }
  void LegacyUrlRequest(bool acknowledgements) {
    Call(2, [&](BCommand& call) { call.SetParamBool(10, acknowledgements); });
  }
  static boost::uuids::uuid UuidOf(const BCommand& command, std::uint8_t id = 10) {
    return std::get<1>(command.GetParamUUID(id));
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<ksasyncwrapper::IIOServiceImpl> m_Pool{ksasyncwrapper::BasicIOService::Create(2, [](std::uint64_t) {}, "")};
  std::shared_ptr<ksstd::testing::FakeTimerQueue> m_TimerQueue = std::make_shared<ksstd::testing::FakeTimerQueue>();
  std::shared_ptr<ksasyncwrapper::ISteadyTimerFactory> m_Timers =
      std::make_shared<ksstd::testing::FakeSteadyTimerFactory>(m_TimerQueue);
  std::shared_ptr<RecordingSender> m_Sender = std::make_shared<RecordingSender>();
  std::shared_ptr<WebControlServerModule> m_Module;
  boost::uuids::random_generator m_Uuids;
  std::int32_t m_SyncCount = 0;
};

TEST_F(WebControlTest, LegacyRequestSetsAcknowledgements) {
  for (const bool acknowledgements : {false, true}) {
    SCOPED_TRACE(acknowledgements);
    m_Sender = std::make_shared<RecordingSender>();
    LoopbackServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/ui";
    Make(url);
    LegacyUrlRequest(acknowledgements);
    ASSERT_TRUE(WaitForCalls(3, 1));
    const auto urlCall = Calls(3)[0];
    EXPECT_EQ(std::get<1>(urlCall->GetParamRawString(10)), url);
    EXPECT_EQ(urlCall->GetParamBool(11), std::make_tuple(uint64_t{1}, false));
    EXPECT_EQ(urlCall->HasParam(12), acknowledgements);

    const auto id = m_Uuids();
    Open(id, "127.0.0.1", server.Port());
    ASSERT_TRUE(server.Accept());
    Data(id, "hello");
    EXPECT_EQ(server.Receive(5), "hello");
    Sync();
    EXPECT_EQ(Calls(7).size(), acknowledgements ? 2u : 0u);
    m_Module.reset();
  }
}

TEST_F(WebControlTest, RelaysBothWaysWithFlowControlAndCloses) {
  LoopbackServer server;
  Make("http://127.0.0.1:" + std::to_string(server.Port()));
  LegacyUrlRequest(true);
  const auto id = m_Uuids();
  Open(id, "127.0.0.1", server.Port());
  ASSERT_TRUE(server.Accept());

  server.Send("world");
  ASSERT_TRUE(WaitForCalls(4, 1));
  EXPECT_EQ(std::get<1>(Calls(4)[0]->GetParamRawString(10)), "world");
  EXPECT_EQ(UuidOf(*Calls(4)[0], 11), id);

  // The next block waits for the partner's acknowledgement.
  server.Send("again");
  Sync();
  UuidCall(7, id);
  ASSERT_TRUE(WaitForCalls(4, 2));
  EXPECT_EQ(std::get<1>(Calls(4)[1]->GetParamRawString(10)), "again");

  // The partner's close reaches the application; the close it asked for is
  // not reported back.
  UuidCall(5, id);
  EXPECT_TRUE(server.PeerClosed());
  Sync();
  EXPECT_TRUE(Calls(5).empty());

  // The application's close is reported to the partner.
  const auto second = m_Uuids();
  Open(second, "127.0.0.1", server.Port());
  ASSERT_TRUE(server.Accept());
  server.ClosePeer();
  ASSERT_TRUE(WaitForCalls(5, 1));
  EXPECT_EQ(UuidOf(*Calls(5)[0]), second);
}

TEST_F(WebControlTest, OpensOnlyTheApplicationEndpoint) {
  LoopbackServer application;
  LoopbackServer other;
  Make("http://127.0.0.1:" + std::to_string(application.Port()) + "/");
  LegacyUrlRequest(true);
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"another port", "127.0.0.1", other.Port()},
      {"another host", "127.0.0.2", application.Port()},
      {"a name for the host", "localhost", application.Port()},
      {"no port", "127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t closedBefore = Calls(5).size();
    const auto id = m_Uuids();
    Open(id, c.host, c.port);
    ASSERT_TRUE(WaitForCalls(5, closedBefore + 1));
    EXPECT_EQ(UuidOf(*Calls(5).back()), id);
  }
  EXPECT_FALSE(other.HasPendingConnection());
  EXPECT_FALSE(application.HasPendingConnection());
  // Every open is acknowledged, refused or not.
  EXPECT_EQ(Calls(7).size(), cases.size());
}

TEST_F(WebControlTest, FailedConnectIsReportedClosed) {
  std::uint16_t unusedPort = 0;
  {
    LoopbackServer closedAgain;
    unusedPort = closedAgain.Port();
  }
  Make("http://127.0.0.1:" + std::to_string(unusedPort));
  LegacyUrlRequest(true);
  const auto id = m_Uuids();
  Open(id, "127.0.0.1", unusedPort);
  ASSERT_TRUE(WaitForCalls(5, 1));
  EXPECT_EQ(UuidOf(*Calls(5)[0]), id);
  // The open is answered before the close is reported.
  const auto sent = m_Sender->Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(FunctionOf(*sent[sent.size() - 2]), 7);
  EXPECT_EQ(FunctionOf(*sent.back()), 5);
}

TEST_F(WebControlTest, IdleOrFloodingConnectionsAreClosed) {
  LoopbackServer server;
  Make("http://127.0.0.1:" + std::to_string(server.Port()));
  LegacyUrlRequest(false);

  const auto idle = m_Uuids();
  Open(idle, "127.0.0.1", server.Port());
  ASSERT_TRUE(server.Accept());
  Data(idle, "x");
  EXPECT_EQ(server.Receive(1), "x");
  // Traffic in a period buys another one; a period without any closes the
  // connection. The write's completion may count into the second period, so
  // the third one is the latest that may close it.
  m_TimerQueue->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(WaitUntil([&] { return m_TimerQueue->PendingWaits() == 1; }, kWait));
  EXPECT_TRUE(Calls(5).empty());
  for (int period = 0; period < 2 && Calls(5).empty(); ++period) {
    m_TimerQueue->Advance(std::chrono::seconds(60));
    ASSERT_TRUE(WaitUntil([&] { return !Calls(5).empty() || m_TimerQueue->PendingWaits() == 1; }, kWait));
  }
  ASSERT_EQ(Calls(5).size(), 1u);
  EXPECT_EQ(UuidOf(*Calls(5)[0]), idle);
  EXPECT_TRUE(server.PeerClosed());

  // More partner bytes than a connection may hold unwritten close it.
  const auto flooding = m_Uuids();
  Open(flooding, "127.0.0.1", server.Port());
  ASSERT_TRUE(server.Accept());
  Data(flooding, std::string(65, 'a'));
  ASSERT_TRUE(WaitForCalls(5, 2));
  EXPECT_EQ(UuidOf(*Calls(5)[1]), flooding);
}

TEST_F(WebControlTest, UnknownConnectionsAndEarlyCallsChangeNothing) {
  Make("http://127.0.0.1:1");
  const auto id = m_Uuids();
  // Before the URL request no connection function is registered.
  Call(6, [&](BCommand& call) { call.SetParamUUID(10, id); }, true);
  Sync();
  ASSERT_EQ(Replies(6).size(), 1u);
  EXPECT_EQ(Replies(6)[0]->GetParams().count(10), 0u);

  LegacyUrlRequest(true);
  for (const std::int32_t function : {1, 7, 5}) {
    Call(function, [&](BCommand& call) { call.SetParamUUID(10, id); call.SetParamUUID(11, id); }, true);
  }
  Sync();
  EXPECT_EQ(Replies(1).size() + Replies(7).size() + Replies(5).size(), 3u);
  EXPECT_TRUE(Calls(7).empty());
  EXPECT_TRUE(Calls(5).empty());
  EXPECT_TRUE(Calls(4).empty());
}

TEST_F(WebControlTest, EmptyUrlTurnsTheNavigationPanelOn) {
  Make("");
  LegacyUrlRequest(false);
  ASSERT_TRUE(WaitForCalls(3, 1));
  const auto urlCall = Calls(3)[0];
  ASSERT_TRUE(urlCall->HasParam(10));
  EXPECT_EQ(urlCall->FindParam(10)->Length(), 0u);
  EXPECT_EQ(std::get<1>(urlCall->GetParamBool(11)), true);
  EXPECT_TRUE(m_Log.Contains(L"Could not find an application url on the device.", kslogging::Info));
  // Without a URL nothing can be relayed.
  const auto id = m_Uuids();
  Open(id, "", 80);
  ASSERT_TRUE(WaitForCalls(5, 1));
}

TEST_F(WebControlTest, HandshakeDecidesWhetherTheUrlIsSent) {
  struct Case {
    const char* name;
    std::int32_t protocol;
    std::int32_t effective;
    bool urlSent;
    std::int32_t failure;  // 0: none
  };
  const std::vector<Case> cases = {
      {"version 1", 1, 1, true, 0},
      {"version 0", 1, 0, false, 0},
      {"version 2 unsupported", 1, 2, false, 2},
      {"handshake protocol 2", 2, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Sender = std::make_shared<RecordingSender>();
    m_Log.Clear();
    Make("http://127.0.0.1:1/");
    Call(10, [&](BCommand& call) {
      call.SetParamInt(10, c.protocol);
      call.SetParamInt(11, 1);
    });
    // A URL request during the handshake is only answered.
    Call(2, [](BCommand& call) { call.SetParamBool(10, true); }, true);
    Call(13, [&](BCommand& call) { call.SetParamInt(10, c.effective); });
    Call(2, nullptr, true);
    Sync();
    EXPECT_TRUE(m_Log.Contains(L"ignoring server IP address request during version handshake", kslogging::Verbose));
    EXPECT_EQ(Replies(2).size(), 2u);
    EXPECT_EQ(Calls(11).size(), c.protocol == 1 ? 1u : 0u);
    ASSERT_EQ(Calls(3).size(), c.urlSent ? 1u : 0u);
    if (c.urlSent) {
      EXPECT_FALSE(Calls(3)[0]->HasParam(12));
    }
    if (c.failure != 0) {
      ASSERT_EQ(Calls(12).size(), 1u);
      EXPECT_EQ(std::get<1>(Calls(12)[0]->GetParamInt(11)), c.failure);
      EXPECT_TRUE(m_Log.Contains(L"Handshake failed with reason " + std::to_wstring(c.failure), kslogging::Warning));
    } else {
      EXPECT_TRUE(Calls(12).empty());
    }
    m_Module.reset();
  }
}

TEST_F(WebControlTest, FailedHandshakeLeavesTheModuleInert) {
  LoopbackServer server;
  Make("http://127.0.0.1:" + std::to_string(server.Port()));
  Call(10, [](BCommand& call) {
    call.SetParamInt(10, 1);
    call.SetParamInt(11, 1);
  });
  Call(13, [](BCommand& call) { call.SetParamInt(10, 2); });
  Sync();
  EXPECT_TRUE(m_Log.Contains(L"Unsupported effective version 2", kslogging::Error));
  LegacyUrlRequest(true);
  Open(m_Uuids(), "127.0.0.1", server.Port());
  Sync();
  EXPECT_TRUE(Calls(3).empty());
  EXPECT_TRUE(Calls(7).empty());
  EXPECT_FALSE(server.HasPendingConnection());
}

TEST_F(WebControlTest, WrappedCommandsTravelInsideTheSessionCommand) {
  const kssessionmodulebase::CommandWrapping wrapping{1, 12, 65, 0};
  Make("http://127.0.0.1:1/", kssessionmodulebase::MakeSenderWrapperFunction(wrapping),
       kssessionmodulebase::MakeReceiverWrapperFunction(wrapping));
  auto inner = kscommandbroker::MakeCall(2);
  inner->SetParamBool(10, false);
  BCommand outer(65, 12);
  outer.SetParamEmpty(1);
  outer.SetParamByteArray(0, inner->Serialize());
  m_Module->GetCommandReceiver()->OnCommandReceived(std::make_shared<BCommand>(outer));
  ASSERT_TRUE(WaitUntil([&] { return !m_Sender->Sent().empty(); }, kWait));
  const auto sent = m_Sender->Sent()[0];
  EXPECT_EQ(sent->GetCommandType(), 65);
  EXPECT_EQ(sent->GetCommandClass(), 12);
  const auto unwrapped = kssessionmodulebase::UnwrapCommand(*sent, wrapping);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(FunctionOf(*unwrapped), 3);
}

TEST(WebControlCreateTest, ExpiredContextGivesNoModule) {
  ksstd::testing::CapturingLog log;
  EXPECT_FALSE(WebControlServerModule::Create(std::weak_ptr<ksasyncwrapper::IIOServiceImpl>(), "http://a", false,
                                              nullptr, nullptr));
  EXPECT_TRUE(log.Contains(L"[Vornick] WebControlServerModule: Could not setup WebControl server module!",
                           kslogging::Error));
}

TEST(ApplicationEndpointTest, HostAndPortOfTheUrl) {
  struct Case {
    std::string url;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  };
  const std::vector<Case> cases = {
      {"http://device.local/app", std::make_pair("device.local", 80)},
      {"HTTPS://10.0.0.5", std::make_pair("10.0.0.5", 443)},
      {"http://user:pw@10.0.0.5:8080/x?y#z", std::make_pair("10.0.0.5", 8080)},
      {"http://[fe80::1]:81/", std::make_pair("fe80::1", 81)},
      {"http://host:0/", std::nullopt},
      {"http://host:70000/", std::nullopt},
      {"http://host:8a/", std::nullopt},
      {"ftp://host/", std::nullopt},
      {"host:80", std::nullopt},
      {"http:///path", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto endpoint = ParseApplicationEndpoint(c.url);
    ASSERT_EQ(endpoint.has_value(), c.expected.has_value());
    if (endpoint) {
      EXPECT_EQ(endpoint->host, c.expected->first);
      EXPECT_EQ(endpoint->port, c.expected->second);
    }
  }
}

}  // namespace
}  // namespace ksvornick
