#include "net/udp/native_udp_socket.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/io_service.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "net/udp/socket_option_factory.h"
#include "net/udp/udp_cmd_buffer.h"

namespace ksasiolib {

namespace {

using boost::asio::ip::udp;

const wchar_t* ProtocolName(uint32_t protocol) { return protocol == kUdpProtocolIPv6 ? L"IPv6" : L"IPv4"; }

uint32_t NormalisedProtocol(uint32_t protocol) {
  return protocol == kUdpProtocolIPv6 ? kUdpProtocolIPv6 : kUdpProtocolIPv4;
}

udp::endpoint UnspecifiedEndpoint(uint32_t protocol) {
  return udp::endpoint(protocol == kUdpProtocolIPv6 ? udp::v6() : udp::v4(), 0);
}

// A handler's exception must not leave the worker that runs it.
void InvokeSocketHandler(const UdpSocketHandler& handler, const boost::system::error_code& error, std::size_t bytes) {
  try {
    handler(error, bytes);
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"NativeUdpSocket: completion handler failed: %1%", e.what());
  } catch (...) {
    kslogging::Log(kslogging::Error, L"NativeUdpSocket: completion handler failed with an unknown exception");
  }
}

void RequireBufferAndHandler(const std::shared_ptr<IUdpCmdBuffer>& buffer, const UdpSocketHandler& handler) {
  if (!buffer || !handler) {
    std::abort();
  }
}

std::array<boost::asio::const_buffer, 2> GatherList(const IUdpCmdBuffer& buffer) {
  const UdpSendBuffers parts = buffer.GetSendBuffers().first;
  return {boost::asio::const_buffer(parts[0].first, parts[0].second),
          boost::asio::const_buffer(parts[1].first, parts[1].second)};
}

std::array<boost::asio::mutable_buffer, 2> ScatterList(IUdpCmdBuffer& buffer) {
  const UdpReceiveBuffers parts = buffer.PrepareReceiveBuffers(kUdpMaxDatagramSize);
  return {boost::asio::mutable_buffer(parts[0].first, parts[0].second),
          boost::asio::mutable_buffer(parts[1].first, parts[1].second)};
}

}  // namespace

struct NativeUdpSocket::Impl {
  explicit Impl(boost::asio::io_context& ioContext, uint32_t protocol)
      : socket(ioContext), protocol(NormalisedProtocol(protocol)) {}

  udp::socket socket;
  udp::endpoint remoteEndpoint{udp::v4(), 0};
  udp::endpoint senderEndpoint;
  uint32_t protocol;
};

NativeUdpSocket::NativeUdpSocket(uint32_t protocol) : NativeUdpSocket(protocol, ksasyncwrapper::GetIOService()) {}

NativeUdpSocket::NativeUdpSocket(uint32_t protocol, boost::asio::io_context& ioContext)
    : NativeUdpSocket(protocol, ioContext, UnspecifiedEndpoint(protocol)) {}

