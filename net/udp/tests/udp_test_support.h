#pragma once

// Datagram helpers for the UDP transport tests: the bytes a buffer puts on
// the wire, and a buffer that received given bytes the way a socket fills
// it (header scattered into the object, the rest into the data area).

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/transport/ccommand.h"
#include "net/udp/udp_cmd_buffer.h"

namespace ksasiolib::testing {

using Bytes = std::vector<unsigned char>;

inline Bytes Wire(const IUdpCmdBuffer& buffer) {
  Bytes bytes;
  for (const auto& [data, size] : buffer.GetSendBuffers().first) {
    if (size > 0) bytes.insert(bytes.end(), data, data + size);
  }
  return bytes;
}

// Copies `datagram` into the receive sequence of `buffer` and commits it.
inline void Receive(IUdpCmdBuffer& buffer, const Bytes& datagram) {
  const UdpReceiveBuffers parts = buffer.PrepareReceiveBuffers(kUdpLargeBufferCapacity);
  std::size_t copied = 0;
  for (const auto& [data, size] : parts) {
    const std::size_t n = std::min(size, datagram.size() - copied);
    if (n > 0) std::memcpy(data, datagram.data() + copied, n);
    copied += n;
  }
  buffer.CommitReceived(datagram.size());
}

inline std::shared_ptr<UdpCmdBufferPlc> Received(const Bytes& datagram) {
  auto buffer = std::make_shared<UdpCmdBufferPlc>(kUdpLargeBufferCapacity);
  Receive(*buffer, datagram);
  return buffer;
}

inline Bytes PayloadOf(const CCommand& command) {
  Bytes bytes;
  command.ReadBytes(bytes, 0, 0);
  return bytes;
}

inline CCommand MakeCommand(uint16_t type, const Bytes& payload, uint8_t flags = kDefaultCommandFlags) {
  CCommand command(type, payload.data(), payload.size());
  command.SetFlags(flags);
  return command;
}

inline Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace ksasiolib::testing
