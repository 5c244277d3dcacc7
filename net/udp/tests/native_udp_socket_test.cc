#include "net/udp/native_udp_socket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/testing/capturing_log.h"
#include "base/tests/async_test_helpers.h"
#include "net/udp/socket_option_factory.h"
#include "net/udp/testing/fake_udp_socket.h"
#include "net/udp/tests/udp_test_support.h"
#include "net/udp/udp_cmd_buffer.h"

namespace ksasiolib {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using ksasyncwrapper::testing::kEventTimeout;
using ksasyncwrapper::testing::WaitUntil;
using testing::Bytes;
using testing::BytesOf;
using testing::MakeCommand;
using testing::PayloadOf;

using Completion = std::pair<boost::system::error_code, std::size_t>;

// A socket handler whose result the test thread waits for.
struct Waiter {
  std::shared_ptr<std::promise<Completion>> promise = std::make_shared<std::promise<Completion>>();
  std::future<Completion> future = promise->get_future();

  UdpSocketHandler Handler() const {
    return [p = promise](const boost::system::error_code& error, std::size_t bytes) { p->set_value({error, bytes}); };
  }
  Completion Get() {
    EXPECT_EQ(future.wait_for(kEventTimeout), std::future_status::ready);
    return future.get();
  }
};

struct Family {
  const char* name;
  uint32_t protocol;
  const char* loopback;
  int domain;
};
const Family kIPv4{"IPv4", kUdpProtocolIPv4, "127.0.0.1", AF_INET};
const Family kIPv6{"IPv6", kUdpProtocolIPv6, "::1", AF_INET6};

int IntOption(int descriptor, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(::getsockopt(descriptor, level, name, &value, &length), 0) << "level " << level << " option " << name;
  return value;
}

// The don't-fragment mode of the socket's own family.
int PathMtuMode(NativeUdpSocket& socket) {
  const int descriptor = socket.GetNativeSocket().value();
  return socket.GetProtocol() == kUdpProtocolIPv6 ? IntOption(descriptor, IPPROTO_IPV6, IPV6_MTU_DISCOVER)
                                                  : IntOption(descriptor, IPPROTO_IP, IP_MTU_DISCOVER);
}

int KernelLimit(const char* file) {
  std::ifstream in(file);
  int value = 0;
  in >> value;
  return value;
}

std::shared_ptr<IUdpCmdBuffer> CommandBuffer(const std::string& text) {
  auto buffer = std::make_shared<UdpCmdBufferPlc>(kUdpSmallBufferCapacity);
  buffer->Serialize(MakeCommand(CMD_DATA_STREAM, BytesOf(text)));
  return buffer;
}

std::shared_ptr<IUdpCmdBuffer> ReceiveBuffer() { return std::make_shared<UdpCmdBufferPlc>(kUdpLargeBufferCapacity); }

class NativeUdpSocketTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    if (GetParam().protocol == kUdpProtocolIPv6) {
      boost::system::error_code error;
      udp::socket probe(m_Pool->GetIOService());
      probe.open(udp::v6(), error);
      if (!error) probe.bind(Loopback(), error);
      if (error) GTEST_SKIP() << "::1 cannot be bound here: " << error.message();
    }
  }

  udp::endpoint Loopback() const { return udp::endpoint(make_address(GetParam().loopback), 0); }

  std::shared_ptr<NativeUdpSocket> Create() {
    return CreateNativeUdpSocket(GetParam().protocol, m_Pool->GetIOService(), Loopback());
  }

  static udp::endpoint LocalOf(NativeUdpSocket& socket) {
    boost::system::error_code error;
    const udp::endpoint local = socket.GetLocalEndpoint(error);
    EXPECT_FALSE(error) << error.message();
    return local;
  }

  ksasyncwrapper::testing::PoolPtr m_Pool = ksasyncwrapper::testing::MakePool(2);
};

