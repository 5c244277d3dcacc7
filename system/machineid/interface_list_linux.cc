#include "system/machineid/interface_list.h"

#include "base/file_descriptor.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace ksmidhandling {

namespace {

// Copies the address bytes of an AF_INET or AF_INET6 socket address.
void CopySocketAddress(const sockaddr* address, std::array<std::uint8_t, 16>& out) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(out.data(), &v4->sin_addr, sizeof v4->sin_addr);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(out.data(), &v6->sin6_addr, sizeof v6->sin6_addr);
  }
}

class SystemInterfaceSource : public IInterfaceSource {
 public:
  InterfaceListing ListInterfaces() override {
    InterfaceListing listing;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      listing.error = errno;
      return listing;
    }
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
      InterfaceAddress entry;
      entry.name = item->ifa_name != nullptr ? item->ifa_name : "";
      entry.flags = item->ifa_flags;
      const int family = item->ifa_addr != nullptr ? item->ifa_addr->sa_family : AF_UNSPEC;
      if (family == AF_INET || family == AF_INET6) {
        entry.family = family == AF_INET ? AddressFamily::kIPv4 : AddressFamily::kIPv6;
        CopySocketAddress(item->ifa_addr, entry.address);
        if (item->ifa_netmask != nullptr && item->ifa_netmask->sa_family == family) {
          entry.netmask.emplace();
          CopySocketAddress(item->ifa_netmask, *entry.netmask);
        }
      }
      entry.hasBroadcast = (item->ifa_flags & IFF_BROADCAST) != 0 && item->ifa_broadaddr != nullptr;
      listing.items.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return listing;
  }

  std::optional<MACaddress> GetHardwareAddress(const std::string& interfaceName) override {
    ksstd::FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) {
      return std::nullopt;
    }
    ifreq request{};
    // The kernel's names are at most IFNAMSIZ - 1 characters; the zeroed
    // request supplies the terminator.
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    if (::ioctl(socket.Get(), SIOCGIFHWADDR, &request) != 0) {
      return std::nullopt;
    }
    return MACaddress(reinterpret_cast<const std::uint8_t*>(request.ifr_hwaddr.sa_data));
  }
};

}  // namespace

std::shared_ptr<IInterfaceSource> CreateSystemInterfaceSource() { return std::make_shared<SystemInterfaceSource>(); }

}  // namespace ksmidhandling
