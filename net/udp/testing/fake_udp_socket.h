#pragma once

// A socket without an operating-system socket of its own, like a router UDP
// socket: it records what is sent and completes receives with datagrams the
// test delivers. Completions run on the calling thread; one thread uses it.

#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "net/udp/udp_cmd_buffer.h"
#include "net/udp/udp_socket.h"

namespace ksasiolib::testing {

class FakeUdpSocket final : public IUdpSocket {
 public:
  using Bytes = std::vector<unsigned char>;
  struct Sent {
    Bytes datagram;
    UdpEndpoint endpoint;
  };

  explicit FakeUdpSocket(uint32_t protocol = kUdpProtocolIPv4) : m_Protocol(protocol) {}

  bool IsOpen() const override { return m_Open; }
  void Connect(const UdpEndpoint& endpoint) override { m_Remote = endpoint; }
  void Close(uint64_t) override { m_Open = false; }
  void AsyncSend(const std::shared_ptr<IUdpCmdBuffer>& buffer, UdpSocketHandler handler) override {
    AsyncSendTo(buffer, m_Remote, std::move(handler));
  }
  void AsyncSendTo(const std::shared_ptr<IUdpCmdBuffer>& buffer, const UdpEndpoint& endpoint,
                   UdpSocketHandler handler) override {
    if (!m_Open) {
      handler(boost::asio::error::connection_aborted, 0);
      return;
    }
    Bytes bytes;
    for (const auto& [data, size] : buffer->GetSendBuffers().first) {
      if (size > 0) bytes.insert(bytes.end(), data, data + size);
    }
    const std::size_t size = bytes.size();
    m_Sent.push_back({std::move(bytes), endpoint});
    handler({}, size);
  }
  void AsyncReceive(const std::shared_ptr<IUdpCmdBuffer>& buffer, UdpSocketHandler handler) override {
    AsyncReceiveFrom(buffer, m_Sender, std::move(handler));
  }
  void AsyncReceiveFrom(const std::shared_ptr<IUdpCmdBuffer>& buffer, UdpEndpoint& sender,
                        UdpSocketHandler handler) override {
    m_Pending = Pending{buffer, &sender, std::move(handler)};
  }
  uint32_t GetProtocol() const override { return m_Protocol; }
  UdpEndpoint& GetRemoteEndpoint() override { return m_Remote; }
  UdpEndpoint GetLocalEndpoint(boost::system::error_code& error) const override {
    error = {};
    return UdpEndpoint(m_Protocol == kUdpProtocolIPv6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(),
                       kUdpTransportPort);
  }
  std::optional<int> GetNativeSocket() override { return std::nullopt; }

  // Completes the pending receive with `datagram` from `sender`; false when
  // none is pending.
  bool Deliver(const Bytes& datagram, const UdpEndpoint& sender) {
    if (!m_Pending) return false;
    Pending pending = std::move(*m_Pending);
    m_Pending.reset();
    const UdpReceiveBuffers parts = pending.buffer->PrepareReceiveBuffers(kUdpMaxDatagramSize);
    std::size_t copied = 0;
    for (const auto& [data, size] : parts) {
      const std::size_t n = std::min(size, datagram.size() - copied);
      if (n > 0) std::memcpy(data, datagram.data() + copied, n);
      copied += n;
    }
    *pending.sender = sender;
    pending.handler({}, datagram.size());
    return true;
  }
  const std::vector<Sent>& SentDatagrams() const { return m_Sent; }
  bool HasPendingReceive() const { return m_Pending.has_value(); }

 private:
  struct Pending {
    std::shared_ptr<IUdpCmdBuffer> buffer;
    UdpEndpoint* sender;
    UdpSocketHandler handler;
  };

  uint32_t m_Protocol;
  bool m_Open = true;
  UdpEndpoint m_Remote{boost::asio::ip::udp::v4(), 0};
  UdpEndpoint m_Sender;
  std::vector<Sent> m_Sent;
  std::optional<Pending> m_Pending;
};

}  // namespace ksasiolib::testing
