#pragma once

// The two protocol enumerations that meet in the connection-protocol
// settings: the network layer's value (one bit each, so that a set of them
// fits in "AllowedConnectionProtocols") and the transport's value.
//
// The transport's enumeration belongs to the transport library; it is kept
// here until that library provides its own header, with the same values.

#include <cstdint>

namespace ksasiolib {

enum class ConnectionProtocol : int32_t {
  Unknown = 0,
  Tcp = 1,
  Http = 2,
  Port443 = 4,
  RouterMaster = 5,
  RouterMasterSsl = 6,
  UDP = 7,
  HttpFast = 8,
  HttpMetrics = 9,
  WebSocket = 10,
  WebApi = 11,
  Port443Ssl = 12,
  WebRtcP2P = 13,
  HttpHealth = 14,
};

}  // namespace ksasiolib

namespace ksclientconnection {

enum ClientConnectionProtocol : int32_t {
  Http = 1,
  HttpFast = 2,
  Port443 = 4,
  Tcp = 8,
};

}  // namespace ksclientconnection
