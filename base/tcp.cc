#include "base/tcp.h"

#include "base/logging.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <exception>

namespace ksasyncwrapper {

// --- TcpSocket ---------------------------------------------------------------

TcpSocket::TcpSocket(boost::asio::io_context& ioContext) : m_Socket(ioContext) {}

TcpSocket::TcpSocket(boost::asio::ip::tcp::socket&& socket) : m_Socket(std::move(socket)) {}

ksstd::nn_unique_ptr<ITcpSocket> TcpSocket::Create(boost::asio::io_context& ioContext) {
  return ksstd::nn_make_unique<TcpSocket>(ioContext);
}

ksstd::nn_unique_ptr<ITcpSocket> TcpSocket::Create(boost::asio::ip::tcp::socket&& socket) {
  return ksstd::nn_make_unique<TcpSocket>(std::move(socket));
}

bool TcpSocket::IsOpen() const { return m_Socket.is_open(); }

int TcpSocket::NativeHandle() const {
  // native_handle() is not const in Asio; it only reads the descriptor.
  return m_Socket.is_open() ? const_cast<boost::asio::ip::tcp::socket&>(m_Socket).native_handle()
                            : -1;
}

boost::system::error_code TcpSocket::Bind(const TcpEndpoint& endpoint) {
  boost::system::error_code error;
  m_Socket.open(endpoint.protocol(), error);
  if (error) {
    return error;
  }
  m_Socket.bind(endpoint, error);
  return error;
}

boost::system::error_code TcpSocket::Connect(const TcpEndpoint& endpoint) {
  boost::system::error_code error;
  if (!m_Socket.is_open()) {
    m_Socket.open(endpoint.protocol(), error);
    if (error) {
      return error;
    }
  }
  m_Socket.connect(endpoint, error);
  return error;
}

boost::system::error_code TcpSocket::Close() {
  boost::system::error_code error;
  m_Socket.close(error);
  return error;
}

boost::system::error_code TcpSocket::Shutdown(int type) {
  boost::system::error_code error;
  switch (type) {
    case kTcpShutdownReceive:
      m_Socket.shutdown(boost::asio::socket_base::shutdown_receive, error);
      break;
    case kTcpShutdownSend:
      m_Socket.shutdown(boost::asio::socket_base::shutdown_send, error);
      break;
    case kTcpShutdownBoth:
      m_Socket.shutdown(boost::asio::socket_base::shutdown_both, error);
      break;
    default:
      break;
  }
  return error;
}

void TcpSocket::AsyncWriteSome(const std::vector<boost::asio::const_buffer>& buffers,
                               const TcpTransferHandler& handler) {
  m_Socket.async_write_some(buffers, handler);
}

void TcpSocket::AsyncReadSome(const boost::asio::mutable_buffer& buffer,
                              const TcpTransferHandler& handler) {
  m_Socket.async_read_some(buffer, handler);
}

void TcpSocket::AsyncWrite(const boost::asio::const_buffer& buffer,
                           const TcpTransferHandler& handler) {
  boost::asio::async_write(m_Socket, buffer, handler);
}

void TcpSocket::AsyncRead(const boost::asio::mutable_buffer& buffer,
                          const TcpTransferHandler& handler) {
  boost::asio::async_read(m_Socket, buffer, handler);
}

void TcpSocket::AsyncWriteSome(const boost::asio::const_buffer& buffer,
                               const TcpTransferHandler& handler) {
  m_Socket.async_write_some(buffer, handler);
}

void TcpSocket::AsyncConnect(const TcpEndpoint& endpoint, const TcpWaitHandler& handler) {
  if (!m_Socket.is_open()) {
    boost::system::error_code error;
    m_Socket.open(endpoint.protocol(), error);
    if (error) {
      // Like every other completion, the failure arrives on a worker.
      boost::asio::post(m_Socket.get_executor(), [handler, error] { handler(error); });
      return;
    }
  }
  m_Socket.async_connect(endpoint, handler);
}

void TcpSocket::AsyncWaitFor(int waitType, const TcpWaitHandler& handler) {
  boost::asio::socket_base::wait_type type = boost::asio::socket_base::wait_read;
  switch (waitType) {
    case kTcpWaitRead:
      type = boost::asio::socket_base::wait_read;
      break;
    case kTcpWaitWrite:
      type = boost::asio::socket_base::wait_write;
      break;
    case kTcpWaitError:
      type = boost::asio::socket_base::wait_error;
      break;
    default:
      handler(boost::asio::error::operation_not_supported);
      return;
  }
  try {
    m_Socket.async_wait(type, handler);
  } catch (const boost::system::system_error& e) {
    handler(e.code());
  }
}

boost::asio::ip::tcp::socket& TcpSocket::GetSocket() { return m_Socket; }

boost::system::error_code TcpSocket::SetNoDelay(bool noDelay) {
  boost::system::error_code error;
  m_Socket.set_option(boost::asio::ip::tcp::no_delay(noDelay), error);
  return error;
}

int32_t TcpSocket::GetReceiveBufferSize(boost::system::error_code& error) const {
  boost::asio::socket_base::receive_buffer_size option;
  m_Socket.get_option(option, error);
  return option.value();
}

int32_t TcpSocket::GetSendBufferSize(boost::system::error_code& error) const {
  boost::asio::socket_base::send_buffer_size option;
  m_Socket.get_option(option, error);
  return option.value();
}

TcpEndpoint TcpSocket::LocalEndpoint(boost::system::error_code& error) const {
  return m_Socket.local_endpoint(error);
}

TcpEndpoint TcpSocket::RemoteEndpoint(boost::system::error_code& error) const {
  return m_Socket.remote_endpoint(error);
}

// --- TcpAcceptor -------------------------------------------------------------

namespace {

// Wraps the accepted socket and hands it over. Runs on a worker, so an
// exception of the owner's handler must not leave it.
class AcceptCompletion {
 public:
  explicit AcceptCompletion(const TcpAcceptHandler& handler) : m_Handler(handler) {}

