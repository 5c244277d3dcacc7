#pragma once

// Framing of commands on a local inter-process byte stream.
//
// Every command travels as one frame (integers little-endian):
//   headerSize (2) = 8 | version (2) = 1 | payloadLength (4) | payload
// where the payload is the command's wire form. The reader checks the header
// size, ignores the version and bounds the payload length before it waits
// for (or allocates) the payload.

#include "base/byte_array.h"
#include "wire/bcommand.h"

#include <cstdint>
#include <memory>

namespace ksdatacompression {
class IStreamData;
}

namespace ksprocessconnector {

inline constexpr uint16_t kIpcFrameHeaderSize = 8;
inline constexpr uint16_t kIpcFrameVersion = 1;
// Largest payload a frame may announce. The local processes exchange
// commands of a few kilobytes up to screen images and file chunks well below
// this; anything larger is a broken or hostile peer, and refusing it before
// waiting for the bytes keeps one connection from pinning unbounded memory.
inline constexpr uint32_t kMaxIpcPayloadLength = 64u * 1024 * 1024;

// The 8 header bytes of a frame carrying `payloadLength` bytes.
void WriteIpcFrameHeader(uint8_t* header, uint32_t payloadLength);

// The whole frame of a command: header and wire form in one buffer. Throws
// ksstd::CException when the wire form exceeds kMaxIpcPayloadLength (the
// receiver would drop the connection) or cannot be serialised.
ksstd::ByteArrayTuple MakeIpcFrame(const ksbcommand::BCommand& command);

// Cuts one connection's receive buffer into commands. One parser per
// connection; not thread-safe (the connector calls it from its read handler).
//
// States: ExpectHeaderSize -> ExpectHeader -> ExpectPayload -> ExpectHeaderSize
// and so on; any malformed input moves to Failed, which is final: framing is
// lost and every further call reports kMalformed.
class IpcStructParser {
 public:
  enum ParseResult : int {
    kMalformed = 0,     // the connection must be closed
    kNeedMoreData = 1,  // nothing complete yet; call again after the next delivery
    kCommandReady = 2,  // TakeCommand() has the command; call again while bytes remain
  };
  enum State : int32_t {
    kFailed = 0,
    kExpectHeaderSize = 1,
    kExpectHeader = 2,
    kExpectPayload = 3,
  };

  IpcStructParser() = default;
  IpcStructParser(const IpcStructParser&) = delete;
  IpcStructParser& operator=(const IpcStructParser&) = delete;

  // Consumes at most one frame from `buffer`. On kMalformed because of a
  // wrong header size nothing is consumed.
  ParseResult ParseIpcStruct(ksdatacompression::IStreamData& buffer);

  // The command completed by the last call that returned kCommandReady; null
  // once taken.
  std::unique_ptr<ksbcommand::BCommand> TakeCommand() { return std::move(m_Command); }

  // Largest payload a header may announce; headers read after the call are
  // held to it. kMaxIpcPayloadLength unless the owner narrows it, as a
  // connection does while its peer has not authenticated. Never above
  // kMaxIpcPayloadLength.
  void SetMaxPayloadLength(uint32_t maximum) {
    m_MaxPayloadLength = maximum < kMaxIpcPayloadLength ? maximum : kMaxIpcPayloadLength;
  }
  uint32_t GetMaxPayloadLength() const { return m_MaxPayloadLength; }

  State GetState() const { return m_State; }
  // The last header read (headerSize, version, payloadLength).
  uint16_t GetHeaderSize() const { return m_HeaderSize; }
  uint16_t GetVersion() const { return m_Version; }
  uint32_t GetPayloadLength() const { return m_PayloadLength; }

 private:
  ParseResult Fail();

  State m_State = kExpectHeaderSize;
  uint16_t m_HeaderSize = 0;
  uint16_t m_Version = 0;
  uint32_t m_PayloadLength = 0;
  uint32_t m_MaxPayloadLength = kMaxIpcPayloadLength;
  std::unique_ptr<ksbcommand::BCommand> m_Command;
};

}  // namespace ksprocessconnector
