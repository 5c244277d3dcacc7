#pragma once

// TCP through two small interfaces instead of Boost.Asio types: an acceptor
// and a stream socket, both on the io_context of a worker pool. Completion
// handlers run on that pool's workers.
//
// Neither object is safe for concurrent use: the owner calls it from one
// strand or otherwise serialises the calls. At most one read-type and one
// write-type operation may be outstanding on a socket at a time. Operations
// on a closed object fail with bad_descriptor; operations cancelled by
// Close or destruction complete with operation_aborted.

#include "base/io_service.h"
#include "base/nn.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ksasyncwrapper {

class ITcpSocket;

using TcpEndpoint = boost::asio::ip::tcp::endpoint;
using TcpTransferHandler =
    std::function<void(const boost::system::error_code& error, std::size_t bytesTransferred)>;
using TcpWaitHandler = std::function<void(const boost::system::error_code& error)>;
// The socket is always supplied; it is not open when `error` reports a failure.
using TcpAcceptHandler = std::function<void(const boost::system::error_code& error,
                                            ksstd::nn_unique_ptr<ITcpSocket>&& socket)>;

// OpenAndBind flags, a bit set.
enum AcceptFlags : unsigned {
  kAcceptSetReuseAddressOption = 1,  // SO_REUSEADDR set on the descriptor
  kAcceptReuseAddress = 2,           // SO_REUSEADDR through the acceptor's setter
  kAcceptV6Only = 4,                 // IPV6_V6ONLY; ignored for IPv4 endpoints
};

// Wait types of ITcpSocket::AsyncWaitFor.
enum TcpWaitType : int { kTcpWaitRead = 0, kTcpWaitWrite = 1, kTcpWaitError = 2 };

// Shutdown types of ITcpSocket::Shutdown.
enum TcpShutdownType : int { kTcpShutdownReceive = 0, kTcpShutdownSend = 1, kTcpShutdownBoth = 2 };

class ITcpSocket {
 public:
  // Closes the socket.
  virtual ~ITcpSocket() = default;
  virtual bool IsOpen() const = 0;
  // -1 when closed.
  virtual int NativeHandle() const = 0;
  // Opens the socket for the endpoint's protocol, then binds. A socket that
  // is already open fails with already_open and stays as it was.
  virtual boost::system::error_code Bind(const TcpEndpoint& endpoint) = 0;
  // Opens the socket when closed, then connects synchronously.
  virtual boost::system::error_code Connect(const TcpEndpoint& endpoint) = 0;
  // The socket is closed afterwards in every case.
  virtual boost::system::error_code Close() = 0;
  // One of TcpShutdownType; any other value does nothing and succeeds.
  virtual boost::system::error_code Shutdown(int type) = 0;
  // One transfer each: what the socket takes or has at the moment (a read
  // gets at least one byte unless it fails; the peer's close is eof).
  virtual void AsyncWriteSome(const std::vector<boost::asio::const_buffer>& buffers,
                              const TcpTransferHandler& handler) = 0;
  virtual void AsyncReadSome(const boost::asio::mutable_buffer& buffer,
                             const TcpTransferHandler& handler) = 0;
  // Complete when the whole buffer is done or an error occurs.
  virtual void AsyncWrite(const boost::asio::const_buffer& buffer,
                          const TcpTransferHandler& handler) = 0;
  virtual void AsyncRead(const boost::asio::mutable_buffer& buffer,
                         const TcpTransferHandler& handler) = 0;
  virtual void AsyncWriteSome(const boost::asio::const_buffer& buffer,
                              const TcpTransferHandler& handler) = 0;
  // Opens the socket when closed; an opening failure goes to the handler.
  virtual void AsyncConnect(const TcpEndpoint& endpoint, const TcpWaitHandler& handler) = 0;
  // One of TcpWaitType. Any other value calls the handler at once, on the
  // calling thread, with operation_not_supported.
  virtual void AsyncWaitFor(int waitType, const TcpWaitHandler& handler) = 0;
  virtual boost::asio::ip::tcp::socket& GetSocket() = 0;
  virtual boost::system::error_code SetNoDelay(bool noDelay) = 0;
  virtual int32_t GetReceiveBufferSize(boost::system::error_code& error) const = 0;
  virtual int32_t GetSendBufferSize(boost::system::error_code& error) const = 0;
  virtual TcpEndpoint LocalEndpoint(boost::system::error_code& error) const = 0;
  virtual TcpEndpoint RemoteEndpoint(boost::system::error_code& error) const = 0;
};

