#pragma once

// IP address helpers shared by the network layers: parsing and printing,
// network membership, the special and excluded networks, and host/port
// texts.
//
// Addresses are boost::asio::ip::address values (IPv4, or IPv6 with a scope
// id). The type is only declared here so that this header stays cheap;
// sources that build or inspect addresses include
// <boost/asio/ip/address.hpp> themselves.

#include <cstdint>
#include <optional>
#include <string>

namespace boost::asio::ip {
class address;
}  // namespace boost::asio::ip

namespace ksmidhandling {

using IpAddress = boost::asio::ip::address;

// IPv6 is tried first, then IPv4; a text that is neither gives 0.0.0.0.
IpAddress ParseAddress(const std::wstring& text);
// Host byte order; 0 when the text is not a dotted-decimal IPv4 address.
std::uint32_t ParseIPv4ToUInt32(const std::wstring& text);
// Dotted decimal of a host-order value.
std::wstring IPv4ToString(std::uint32_t address);

// IPv4: the address in host byte order. IPv6: the bare CRC-32C register
// (from 0, no final inversion) over the 16 bytes in network order, a stable
// 32-bit stand-in for places that only hold IPv4-sized values.
std::uint32_t AddressToUInt32(const IpAddress& address);

// False across families; otherwise whether the first `prefix` bits (at most
// the address width) agree.
bool AddressMatchesNetwork(const IpAddress& address, const IpAddress& network, unsigned prefix);

// Private, loopback, link-local, "this network" and unique-local ranges of
// both families, and 7.0.0.0/8.
bool IsSpecialNetworkAddress(const IpAddress& address);
// 7.0.0.0/8: addresses there are never the machine's primary address.
bool IsInExcludedNetwork(const IpAddress& address);

// "[host]" for an IPv6 address, so that a port can follow; else unchanged.
std::string BracketIPv6Host(const std::string& host);
// BracketIPv6Host(host) + ":" + port.
std::wstring FormatEndpoint(const std::wstring& host, std::uint16_t port);
// The host part of "host:port", "[v6]:port" or a bare host. A bare IPv6
// address comes back in its canonical form, a bracketed one without the
// brackets.
std::wstring StripPort(const std::wstring& text);
// The decimal port after the last ":"; nothing when there is none, when it
// is not a number in 0..65535, or when the whole text is a bare IPv6
// address (whose last group is not a port).
std::optional<std::uint16_t> ParsePort(const std::wstring& text);

// 0 "", 1 "v4", 2 "v6", anything else its decimal digits.
std::wstring IPVersionToString(int version);

}  // namespace ksmidhandling
