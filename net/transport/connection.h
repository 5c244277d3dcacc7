#pragma once

// The interface of every byte stream that carries transport commands, and
// the small enumerations every connection names.
//
// Operations marked "any thread" take a strong reference to the connection
// and dispatch the named internal step onto the connection's strand (at
// once when the caller already runs there). Every other operation runs on
// the strand.
//
// States: open -> stopping (drain the queue, half-close, read until the
// peer closes or the shutdown timer runs out) -> closing (final). Closing
// may also follow open directly (hard close, or graceful close once the
// queue drained). Once closing, nothing is queued, no carrier can be bound,
// CloseConnection and StopRead do nothing.

#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/transport/cmd_buffer.h"
#include "net/transport/send_queue.h"

namespace ksasiolib {

class ICarrier;
class CCommand;
class IConnectionStatistics;

enum class ConnectionProtocol : uint32_t {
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

// The name ("Tcp", "Port443"); the decimal number for values without one.
std::wstring ConnectionProtocolToString(ConnectionProtocol protocol);
uint16_t GetDefaultPort(ConnectionProtocol protocol);

enum class ConnectionType : uint8_t {
  Unknown = 0,
  Tcp = 1,
  Http = 2,
  HttpOut = 4,
  Ssl = 5,
  Udp = 6,
  WebSocket = 7,
  WebRtcDataChannel = 8,
};

// "Type_Tcp", ...; "Type_?" for values without a name.
std::wstring ConnectionTypeToString(ConnectionType type);

enum ConnectionPortKind : uint64_t {
  Port80 = 0,
  Port443 = 1,
  PortNone = 2,
  Port5938 = 3,
  Port5937 = 4,
  Port5936 = 5,
  PortUdp = 6,
  Port8080 = 7,
  PortKind8 = 8,
  PortKind9 = 9,
  PortHealth = 10,
};

uint16_t GetPortKindDefaultPort(ConnectionPortKind kind);

// An IP address without Boost.Asio in the header: IPv4 in the first four
// bytes, IPv6 in all sixteen.
struct IpAddress {
  enum class Family : uint8_t { Unspecified, V4, V6 };

  Family family = Family::Unspecified;
  std::array<uint8_t, 16> bytes{};
  uint32_t scopeId = 0;

  bool IsV6() const { return family == Family::V6; }
  bool operator==(const IpAddress&) const = default;

  static IpAddress V4(const std::array<uint8_t, 4>& address);
  static IpAddress V6(const std::array<uint8_t, 16>& address, uint32_t scope = 0);
};

// A socket endpoint as read after connect or accept; `error` set when it
// could not be read.
struct SocketEndpoint {
  IpAddress address;
  uint16_t port = 0;
  boost::system::error_code error;
};

struct ConnectionInfo {
  uint64_t connectionId = 0;
  uint8_t connectionType = 0;
  uint64_t sessionId = 0;
  uint32_t queuedCommands = 0;
  uint32_t queuedBytes = 0;
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  uint32_t receiveRate = 0;
  uint32_t sendRate = 0;
  // Family byte (2 IPv4, 23 IPv6), then the address; IPv4 padded with zeros.
  std::array<uint8_t, 17> remoteAddress{};
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  uint16_t defaultPort = 0;
};

struct SocketEndpoints {
  IpAddress localAddress;
  uint16_t localPort = 0;
  IpAddress remoteAddress;
  uint16_t remotePort = 0;
};

class IConnection {
 public:
  using Handler = SendCompletionHandler;
  using HandlerList = std::vector<Handler>;

  virtual ~IConnection() = default;

  virtual ConnectionType GetConnectionType() const = 0;
  // Any thread.
  virtual void StartRead() = 0;
  // Any thread: the graceful end (drain, half-close, read until the peer
  // closes).
  virtual void StopRead() = 0;
  virtual void SendRawData(std::shared_ptr<ICmdBuffer> buffer, Handler handler) = 0;
  // Any thread.
  virtual void SendRawData(std::shared_ptr<ICmdBuffer> buffer, HandlerList handlers) = 0;
  // Any thread; the handler is attached to the last buffer.
  virtual void SendRawData(std::vector<std::shared_ptr<ICmdBuffer>> buffers, Handler handler) = 0;
  virtual void SendCCommand(const CCommand& command) = 0;
  virtual void SendCCommands(const std::vector<CCommand>& commands) = 0;
  // Any thread.
  virtual void CloseConnection(bool graceful) = 0;
  virtual bool IsClosing() const = 0;
  virtual uint64_t GetConnectionId() const = 0;
  virtual IpAddress GetEndpointInfo() const = 0;
  virtual std::string GetRemoteHost() const = 0;
  virtual uint16_t GetDefaultPort() const = 0;
  virtual void SetReadBufferSize(uint64_t size) = 0;
  virtual IConnectionStatistics* GetStatistics() = 0;
  virtual ConnectionInfo GetConnectionInfo() = 0;
  // Any thread; an empty carrier unbinds.
  virtual void SetCarrier(std::shared_ptr<ICarrier> carrier) = 0;
  // 1 IPv4, 2 IPv6, 0 unknown.
  virtual uint32_t GetIpVersion() const = 0;
  virtual void RecordPackets(const std::vector<uint32_t>& packetNumbers, bool sent) = 0;
  virtual SocketEndpoints GetSocketEndpoints() const = 0;
};

}  // namespace ksasiolib
