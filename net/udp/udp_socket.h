#pragma once

// The socket a UDP connection sends and receives through. Two kinds exist:
// the native socket (net/udp/native_udp_socket.h), which owns an
// operating-system socket of its own, and the router UDP socket, which stands
// for one partner behind a shared collective socket and owns none.
//
// Endpoints are Boost.Asio UDP endpoints. They are only declared here so that
// this header stays cheap; sources that build or read endpoints include
// <boost/asio/ip/udp.hpp> themselves.
//
// Handlers receive the error and the number of bytes; a failure is always an
// error code passed to the handler, never an exception out of it.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio::ip {
class udp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace boost::asio::ip

namespace ksasiolib {

class IUdpCmdBuffer;

using UdpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::udp>;
using UdpSocketHandler = std::function<void(const boost::system::error_code& error, std::size_t bytes)>;

// Protocol indicators.
inline constexpr uint32_t kUdpProtocolIPv4 = 1;
inline constexpr uint32_t kUdpProtocolIPv6 = 2;

// The transport's UDP port: direct-LAN listening, routers and LAN partners.
inline constexpr uint16_t kUdpTransportPort = 5938;

// The largest datagram a receive takes.
inline constexpr std::size_t kUdpMaxDatagramSize = 65535;

class IUdpSocket {
 public:
  virtual ~IUdpSocket() = default;

  // True while the socket is not closed.
  virtual bool IsOpen() const = 0;
  // Fixes the remote endpoint at the operating-system level. Throws
  // boost::system::system_error on failure.
  virtual void Connect(const UdpEndpoint& endpoint) = 0;
  // Later sends and receives complete with an error; `number` identifies the
  // caller in the log.
  virtual void Close(uint64_t number) = 0;
  // One datagram with the buffer's wire bytes to GetRemoteEndpoint().
  virtual void AsyncSend(const std::shared_ptr<IUdpCmdBuffer>& buffer, UdpSocketHandler handler) = 0;
  virtual void AsyncSendTo(const std::shared_ptr<IUdpCmdBuffer>& buffer, const UdpEndpoint& endpoint,
                           UdpSocketHandler handler) = 0;
  // One datagram into the buffer (prepared for kUdpMaxDatagramSize bytes).
  // The handler gets the datagram's size; the caller commits it to the
  // buffer (IUdpCmdBuffer::CommitReceived).
  virtual void AsyncReceive(const std::shared_ptr<IUdpCmdBuffer>& buffer, UdpSocketHandler handler) = 0;
  // As AsyncReceive, with the sender stored in `sender`, which must stay
  // valid until the handler has run.
  virtual void AsyncReceiveFrom(const std::shared_ptr<IUdpCmdBuffer>& buffer, UdpEndpoint& sender,
                                UdpSocketHandler handler) = 0;
  // kUdpProtocolIPv4 or kUdpProtocolIPv6.
  virtual uint32_t GetProtocol() const = 0;
  // The partner's endpoint, set by the socket's user.
  virtual UdpEndpoint& GetRemoteEndpoint() = 0;
  // On failure `error` is set and a default endpoint returned.
  virtual UdpEndpoint GetLocalEndpoint(boost::system::error_code& error) const = 0;
  // The operating-system socket's descriptor (-1 while closed), or none for
  // a socket without an operating-system socket of its own.
  virtual std::optional<int> GetNativeSocket() = 0;
};

}  // namespace ksasiolib
