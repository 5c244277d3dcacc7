#include "net/udp/socket_option_factory.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/log_format.h"
#include "base/logging.h"

namespace ksasiolib {

namespace {

boost::system::error_code SetIntOption(int descriptor, int level, int name, int value) {
  if (::setsockopt(descriptor, level, name, &value, sizeof(value)) != 0) {
    return {errno, boost::system::system_category()};
  }
  return {};
}

// The family of the descriptor's socket; the protocol indicator when the
// descriptor cannot tell (then the option call fails on its own).
bool IsIPv6Socket(int descriptor, const IUdpSocket& socket) {
  int domain = 0;
  socklen_t length = sizeof(domain);
  if (::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0) {
    return domain == AF_INET6;
  }
  return socket.GetProtocol() == kUdpProtocolIPv6;
}

// Sets the path-MTU discovery mode: "do" sets the don't-fragment bit and
// refuses datagrams above the path MTU, "don't" lets the kernel fragment.
// The IPv4 level alone does not reach IPv6 datagrams, so an IPv6 socket gets
// both levels (the IPv4 one covers its IPv4-mapped traffic).
boost::system::error_code SetPathMtuDiscovery(IUdpSocket& socket, bool dontFragment) {
  const std::optional<int> descriptor = socket.GetNativeSocket();
  if (!descriptor) {
    return {};
  }
  boost::system::error_code first;
  if (IsIPv6Socket(*descriptor, socket)) {
    first = SetIntOption(*descriptor, IPPROTO_IPV6, IPV6_MTU_DISCOVER,
                         dontFragment ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT);
  }
  boost::system::error_code error =
      SetIntOption(*descriptor, IPPROTO_IP, IP_MTU_DISCOVER, dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
  return first ? first : error;
}

}  // namespace

boost::system::error_code SocketOptionFactory::ApplySocketOption(SocketOptionType type, IUdpSocket& socket) {
  if (type != DontFragment) {
    return {};
  }
  const boost::system::error_code error = SetPathMtuDiscovery(socket, true);
  if (error) {
    kslogging::Log(kslogging::Warning, L"SocketOptionFactory::ApplySocketOption: apply socket option %1% failed. error %2%",
                   static_cast<uint32_t>(type), error.value());
  }
  return error;
}

boost::system::error_code SocketOptionFactory::RemoveSocketOption(SocketOptionType type, IUdpSocket& socket) {
  if (type != DontFragment) {
    return {};
  }
  const boost::system::error_code error = SetPathMtuDiscovery(socket, false);
  if (error) {
    kslogging::Log(kslogging::Warning,
                   L"SocketOptionFactory::RemoveSocketOption: remove socket option %1% failed. error %2%",
                   static_cast<uint32_t>(type), error.value());
  }
  return error;
}

std::shared_ptr<SocketOptionHandler> SocketOptionFactory::CreateSocketOptionHandler(std::shared_ptr<void> owner,
                                                                                    IUdpSocket& socket,
                                                                                    SocketOptionType type) {
  if (!socket.GetNativeSocket()) {
    return nullptr;
  }
  return std::make_shared<SocketOptionHandler>(std::move(owner), socket, type);
}

SocketOptionHandler::SocketOptionHandler(std::shared_ptr<void> owner, IUdpSocket& socket,
                                         SocketOptionFactory::SocketOptionType type)
    : m_Type(type), m_Socket(&socket), m_Owner(std::move(owner)) {
  SocketOptionFactory::ApplySocketOption(m_Type, *m_Socket);
}

SocketOptionHandler::~SocketOptionHandler() { SocketOptionFactory::RemoveSocketOption(m_Type, *m_Socket); }

}  // namespace ksasiolib
