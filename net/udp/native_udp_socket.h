#pragma once

// A UDP socket of its own for one UDP connection: hole punching, UDP to a
// router and the simple UDP connection. It is bound to an ephemeral port at
// construction, with a large receive buffer (1 MiB) for bursts and a 128 KiB
// send buffer.
//
// Construction never throws: failures are logged at Warning, and a socket
// that could not be opened or bound is left closed (IsOpen() false), so the
// user sees the failure before it sends anything. A failure to set a buffer
// size only logs.
//
// The owner serialises its calls (one strand); completions run on the
// io_context's threads. Destruction and Close complete outstanding
// operations with operation_aborted; the handlers still run. Boost.Asio is
// kept in the source file.

#include <cstdint>
#include <memory>
#include <optional>

#include "net/udp/udp_socket.h"

namespace boost::asio {
class io_context;
}

namespace ksasiolib {

class NativeUdpSocket final : public IUdpSocket {
 public:
  static constexpr int kReceiveBufferSize = 0x100000;
  static constexpr int kSendBufferSize = 0x20000;

  // On the process-wide worker pool, bound to the unspecified address of the
  // family (IPv6 for kUdpProtocolIPv6, IPv4 for any other value), port 0.
  explicit NativeUdpSocket(uint32_t protocol);
  NativeUdpSocket(uint32_t protocol, boost::asio::io_context& ioContext);
  // As above, bound to `bindEndpoint` instead (for example loopback with
  // port 0); an endpoint of the other family fails the bind.
  NativeUdpSocket(uint32_t protocol, boost::asio::io_context& ioContext, const UdpEndpoint& bindEndpoint);
  ~NativeUdpSocket() override;
  NativeUdpSocket(const NativeUdpSocket&) = delete;
  NativeUdpSocket& operator=(const NativeUdpSocket&) = delete;

  bool IsOpen() const override;
  // Opens the socket with the endpoint's family when it is closed (the
  // protocol indicator follows), then connects. Throws
  // boost::system::system_error with the operation "connect".
  void Connect(const UdpEndpoint& endpoint) override;
  void Close(uint64_t number) override;
  void AsyncSend(const std::shared_ptr<IUdpCmdBuffer>& buffer, UdpSocketHandler handler) override;
  void AsyncSendTo(const std::shared_ptr<IUdpCmdBuffer>& buffer, const UdpEndpoint& endpoint,
                   UdpSocketHandler handler) override;
  // The sender of the last completed AsyncReceive is in GetSenderEndpoint().
  void AsyncReceive(const std::shared_ptr<IUdpCmdBuffer>& buffer, UdpSocketHandler handler) override;
  void AsyncReceiveFrom(const std::shared_ptr<IUdpCmdBuffer>& buffer, UdpEndpoint& sender,
                        UdpSocketHandler handler) override;
  uint32_t GetProtocol() const override;
  // After a successful construction: the IPv4 unspecified address with port
  // kUdpTransportPort, until the user sets the partner.
  UdpEndpoint& GetRemoteEndpoint() override;
  UdpEndpoint GetLocalEndpoint(boost::system::error_code& error) const override;
  std::optional<int> GetNativeSocket() override;

  UdpEndpoint GetSenderEndpoint() const;

 private:
  struct Impl;
  // Shared with the completion handlers, which keep the socket and the
  // sender endpoint alive until the operating system is done with them.
  std::shared_ptr<Impl> m_Impl;
};

// A native socket that starts without the don't-fragment behaviour, as every
// native socket of the transport must.
std::shared_ptr<NativeUdpSocket> CreateNativeUdpSocket(uint32_t protocol);
std::shared_ptr<NativeUdpSocket> CreateNativeUdpSocket(uint32_t protocol, boost::asio::io_context& ioContext,
                                                       const UdpEndpoint& bindEndpoint);

}  // namespace ksasiolib
