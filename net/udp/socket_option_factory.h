#pragma once

// Socket options of the UDP transport's own sockets: the don't-fragment
// behaviour (path-MTU discovery "do": the kernel sets DF and refuses
// datagrams above the path MTU) is switched on around single sends, such as
// the MTU probes of a connection being set up, and off otherwise.
//
// Sockets without an operating-system socket of their own (router UDP
// sockets) are left alone. Failures are logged at Warning; the send goes on.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>

#include "net/udp/udp_socket.h"

namespace ksasiolib {

class SocketOptionHandler;

class SocketOptionFactory {
 public:
  enum SocketOptionType : uint32_t {
    None = 0,
    DontFragment = 1,
  };

  // Switches the option on. On an IPv4 socket the IPv4 path-MTU discovery
  // mode is set; on an IPv6 socket the IPv6 one, and the IPv4 one for its
  // IPv4-mapped traffic. Returns the first failure (already logged).
  static boost::system::error_code ApplySocketOption(SocketOptionType type, IUdpSocket& socket);
  // Switches the option off again.
  static boost::system::error_code RemoveSocketOption(SocketOptionType type, IUdpSocket& socket);
  // None for a socket without a native socket; otherwise a handler that
  // applies the option now and removes it when the last reference goes.
  // `owner` keeps `socket` alive for as long as the handler exists.
  static std::shared_ptr<SocketOptionHandler> CreateSocketOptionHandler(std::shared_ptr<void> owner,
                                                                        IUdpSocket& socket,
                                                                        SocketOptionType type);
};

// Keeps one option switched on while it lives. The sender keeps it in the
// completion handler of one send, so the option ends with that send.
class SocketOptionHandler {
 public:
  SocketOptionHandler(std::shared_ptr<void> owner, IUdpSocket& socket, SocketOptionFactory::SocketOptionType type);
  ~SocketOptionHandler();
  SocketOptionHandler(const SocketOptionHandler&) = delete;
  SocketOptionHandler& operator=(const SocketOptionHandler&) = delete;

  SocketOptionFactory::SocketOptionType GetType() const { return m_Type; }

 private:
  const SocketOptionFactory::SocketOptionType m_Type;
  IUdpSocket* const m_Socket;
  const std::shared_ptr<void> m_Owner;
};

}  // namespace ksasiolib