  void operator()(const boost::system::error_code& error,
                  boost::asio::ip::tcp::socket socket) const {
    try {
      m_Handler(error, TcpSocket::Create(std::move(socket)));
    } catch (const std::exception& e) {
      kslogging::WriteLogException(L"TcpAcceptor: accept handler failed", e);
    } catch (...) {
      kslogging::WriteLog(L"TcpAcceptor: accept handler failed with an unknown exception",
                          kslogging::Error);
    }
  }

 private:
  TcpAcceptHandler m_Handler;
};

}  // namespace

TcpAcceptor::TcpAcceptor(boost::asio::io_context& ioContext) : m_Acceptor(ioContext) {}

bool TcpAcceptor::IsOpen() const { return m_Acceptor.is_open(); }

void TcpAcceptor::OpenAndBind(const TcpEndpoint& endpoint, unsigned flags) {
  m_Acceptor.open(endpoint.protocol());
  if (flags & kAcceptReuseAddress) {
    m_Acceptor.set_option(boost::asio::socket_base::reuse_address(true));
  }
  if (flags & kAcceptSetReuseAddressOption) {
    const int one = 1;
    if (::setsockopt(m_Acceptor.native_handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) !=
        0) {
      throw boost::system::system_error(
          boost::system::error_code(errno, boost::system::system_category()), "SO_REUSEADDR");
    }
  }
  if ((flags & kAcceptV6Only) && !endpoint.address().is_v4()) {
    m_Acceptor.set_option(boost::asio::ip::v6_only(true));
  }
  m_Acceptor.bind(endpoint);
}

boost::system::error_code TcpAcceptor::Close() {
  boost::system::error_code error;
  m_Acceptor.close(error);
  return error;
}

void TcpAcceptor::Listen() { m_Acceptor.listen(128); }

TcpEndpoint TcpAcceptor::LocalEndpoint() const { return m_Acceptor.local_endpoint(); }

void TcpAcceptor::AsyncAccept(TcpEndpoint& peer, const TcpAcceptHandler& handler) {
  m_Acceptor.async_accept(peer, AcceptCompletion(handler));
}

void TcpAcceptor::AsyncAccept(const TcpAcceptHandler& handler) {
  m_Acceptor.async_accept(AcceptCompletion(handler));
}

std::unique_ptr<ITcpAcceptor> TcpAcceptorFactory::Create() {
  return std::make_unique<TcpAcceptor>(m_Pool->GetIOService());
}

}  // namespace ksasyncwrapper
