#include "wire/ipc_frames.h"

#include "base/exception.h"
#include "base/little_endian.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/stream_data.h"
#include "base/text_format.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace ksprocessconnector {

namespace {

// A broken stream can hold up to the receive buffer's bound; the first bytes
// are what tells a wrong peer apart, the rest would only flood the log.
constexpr uint64_t kMaxDumpBytes = 4096;

std::wstring DumpOf(const uint8_t* data, uint64_t length) {
  return kslogging::HexDump(data, static_cast<std::size_t>(std::min(length, kMaxDumpBytes)));
}

}  // namespace

void WriteIpcFrameHeader(uint8_t* header, uint32_t payloadLength) {
  ksstd::StoreLittleEndian<uint16_t>(header, kIpcFrameHeaderSize);
  ksstd::StoreLittleEndian<uint16_t>(header + 2, kIpcFrameVersion);
  ksstd::StoreLittleEndian<uint32_t>(header + 4, payloadLength);
}

ksstd::ByteArrayTuple MakeIpcFrame(const ksbcommand::BCommand& command) {
  const uint64_t payloadLength = command.GetSerializedSize();
  if (payloadLength > kMaxIpcPayloadLength) {
    throw ksstd::CException("MakeIpcFrame(): command of " + std::to_string(payloadLength) +
                            " bytes exceeds the frame limit");
  }
  ksstd::ByteArrayTuple frame = ksstd::CreateByteArrayTuple(kIpcFrameHeaderSize + payloadLength);
  uint8_t* data = ksstd::ByteArrayTupleData(frame);
  WriteIpcFrameHeader(data, static_cast<uint32_t>(payloadLength));
  const uint64_t written = command.SerializeRange(data + kIpcFrameHeaderSize, 0, payloadLength);
  if (written != payloadLength) {
    throw ksstd::CException("MakeIpcFrame(): wire form shorter than announced");
  }
  return frame;
}

IpcStructParser::ParseResult IpcStructParser::Fail() {
  m_State = kFailed;
  m_Command.reset();
  return kMalformed;
}

IpcStructParser::ParseResult IpcStructParser::ParseIpcStruct(ksdatacompression::IStreamData& buffer) {
  for (;;) {
    switch (m_State) {
      case kFailed:
        return kMalformed;

      case kExpectHeaderSize: {
        uint8_t sizeBytes[2];
        if (buffer.GetSize() < sizeof sizeBytes || !buffer.Peek(sizeBytes, sizeof sizeBytes)) {
          return kNeedMoreData;
        }
        m_HeaderSize = ksstd::LoadLittleEndian<uint16_t>(sizeBytes);
        if (m_HeaderSize == kIpcFrameHeaderSize) {
          m_State = kExpectHeader;
          break;
        }
        // Left in the buffer on purpose: the owner closes the connection and
        // may want to look at what the peer sent.
        if (kslogging::ShouldLog(kslogging::Critical)) {
          const uint64_t available = std::min(buffer.GetSize(), kMaxDumpBytes);
          std::vector<uint8_t> bytes(available);
          if (available != 0 && !buffer.Peek(bytes.data(), available)) {
            bytes.clear();
          }
          kslogging::WriteLog(
              ksstd::Format(L"IpcStructParser::ParseIpcStruct() Received wrong data size=%1%, expected %2%. Dump:\r\n",
                            m_HeaderSize, kIpcFrameHeaderSize) +
                  DumpOf(bytes.data(), bytes.size()),
              kslogging::Critical);
        }
        return Fail();
      }

      case kExpectHeader: {
        // Only the 8-byte header is accepted, so there is nothing to skip
        // behind it.
        uint8_t header[kIpcFrameHeaderSize];
        if (buffer.GetSize() < sizeof header) {
          return kNeedMoreData;
        }
        if (!buffer.Pull(header, sizeof header)) {
          return kNeedMoreData;
        }
        m_Version = ksstd::LoadLittleEndian<uint16_t>(header + 2);
        m_PayloadLength = ksstd::LoadLittleEndian<uint32_t>(header + 4);
        // Checked before waiting for the payload: a peer must not make us
        // hold (and later allocate) up to 4 GiB per connection.
        if (m_PayloadLength > m_MaxPayloadLength) {
          kslogging::Log(kslogging::Critical,
                         L"IpcStructParser::ParseIpcStruct() Payload length %1% exceeds the limit %2%",
                         m_PayloadLength, m_MaxPayloadLength);
          return Fail();
        }
        m_State = kExpectPayload;
        break;
      }

      case kExpectPayload: {
        if (buffer.GetSize() < m_PayloadLength) {
          return kNeedMoreData;
        }
        auto command = std::make_unique<ksbcommand::BCommand>();
        if (m_PayloadLength != 0) {
          auto payload = std::make_unique_for_overwrite<uint8_t[]>(m_PayloadLength);
          if (!buffer.Pull(payload.get(), m_PayloadLength)) {
            return kNeedMoreData;
          }
          // A frame carries exactly one command. Anything else means the
          // peer and we disagree about the stream: delivering what parsed
          // so far would hand handlers a command with missing parameters.
          const uint32_t consumed = command->TryDeserialize(payload.get(), m_PayloadLength);
          if (consumed != m_PayloadLength) {
            if (kslogging::ShouldLog(kslogging::Critical)) {
              kslogging::WriteLog(
                  ksstd::Format(L"IpcStructParser::ParseIpcStruct() Received a payload that is not one command, "
                                L"size=%1%, parsed=%2%. Dump:\r\n",
                                m_PayloadLength, consumed) +
                      DumpOf(payload.get(), m_PayloadLength),
                  kslogging::Critical);
            }
            return Fail();
          }
        }
        m_Command = std::move(command);
        m_State = kExpectHeaderSize;
        return kCommandReady;
      }
    }
  }
}

}  // namespace ksprocessconnector
