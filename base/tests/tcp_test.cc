#include "base/tcp.h"

#include "base/tests/async_test_helpers.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <utility>

namespace ksasyncwrapper {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using testing::MakePool;

using Transfer = std::pair<boost::system::error_code, std::size_t>;
using Accepted = std::pair<boost::system::error_code, std::unique_ptr<ITcpSocket>>;

const TcpEndpoint kLoopbackAnyPort(make_address("127.0.0.1"), 0);

// A handler that hands its result to the test thread.
template <typename Result>
struct Completion {
  std::shared_ptr<std::promise<Result>> promise = std::make_shared<std::promise<Result>>();
  std::future<Result> future = promise->get_future();

  TcpTransferHandler Transfer() const {
    return [p = promise](const boost::system::error_code& e, std::size_t n) {
      p->set_value({e, n});
    };
  }
  TcpWaitHandler Wait() const {
    return [p = promise](const boost::system::error_code& e) { p->set_value(e); };
  }
  TcpAcceptHandler Accept() const {
    return [p = promise](const boost::system::error_code& e, ksstd::nn_unique_ptr<ITcpSocket>&& s) {
      p->set_value({e, std::move(s).as_nullable()});
    };
  }
  Result Get() {
    EXPECT_EQ(future.wait_for(testing::kEventTimeout), std::future_status::ready);
    return future.get();
  }
};

class TcpTest : public ::testing::Test {
 protected:
  std::unique_ptr<ITcpAcceptor> Listen(const TcpEndpoint& endpoint, unsigned flags) {
    std::unique_ptr<ITcpAcceptor> acceptor = m_Factory.Create();
    acceptor->OpenAndBind(endpoint, flags);
    acceptor->Listen();
    return acceptor;
  }

  // Connects a new client to the acceptor and returns both ends.
  std::pair<std::unique_ptr<ITcpSocket>, std::unique_ptr<ITcpSocket>> Connect(
      ITcpAcceptor& acceptor) {
    Completion<Accepted> accepted;
    acceptor.AsyncAccept(accepted.Accept());
    std::unique_ptr<ITcpSocket> client = TcpSocket::Create(m_Pool->GetIOService());
    EXPECT_FALSE(client->Connect(acceptor.LocalEndpoint()));
    auto [error, server] = accepted.Get();
    EXPECT_FALSE(error);
    return {std::move(client), std::move(server)};
  }