NativeUdpSocket::NativeUdpSocket(uint32_t protocol, boost::asio::io_context& ioContext,
                                 const UdpEndpoint& bindEndpoint)
    : m_Impl(std::make_shared<Impl>(ioContext, protocol)) {
  udp::socket& socket = m_Impl->socket;
  boost::system::error_code error;
  socket.open(m_Impl->protocol == kUdpProtocolIPv6 ? udp::v6() : udp::v4(), error);
  if (error) {
    kslogging::Log(kslogging::Warning,
                   L"NativeUdpSocket::NativeUdpSocket(): Unable to open socket protocol %1% error %2%:%3%",
                   ProtocolName(protocol), error.value(), error.message());
    return;
  }
  socket.bind(bindEndpoint, error);
  if (error) {
    kslogging::Log(kslogging::Warning,
                   L"NativeUdpSocket::NativeUdpSocket(): Unable to bind socket protocol %1% error %2%:%3%",
                   ProtocolName(protocol), error.value(), error.message());
    // An open but unbound socket would look usable and bind itself to any
    // address on its first send.
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  socket.set_option(udp::socket::receive_buffer_size(kReceiveBufferSize), error);
  if (error) {
    kslogging::Log(kslogging::Warning,
                   L"NativeUdpSocket::NativeUdpSocket(): socket set_option receiveBufSize failed with %1%:%2%",
                   error.value(), error.message());
  }
  socket.set_option(udp::socket::send_buffer_size(kSendBufferSize), error);
  if (error) {
    kslogging::Log(kslogging::Warning,
                   L"NativeUdpSocket::NativeUdpSocket(): socket set_option sendBufSize failed with %1%:%2%",
                   error.value(), error.message());
  }
  m_Impl->remoteEndpoint.port(kUdpTransportPort);
}

NativeUdpSocket::~NativeUdpSocket() {
  boost::system::error_code ignored;
  m_Impl->socket.close(ignored);
}

bool NativeUdpSocket::IsOpen() const { return m_Impl->socket.is_open(); }

void NativeUdpSocket::Connect(const UdpEndpoint& endpoint) {
  udp::socket& socket = m_Impl->socket;
  boost::system::error_code error;
  if (!socket.is_open()) {
    socket.open(endpoint.protocol(), error);
    if (error) {
      throw boost::system::system_error(error, "connect");
    }
    m_Impl->protocol = endpoint.address().is_v6() ? kUdpProtocolIPv6 : kUdpProtocolIPv4;
  }
  socket.connect(endpoint, error);
  if (error) {
    throw boost::system::system_error(error, "connect");
  }
}

void NativeUdpSocket::Close(uint64_t number) {
  if (!m_Impl->socket.is_open()) {
    return;
  }
  boost::system::error_code error;
  m_Impl->socket.close(error);
  if (error) {
    kslogging::Log(kslogging::Warning, L"NativeUdpSocket[%1%]::~Shutdown: m_Socket.close() returned error: %2%", number,
                   error.message());
  }
}

void NativeUdpSocket::AsyncSend(const std::shared_ptr<IUdpCmdBuffer>& buffer, UdpSocketHandler handler) {
  AsyncSendTo(buffer, m_Impl->remoteEndpoint, std::move(handler));
}

void NativeUdpSocket::AsyncSendTo(const std::shared_ptr<IUdpCmdBuffer>& buffer, const UdpEndpoint& endpoint,
                                  UdpSocketHandler handler) {
  RequireBufferAndHandler(buffer, handler);
  // The buffer travels with the operation: the kernel reads it until the
  // completion. Linux UDP sends never raise SIGPIPE, and Asio passes
  // MSG_NOSIGNAL on every send besides.
  m_Impl->socket.async_send_to(
      GatherList(*buffer), endpoint,
      [impl = m_Impl, buffer, handler = std::move(handler)](const boost::system::error_code& error,
                                                            std::size_t bytes) { InvokeSocketHandler(handler, error, bytes); });
}

void NativeUdpSocket::AsyncReceive(const std::shared_ptr<IUdpCmdBuffer>& buffer, UdpSocketHandler handler) {
  AsyncReceiveFrom(buffer, m_Impl->senderEndpoint, std::move(handler));
}

void NativeUdpSocket::AsyncReceiveFrom(const std::shared_ptr<IUdpCmdBuffer>& buffer, UdpEndpoint& sender,
                                       UdpSocketHandler handler) {
  RequireBufferAndHandler(buffer, handler);
  m_Impl->socket.async_receive_from(
      ScatterList(*buffer), sender,
      [impl = m_Impl, buffer, handler = std::move(handler)](const boost::system::error_code& error,
                                                            std::size_t bytes) { InvokeSocketHandler(handler, error, bytes); });
}

uint32_t NativeUdpSocket::GetProtocol() const { return m_Impl->protocol; }

UdpEndpoint& NativeUdpSocket::GetRemoteEndpoint() { return m_Impl->remoteEndpoint; }

UdpEndpoint NativeUdpSocket::GetLocalEndpoint(boost::system::error_code& error) const {
  return m_Impl->socket.local_endpoint(error);
}

std::optional<int> NativeUdpSocket::GetNativeSocket() {
  return m_Impl->socket.is_open() ? m_Impl->socket.native_handle() : -1;
}

UdpEndpoint NativeUdpSocket::GetSenderEndpoint() const { return m_Impl->senderEndpoint; }

std::shared_ptr<NativeUdpSocket> CreateNativeUdpSocket(uint32_t protocol) {
  auto socket = std::make_shared<NativeUdpSocket>(protocol);
  // A socket that failed to open or bind has been logged already.
  if (socket->IsOpen()) {
    SocketOptionFactory::RemoveSocketOption(SocketOptionFactory::DontFragment, *socket);
  }
  return socket;
}

std::shared_ptr<NativeUdpSocket> CreateNativeUdpSocket(uint32_t protocol, boost::asio::io_context& ioContext,
                                                       const UdpEndpoint& bindEndpoint) {
  auto socket = std::make_shared<NativeUdpSocket>(protocol, ioContext, bindEndpoint);
  // A socket that failed to open or bind has been logged already.
  if (socket->IsOpen()) {
    SocketOptionFactory::RemoveSocketOption(SocketOptionFactory::DontFragment, *socket);
  }
  return socket;
}

}  // namespace ksasiolib