class TcpSocket final : public ITcpSocket {
 public:
  // Unopened (IPv4 until opened for an endpoint).
  explicit TcpSocket(boost::asio::io_context& ioContext);
  // Takes over an accepted socket.
  explicit TcpSocket(boost::asio::ip::tcp::socket&& socket);

  static ksstd::nn_unique_ptr<ITcpSocket> Create(boost::asio::io_context& ioContext);
  static ksstd::nn_unique_ptr<ITcpSocket> Create(boost::asio::ip::tcp::socket&& socket);

  bool IsOpen() const override;
  int NativeHandle() const override;
  boost::system::error_code Bind(const TcpEndpoint& endpoint) override;
  boost::system::error_code Connect(const TcpEndpoint& endpoint) override;
  boost::system::error_code Close() override;
  boost::system::error_code Shutdown(int type) override;
  void AsyncWriteSome(const std::vector<boost::asio::const_buffer>& buffers,
                      const TcpTransferHandler& handler) override;
  void AsyncReadSome(const boost::asio::mutable_buffer& buffer,
                     const TcpTransferHandler& handler) override;
  void AsyncWrite(const boost::asio::const_buffer& buffer,
                  const TcpTransferHandler& handler) override;
  void AsyncRead(const boost::asio::mutable_buffer& buffer,
                 const TcpTransferHandler& handler) override;
  void AsyncWriteSome(const boost::asio::const_buffer& buffer,
                      const TcpTransferHandler& handler) override;
  void AsyncConnect(const TcpEndpoint& endpoint, const TcpWaitHandler& handler) override;
  void AsyncWaitFor(int waitType, const TcpWaitHandler& handler) override;
  boost::asio::ip::tcp::socket& GetSocket() override;
  boost::system::error_code SetNoDelay(bool noDelay) override;
  int32_t GetReceiveBufferSize(boost::system::error_code& error) const override;
  int32_t GetSendBufferSize(boost::system::error_code& error) const override;
  TcpEndpoint LocalEndpoint(boost::system::error_code& error) const override;
  TcpEndpoint RemoteEndpoint(boost::system::error_code& error) const override;

 private:
  boost::asio::ip::tcp::socket m_Socket;
};

class ITcpAcceptor {
 public:
  // Closes the acceptor; a pending accept completes as cancelled.
  virtual ~ITcpAcceptor() = default;
  virtual bool IsOpen() const = 0;
  // Opens for the endpoint's protocol, applies AcceptFlags, binds. Throws
  // boost::system::system_error; the acceptor stays open when a step after
  // opening fails.
  virtual void OpenAndBind(const TcpEndpoint& endpoint, unsigned flags) = 0;
  // The acceptor is closed afterwards in every case.
  virtual boost::system::error_code Close() = 0;
  // Backlog 128. Throws boost::system::system_error.
  virtual void Listen() = 0;
  // Throws boost::system::system_error.
  virtual TcpEndpoint LocalEndpoint() const = 0;
  // One accept each; the handler calls again for the next connection.
  // `peer` must stay valid until the handler runs.
  virtual void AsyncAccept(TcpEndpoint& peer, const TcpAcceptHandler& handler) = 0;
  virtual void AsyncAccept(const TcpAcceptHandler& handler) = 0;
};

class TcpAcceptor final : public ITcpAcceptor {
 public:
  // Closed, IPv4.
  explicit TcpAcceptor(boost::asio::io_context& ioContext);

  bool IsOpen() const override;
  void OpenAndBind(const TcpEndpoint& endpoint, unsigned flags) override;
  boost::system::error_code Close() override;
  void Listen() override;
  TcpEndpoint LocalEndpoint() const override;
  void AsyncAccept(TcpEndpoint& peer, const TcpAcceptHandler& handler) override;
  void AsyncAccept(const TcpAcceptHandler& handler) override;

 private:
  boost::asio::ip::tcp::acceptor m_Acceptor;
};

class ITcpAcceptorFactory {
 public:
  virtual ~ITcpAcceptorFactory() = default;
  virtual std::unique_ptr<ITcpAcceptor> Create() = 0;
};

// Never owns the pool.
class TcpAcceptorFactory final : public ITcpAcceptorFactory {
 public:
  explicit TcpAcceptorFactory(IIOServiceImpl& pool) : m_Pool(&pool) {}
  std::unique_ptr<ITcpAcceptor> Create() override;

 private:
  IIOServiceImpl* m_Pool;
};

}  // namespace ksasyncwrapper