TEST_P(NativeUdpSocketTest, NewSocketIsBoundWithTheTransportsBufferSizesAndFragmentationAllowed) {
  auto socket = Create();
  ASSERT_TRUE(socket->IsOpen());
  EXPECT_EQ(socket->GetProtocol(), GetParam().protocol);
  const udp::endpoint local = LocalOf(*socket);
  EXPECT_EQ(local.address(), make_address(GetParam().loopback));
  EXPECT_NE(local.port(), 0);
  EXPECT_EQ(socket->GetRemoteEndpoint(), udp::endpoint(udp::v4(), kUdpTransportPort));

  const int descriptor = socket->GetNativeSocket().value();
  EXPECT_EQ(IntOption(descriptor, SOL_SOCKET, SO_DOMAIN), GetParam().domain);
  EXPECT_EQ(IntOption(descriptor, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
  // The kernel may round up and caps at its limits; the socket must have
  // asked for at least 1 MiB to receive and 128 KiB to send.
  EXPECT_GE(IntOption(descriptor, SOL_SOCKET, SO_RCVBUF),
            std::min(0x100000, KernelLimit("/proc/sys/net/core/rmem_max")));
  EXPECT_GE(IntOption(descriptor, SOL_SOCKET, SO_SNDBUF),
            std::min(0x20000, KernelLimit("/proc/sys/net/core/wmem_max")));
  EXPECT_EQ(PathMtuMode(*socket), IP_PMTUDISC_DONT);
}

TEST_P(NativeUdpSocketTest, DatagramsTravelBetweenSocketsAndNameTheirSender) {
  auto sender = Create();
  auto receiver = Create();
  ASSERT_TRUE(sender->IsOpen() && receiver->IsOpen());

  // AsyncReceive keeps the sender in the socket; AsyncSend goes to the
  // socket's remote endpoint.
  auto received = ReceiveBuffer();
  Waiter receive;
  receiver->AsyncReceive(received, receive.Handler());
  sender->GetRemoteEndpoint() = LocalOf(*receiver);
  auto outgoing = CommandBuffer("first");
  Waiter send;
  sender->AsyncSend(outgoing, send.Handler());
  EXPECT_EQ(send.Get(), Completion({}, outgoing->GetSize()));
  auto [error, size] = receive.Get();
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(size, outgoing->GetSize());
  received->CommitReceived(size);
  boost::system::error_code parseError;
  EXPECT_EQ(PayloadOf(received->ParseCCommand(parseError)), BytesOf("first"));
  EXPECT_FALSE(parseError);
  EXPECT_EQ(receiver->GetSenderEndpoint(), LocalOf(*sender));

  // AsyncReceiveFrom names the sender in the caller's variable; AsyncSendTo
  // ignores the remote endpoint.
  udp::endpoint from;
  auto answer = ReceiveBuffer();
  Waiter receiveFrom;
  sender->AsyncReceiveFrom(answer, from, receiveFrom.Handler());
  Waiter sendTo;
  receiver->AsyncSendTo(CommandBuffer("second"), LocalOf(*sender), sendTo.Handler());
  EXPECT_FALSE(sendTo.Get().first);
  auto [answerError, answerSize] = receiveFrom.Get();
  ASSERT_FALSE(answerError);
  answer->CommitReceived(answerSize);
  EXPECT_EQ(PayloadOf(answer->ParseCCommand(parseError)), BytesOf("second"));
  EXPECT_EQ(from, LocalOf(*receiver));
}

TEST_P(NativeUdpSocketTest, DontFragmentHoldsWhileTheSendIsInFlightOnly) {
  auto socket = Create();
  auto peer = Create();
  ASSERT_EQ(PathMtuMode(*socket), IP_PMTUDISC_DONT);

  // The handler lives in the send's completion, as the set-up code keeps it.
  auto option = SocketOptionFactory::CreateSocketOptionHandler(socket, *socket, SocketOptionFactory::DontFragment);
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(PathMtuMode(*socket), IP_PMTUDISC_DO);
  if (GetParam().protocol == kUdpProtocolIPv6) {
    // IPv4-mapped traffic of the IPv6 socket follows too.
    EXPECT_EQ(IntOption(*socket->GetNativeSocket(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
  }
  std::promise<int> modeDuringCompletion;
  socket->AsyncSendTo(CommandBuffer("probe"), LocalOf(*peer),
                      [option = std::move(option), &modeDuringCompletion, s = socket.get()](
                          const boost::system::error_code&, std::size_t) {
                        modeDuringCompletion.set_value(PathMtuMode(*s));
                      });
  auto future = modeDuringCompletion.get_future();
  ASSERT_EQ(future.wait_for(kEventTimeout), std::future_status::ready);
  EXPECT_EQ(future.get(), IP_PMTUDISC_DO);
  EXPECT_TRUE(WaitUntil([&] { return PathMtuMode(*socket) == IP_PMTUDISC_DONT; }));

  // Type None leaves the socket as it is.
  auto none = SocketOptionFactory::CreateSocketOptionHandler(socket, *socket, SocketOptionFactory::None);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(PathMtuMode(*socket), IP_PMTUDISC_DONT);
  none.reset();
  ASSERT_FALSE(SocketOptionFactory::ApplySocketOption(SocketOptionFactory::DontFragment, *socket));
  none = SocketOptionFactory::CreateSocketOptionHandler(socket, *socket, SocketOptionFactory::None);
  none.reset();
  EXPECT_EQ(PathMtuMode(*socket), IP_PMTUDISC_DO);
}

TEST_P(NativeUdpSocketTest, ClosingCompletesTheOutstandingReceiveAndLaterOperationsWithErrors) {
  auto socket = Create();
  Waiter receive;
  socket->AsyncReceive(ReceiveBuffer(), receive.Handler());
  socket->Close(7);
  socket->Close(7);  // closing twice is harmless
  EXPECT_FALSE(socket->IsOpen());
  EXPECT_EQ(receive.Get().first, boost::asio::error::operation_aborted);

  Waiter send;
  socket->AsyncSend(CommandBuffer("late"), send.Handler());
  EXPECT_EQ(send.Get(), Completion(boost::asio::error::bad_descriptor, 0));
  Waiter lateReceive;
  socket->AsyncReceive(ReceiveBuffer(), lateReceive.Handler());
  EXPECT_EQ(lateReceive.Get().first, boost::asio::error::bad_descriptor);
  boost::system::error_code error;
  socket->GetLocalEndpoint(error);
  EXPECT_TRUE(error);
  EXPECT_EQ(socket->GetNativeSocket(), -1);
}

TEST_P(NativeUdpSocketTest, DestroyingTheSocketCompletesItsReceiveAsAborted) {
  auto socket = Create();
  Waiter receive;
  socket->AsyncReceive(ReceiveBuffer(), receive.Handler());
  socket.reset();
  EXPECT_EQ(receive.Get().first, boost::asio::error::operation_aborted);
}

TEST_P(NativeUdpSocketTest, ConnectFixesThePeerAndReportsFailuresAsSystemErrors) {
  auto socket = Create();
  auto peer = Create();
  socket->Connect(LocalOf(*peer));
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  EXPECT_EQ(::getpeername(*socket->GetNativeSocket(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  // An endpoint of the other family cannot be connected to.
  const udp::endpoint otherFamily(GetParam().protocol == kUdpProtocolIPv6 ? make_address("127.0.0.1")
                                                                          : make_address("::1"),
                                  kUdpTransportPort);
  try {
    socket->Connect(otherFamily);
    ADD_FAILURE() << "connect to another family succeeded";
  } catch (const boost::system::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("connect"), std::string::npos) << e.what();
  }
}

TEST_P(NativeUdpSocketTest, HandlerExceptionsStayInsideTheSocket) {
  ksstd::testing::CapturingLog log;
  auto socket = Create();
  auto peer = Create();
  socket->AsyncSendTo(CommandBuffer("x"), LocalOf(*peer),
                      [](const boost::system::error_code&, std::size_t) { throw std::runtime_error("boom"); });
  EXPECT_TRUE(WaitUntil([&] { return log.Contains(L"boom", kslogging::Error); }));
  Waiter send;
  socket->AsyncSendTo(CommandBuffer("y"), LocalOf(*peer), send.Handler());
  EXPECT_FALSE(send.Get().first);
}

INSTANTIATE_TEST_SUITE_P(Families, NativeUdpSocketTest, ::testing::Values(kIPv4, kIPv6),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// Construction failures are logged, never thrown, and leave a closed socket
// whose operations fail through their handlers.
TEST(NativeUdpSocketConstructionTest, FailedBindLeavesAClosedSocket) {
  auto pool = ksasyncwrapper::testing::MakePool(1);
  const struct {
    const char* name;
    uint32_t protocol;
    const char* address;
  } cases[] = {
      {"address not on this host", kUdpProtocolIPv4, "192.0.2.1"},
      {"IPv6 socket, IPv4 address", kUdpProtocolIPv6, "127.0.0.1"},
      {"IPv4 socket, IPv6 address", kUdpProtocolIPv4, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    auto socket = CreateNativeUdpSocket(c.protocol, pool->GetIOService(), udp::endpoint(make_address(c.address), 0));
    EXPECT_FALSE(socket->IsOpen());
    const std::wstring family = c.protocol == kUdpProtocolIPv6 ? L"IPv6" : L"IPv4";
    EXPECT_TRUE(log.Contains(L"NativeUdpSocket::NativeUdpSocket(): Unable to bind socket protocol " + family,
                             kslogging::Warning));
    EXPECT_EQ(socket->GetRemoteEndpoint().port(), 0);
    Waiter send;
    socket->AsyncSendTo(CommandBuffer("x"), udp::endpoint(make_address("127.0.0.1"), 9), send.Handler());
    EXPECT_TRUE(send.Get().first);
  }
}

TEST(NativeUdpSocketConstructionTest, AnyProtocolOtherThanIPv6IsIPv4) {
  auto pool = ksasyncwrapper::testing::MakePool(1);
  NativeUdpSocket socket(7, pool->GetIOService(), udp::endpoint(make_address("127.0.0.1"), 0));
  ASSERT_TRUE(socket.IsOpen());
  EXPECT_EQ(socket.GetProtocol(), kUdpProtocolIPv4);
  EXPECT_EQ(IntOption(*socket.GetNativeSocket(), SOL_SOCKET, SO_DOMAIN), AF_INET);
}

TEST(NativeUdpSocketConstructionTest, ConnectReopensAClosedSocketWithTheEndpointsFamily) {
  auto pool = ksasyncwrapper::testing::MakePool(1);
  NativeUdpSocket peer(kUdpProtocolIPv4, pool->GetIOService(), udp::endpoint(make_address("127.0.0.1"), 0));
  boost::system::error_code error;
  const udp::endpoint peerEndpoint = peer.GetLocalEndpoint(error);
  NativeUdpSocket socket(kUdpProtocolIPv6, pool->GetIOService(), udp::endpoint(make_address("127.0.0.1"), 0));
  ASSERT_FALSE(socket.IsOpen());
  socket.Connect(peerEndpoint);
  EXPECT_TRUE(socket.IsOpen());
  EXPECT_EQ(socket.GetProtocol(), kUdpProtocolIPv4);
}

TEST(SocketOptionFactoryTest, SocketsWithoutANativeSocketAreLeftAlone) {
  ksstd::testing::CapturingLog log;
  auto routerSocket = std::make_shared<testing::FakeUdpSocket>();
  EXPECT_EQ(SocketOptionFactory::CreateSocketOptionHandler(routerSocket, *routerSocket,
                                                           SocketOptionFactory::DontFragment),
            nullptr);
  EXPECT_FALSE(SocketOptionFactory::ApplySocketOption(SocketOptionFactory::DontFragment, *routerSocket));
  EXPECT_FALSE(SocketOptionFactory::RemoveSocketOption(SocketOptionFactory::DontFragment, *routerSocket));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(SocketOptionFactoryTest, FailuresAreLoggedAndReturned) {
  auto pool = ksasyncwrapper::testing::MakePool(1);
  NativeUdpSocket socket(kUdpProtocolIPv4, pool->GetIOService(), udp::endpoint(make_address("127.0.0.1"), 0));
  socket.Close(1);
  ksstd::testing::CapturingLog log;
  EXPECT_EQ(SocketOptionFactory::ApplySocketOption(SocketOptionFactory::DontFragment, socket).value(), EBADF);
  EXPECT_EQ(SocketOptionFactory::RemoveSocketOption(SocketOptionFactory::DontFragment, socket).value(), EBADF);
  EXPECT_TRUE(log.Contains(L"SocketOptionFactory::ApplySocketOption: apply socket option 1 failed. error " +
                               std::to_wstring(EBADF),
                           kslogging::Warning));
  EXPECT_TRUE(log.Contains(L"SocketOptionFactory::RemoveSocketOption: remove socket option 1 failed. error " +
                               std::to_wstring(EBADF),
                           kslogging::Warning));
}

}  // namespace
}  // namespace ksasiolib