  testing::PoolPtr m_Pool = MakePool(2);
  TcpAcceptorFactory m_Factory{*m_Pool};
};

TEST_F(TcpTest, AcceptedConnectionCarriesDataBothWays) {
  auto acceptor = Listen(kLoopbackAnyPort, kAcceptReuseAddress);
  EXPECT_TRUE(acceptor->IsOpen());
  const TcpEndpoint local = acceptor->LocalEndpoint();
  EXPECT_NE(local.port(), 0);

  TcpEndpoint peer;
  Completion<Accepted> accepted;
  acceptor->AsyncAccept(peer, accepted.Accept());
  auto client = TcpSocket::Create(m_Pool->GetIOService());
  Completion<boost::system::error_code> connected;
  client->AsyncConnect(local, connected.Wait());
  EXPECT_FALSE(connected.Get());
  auto [acceptError, server] = accepted.Get();
  ASSERT_FALSE(acceptError);
  ASSERT_TRUE(server->IsOpen());
  boost::system::error_code error;
  EXPECT_EQ(peer, client->LocalEndpoint(error));
  EXPECT_EQ(server->RemoteEndpoint(error), client->LocalEndpoint(error));
  EXPECT_FALSE(error);

  // Gathered write, then an exact read on the other end.
  const std::string hello = "hello ", world = "world";
  Completion<Transfer> wrote;
  client->AsyncWriteSome({boost::asio::buffer(hello), boost::asio::buffer(world)}, wrote.Transfer());
  EXPECT_EQ(wrote.Get(), Transfer({}, 11));
  std::string received(11, '\0');
  Completion<Transfer> read;
  server->AsyncRead(boost::asio::buffer(received), read.Transfer());
  EXPECT_EQ(read.Get(), Transfer({}, 11));
  EXPECT_EQ(received, "hello world");

  const std::string reply = "reply";
  Completion<Transfer> replied;
  server->AsyncWrite(boost::asio::buffer(reply), replied.Transfer());
  EXPECT_EQ(replied.Get(), Transfer({}, 5));
  Completion<Transfer> single;
  server->AsyncWriteSome(boost::asio::buffer(reply), single.Transfer());
  EXPECT_EQ(single.Get(), Transfer({}, 5));
  std::string got(10, '\0');
  Completion<Transfer> some;
  client->AsyncReadSome(boost::asio::buffer(got), some.Transfer());
  auto [someError, someBytes] = some.Get();
  EXPECT_FALSE(someError);
  EXPECT_GE(someBytes, 1u);
  EXPECT_EQ(got.substr(0, someBytes), std::string("replyreply").substr(0, someBytes));

  Completion<Transfer> empty;
  client->AsyncRead(boost::asio::mutable_buffer(), empty.Transfer());
  EXPECT_EQ(empty.Get(), Transfer({}, 0));

  // An orderly close of one side is the end of file for the other.
  EXPECT_FALSE(client->Shutdown(kTcpShutdownSend));
  char byte = 0;
  Completion<Transfer> eof;
  server->AsyncReadSome(boost::asio::buffer(&byte, 1), eof.Transfer());
  EXPECT_EQ(eof.Get().first, boost::asio::error::eof);
}

TEST_F(TcpTest, SocketOptionsAndEndpoints) {
  auto acceptor = Listen(kLoopbackAnyPort, 0);
  auto [client, server] = Connect(*acceptor);
  EXPECT_FALSE(client->SetNoDelay(true));
  boost::system::error_code error;
  EXPECT_GT(client->GetReceiveBufferSize(error), 0);
  EXPECT_FALSE(error);
  EXPECT_GT(client->GetSendBufferSize(error), 0);
  EXPECT_FALSE(error);
  EXPECT_EQ(client->RemoteEndpoint(error), acceptor->LocalEndpoint());
  EXPECT_GE(client->NativeHandle(), 0);
  EXPECT_EQ(client->GetSocket().native_handle(), client->NativeHandle());
}

TEST_F(TcpTest, ClosedSocketReportsBadDescriptor) {
  auto socket = TcpSocket::Create(m_Pool->GetIOService());
  EXPECT_FALSE(socket->IsOpen());
  EXPECT_EQ(socket->NativeHandle(), -1);
  EXPECT_FALSE(socket->Shutdown(5));
  EXPECT_FALSE(socket->Close());
  EXPECT_FALSE(socket->IsOpen());
  char byte = 0;
  Completion<Transfer> read;
  socket->AsyncReadSome(boost::asio::buffer(&byte, 1), read.Transfer());
  EXPECT_EQ(read.Get().first, boost::asio::error::bad_descriptor);
  boost::system::error_code error;
  socket->LocalEndpoint(error);
  EXPECT_EQ(error, boost::asio::error::bad_descriptor);
}

TEST_F(TcpTest, AsyncWaitForReadinessAndUnknownWaitType) {
  auto acceptor = Listen(kLoopbackAnyPort, 0);
  auto [client, server] = Connect(*acceptor);

  std::optional<boost::system::error_code> unsupported;
  client->AsyncWaitFor(3, [&](const boost::system::error_code& e) { unsupported = e; });
  ASSERT_TRUE(unsupported.has_value());  // called before AsyncWaitFor returned
  EXPECT_EQ(*unsupported, boost::system::error_code(EOPNOTSUPP, boost::system::system_category()));

  Completion<boost::system::error_code> writable;
  client->AsyncWaitFor(kTcpWaitWrite, writable.Wait());
  EXPECT_FALSE(writable.Get());

  Completion<boost::system::error_code> readable;
  server->AsyncWaitFor(kTcpWaitRead, readable.Wait());
  const std::string data = "x";
  Completion<Transfer> wrote;
  client->AsyncWrite(boost::asio::buffer(data), wrote.Transfer());
  EXPECT_FALSE(wrote.Get().first);
  EXPECT_FALSE(readable.Get());
}

TEST_F(TcpTest, BindOnOpenSocketFailsAndConnectUsesTheBoundSocket) {
  auto acceptor = Listen(kLoopbackAnyPort, 0);
  auto client = TcpSocket::Create(m_Pool->GetIOService());
  ASSERT_FALSE(client->Bind(kLoopbackAnyPort));
  boost::system::error_code error;
  const TcpEndpoint bound = client->LocalEndpoint(error);
  ASSERT_NE(bound.port(), 0);
  EXPECT_EQ(client->Bind(TcpEndpoint(make_address("127.0.0.1"), 0)),
            boost::asio::error::already_open);
  EXPECT_EQ(client->LocalEndpoint(error), bound);

  Completion<Accepted> accepted;
  acceptor->AsyncAccept(accepted.Accept());
  Completion<boost::system::error_code> connected;
  client->AsyncConnect(acceptor->LocalEndpoint(), connected.Wait());
  EXPECT_FALSE(connected.Get());
  EXPECT_FALSE(accepted.Get().first);
  EXPECT_EQ(client->LocalEndpoint(error), bound);
}

TEST_F(TcpTest, ConnectToClosedPortIsRefused) {
  TcpEndpoint closedPort;
  {
    auto acceptor = Listen(kLoopbackAnyPort, 0);
    closedPort = acceptor->LocalEndpoint();
  }
  auto sync = TcpSocket::Create(m_Pool->GetIOService());
  EXPECT_EQ(sync->Connect(closedPort), boost::asio::error::connection_refused);
  auto async = TcpSocket::Create(m_Pool->GetIOService());
  Completion<boost::system::error_code> connected;
  async->AsyncConnect(closedPort, connected.Wait());
  EXPECT_EQ(connected.Get(), boost::asio::error::connection_refused);
}

TEST_F(TcpTest, AcceptorErrors) {
  auto acceptor = m_Factory.Create();
  EXPECT_FALSE(acceptor->IsOpen());
  EXPECT_THROW(acceptor->LocalEndpoint(), boost::system::system_error);
  acceptor->OpenAndBind(kLoopbackAnyPort, 0);
  try {
    acceptor->OpenAndBind(kLoopbackAnyPort, 0);
    ADD_FAILURE() << "second OpenAndBind did not throw";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::already_open);
  }
  EXPECT_TRUE(acceptor->IsOpen());
  acceptor->Listen();

  // Closing cancels the pending accept; the handler still gets a socket.
  Completion<Accepted> accepted;
  acceptor->AsyncAccept(accepted.Accept());
  EXPECT_FALSE(acceptor->Close());
  EXPECT_FALSE(acceptor->IsOpen());
  auto [error, socket] = accepted.Get();
  EXPECT_EQ(error, boost::asio::error::operation_aborted);
  ASSERT_TRUE(socket);
  EXPECT_FALSE(socket->IsOpen());
  EXPECT_THROW(acceptor->Listen(), boost::system::system_error);
}

TEST_F(TcpTest, ReuseAddressFlagsAllowBindingAPortInTimeWait) {
  // A server that closes its end first leaves the connection in TIME_WAIT on
  // its listening port, as a restarted IPC server finds it.
  TcpEndpoint port;
  {
    auto acceptor = Listen(kLoopbackAnyPort, kAcceptReuseAddress);
    port = acceptor->LocalEndpoint();
    auto [client, server] = Connect(*acceptor);
    EXPECT_FALSE(server->Close());
    char byte = 0;
    Completion<Transfer> eof;
    client->AsyncReadSome(boost::asio::buffer(&byte, 1), eof.Transfer());
    EXPECT_EQ(eof.Get().first, boost::asio::error::eof);
  }
  struct Case {
    unsigned flags;
    bool binds;
  };
  for (const Case c : {Case{0, false}, Case{kAcceptSetReuseAddressOption, true},
                       Case{kAcceptReuseAddress, true}}) {
    auto acceptor = m_Factory.Create();
    std::optional<boost::system::error_code> failure;
    try {
      acceptor->OpenAndBind(port, c.flags);
    } catch (const boost::system::system_error& e) {
      failure = e.code();
    }
    if (c.binds) {
      EXPECT_FALSE(failure.has_value()) << "flags " << c.flags << ": " << failure->message();
    } else {
      ASSERT_TRUE(failure.has_value()) << "flags " << c.flags;
      EXPECT_EQ(*failure, boost::asio::error::address_in_use);
      EXPECT_TRUE(acceptor->IsOpen());  // a failed bind leaves it open
    }
  }
}

TEST_F(TcpTest, V6OnlyFlagAppliesToIPv6EndpointsOnly) {
  // Ignored for an IPv4 endpoint (the option does not exist there).
  Listen(kLoopbackAnyPort, kAcceptV6Only);

  auto probe = TcpSocket::Create(m_Pool->GetIOService());
  if (probe->Bind(TcpEndpoint(make_address("::1"), 0))) {
    GTEST_SKIP() << "IPv6 loopback is not available";
  }
  auto v6 = Listen(TcpEndpoint(make_address("::1"), 0), kAcceptV6Only);
  auto [client, server] = Connect(*v6);
  EXPECT_TRUE(server->IsOpen());

  // A v6-only acceptor cannot take IPv4-mapped addresses; without the flag
  // it binds one and accepts IPv4 clients there.
  const TcpEndpoint mapped(make_address("::ffff:127.0.0.1"), 0);
  auto v6Only = m_Factory.Create();
  EXPECT_THROW(v6Only->OpenAndBind(mapped, kAcceptV6Only), boost::system::system_error);
  auto dual = Listen(mapped, 0);
  auto ipv4Client = TcpSocket::Create(m_Pool->GetIOService());
  Completion<Accepted> accepted;
  dual->AsyncAccept(accepted.Accept());
  EXPECT_FALSE(ipv4Client->Connect(
      TcpEndpoint(make_address("127.0.0.1"), dual->LocalEndpoint().port())));
  EXPECT_FALSE(accepted.Get().first);
}

}  // namespace
}  // namespace ksasyncwrapper
