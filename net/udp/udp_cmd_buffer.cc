#include "net/udp/udp_cmd_buffer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/exception.h"
#include "base/little_endian.h"
#include "base/log_format.h"
#include "net/transport/command_stream_parser.h"
#include "net/transport/command_type.h"
#include "net/udp/udp_cmd_buffer_factory.h"

namespace ksasiolib {
namespace {

constexpr std::size_t kShortHeader = kShortHeaderSize;
constexpr std::size_t kCodeOffset = 2;
// How much of a refused command part a verbose line shows.
constexpr std::size_t kDumpLimit = 256;

}  // namespace

// ---- UdpCmdBuffer ----

UdpCmdBuffer::UdpCmdBuffer(std::size_t headerSize, std::size_t capacity)
    : m_HeaderSize(headerSize), m_Capacity(UdpCapacityClassFor(capacity)) {}

UdpCmdBuffer::~UdpCmdBuffer() = default;

unsigned char* UdpCmdBuffer::PrepareReceive(std::size_t) {
  throw ksstd::CException("UdpCmdBuffer::PrepareReceive(): a datagram is received through PrepareReceiveBuffers");
}

std::pair<const unsigned char*, std::size_t> UdpCmdBuffer::GetData() const {
  return {m_Stream.Data(), m_Stream.Size()};
}

UdpReceiveBuffers UdpCmdBuffer::PrepareReceiveBuffers(std::size_t capacity) {
  if (capacity <= m_HeaderSize) {
    throw ksstd::CException("UdpCmdBuffer::PrepareReceive(): capacity " + std::to_string(capacity) +
                            " leaves no room behind the header");
  }
  const std::size_t area = capacity - m_HeaderSize;
  m_Capacity = std::max(m_Capacity, UdpCapacityClassFor(area));
  m_Stream.Clear();
  unsigned char* data = m_Stream.Prepare(area);
  return {UdpMutableBytes{m_Header.data(), m_HeaderSize}, UdpMutableBytes{data, area}};
}

void UdpCmdBuffer::CommitReceived(std::size_t count) {
  if (count < m_HeaderSize) {
    return;
  }
  // ByteStreamBuffer::Commit never goes past the prepared room.
  m_Stream.Commit(count - m_HeaderSize);
}

void UdpCmdBuffer::Consume(std::size_t count) {
  if (count > m_HeaderSize) {
    m_Stream.Consume(count - m_HeaderSize);
  }
}

std::pair<UdpSendBuffers, std::size_t> UdpCmdBuffer::GetSendBuffers() const {
  return {UdpSendBuffers{UdpConstBytes{m_Header.data(), m_HeaderSize}, UdpConstBytes{m_Stream.Data(), m_Stream.Size()}},
          m_Stream.Size()};
}

uint8_t UdpCmdBuffer::Serialize(const CCommand& command) {
  m_Stream.Clear();
  if (command.GetLength() <= kMaxPayloadLength) {
    const std::size_t needed = static_cast<std::size_t>(command.GetLength()) + kShortHeader;
    m_Capacity = std::max(m_Capacity, UdpCapacityClassFor(needed));
    // One allocation for the whole command part; the writes below fill it.
    m_Stream.Prepare(needed);
    m_Stream.Commit(0);
  }
  // WriteCommand refuses what the short header cannot carry (a longer
  // payload would wrap the 16-bit length, a wider code would turn into
  // another command) and writes nothing then.
  if (!WriteCommand(command, m_Stream)) {
    kslogging::Log(kslogging::Critical,
                   L"UdpCmdBuffer::Serialize(): command %1% with %2% bytes does not fit a datagram", command.GetType(),
                   command.GetLength());
    m_Stream.Clear();
  }
  m_Header[kFlagsOffset] = command.GetFlags();
  return command.GetFlags();
}

void UdpCmdBuffer::Reset() {
  m_OnSent = nullptr;
  m_OnAcknowledged = nullptr;
  m_Resend = false;
  m_Header.fill(0);
  m_Stream.Clear();
  m_FlagValue = 0;
  m_Values.clear();
}

CCommand UdpCmdBuffer::ParseCCommand(boost::system::error_code& error) const {
  return DatagramParser::ParseCCommand(*this, error);
}

uint8_t UdpCmdBuffer::GetCCmdType() const { return m_Stream.Size() < kShortHeader ? 0 : m_Stream.Data()[kCodeOffset]; }

uint8_t UdpCmdBuffer::PeekCCmdType() const {
  if (m_Stream.Size() < kShortHeader) {
    kslogging::Log(kslogging::Error, L"UdpCmdBuffer::PeekCCmdType(): %1%", L"output sequence too short");
    return 0;
  }
  return m_Stream.Data()[kCodeOffset];
}

const unsigned char* UdpCmdBuffer::PeekCCmdBuffer(std::size_t length) const {
  if (m_Stream.Size() < kShortHeader || m_Stream.Size() - kShortHeader < length) {
    kslogging::Log(kslogging::Error, L"UdpCmdBuffer::PeekCCmdBuffer(): %1%", L"output sequence too short");
    return nullptr;
  }
  return m_Stream.Data() + kShortHeader;
}

PacketId UdpCmdBuffer::GetGlobalId() const {
  return PacketId(ksstd::LoadLittleEndian<uint32_t>(m_Header.data() + kGlobalIdOffset));
}

void UdpCmdBuffer::SetGlobalId(PacketId id) {
  ksstd::StoreLittleEndian<uint32_t>(m_Header.data() + kGlobalIdOffset, id.Value());
}

PacketId UdpCmdBuffer::GetAckId() const {
  return PacketId(ksstd::LoadLittleEndian<uint32_t>(m_Header.data() + kAckIdOffset));
}

void UdpCmdBuffer::SetAckId(PacketId id) {
  ksstd::StoreLittleEndian<uint32_t>(m_Header.data() + kAckIdOffset, id.Value());
}

bool UdpCmdBuffer::IsProtected() const { return IsProtectedUdpCommand(GetCCmdType()); }

PacketId UdpCmdBuffer::GetProtectedNumber() const {
  if (GetCCmdType() != CMD_UDP_PROTECTEDCCOMMAND || m_Stream.Size() < kShortHeader + 4) {
    return PacketId::Unset();
  }
  return PacketId(ksstd::LoadLittleEndian<uint32_t>(m_Stream.Data() + kShortHeader));
}

void UdpCmdBuffer::AddFlags(uint8_t bits) {
  m_Header[kFlagsOffset] = static_cast<uint8_t>(m_Header[kFlagsOffset] | bits);
}

UdpConstBytes UdpCmdBuffer::GetPayload() const {
  if (m_Stream.Size() < kShortHeader) {
    return {nullptr, 0};
  }
  return {m_Stream.Data() + kShortHeader, m_Stream.Size() - kShortHeader};
}

void UdpCmdBuffer::SetUdpConnectionId(uint16_t id) {
  ksstd::StoreLittleEndian<uint16_t>(m_Header.data() + kConnectionIdOffset, id);
}

uint16_t UdpCmdBuffer::GetUdpConnectionId() const {
  return ksstd::LoadLittleEndian<uint16_t>(m_Header.data() + kConnectionIdOffset);
}

void UdpCmdBuffer::SetCallbacks(UdpBufferCallback onSent, UdpBufferCallback onAcknowledged) {
  m_OnSent = std::move(onSent);
  m_OnAcknowledged = std::move(onAcknowledged);
}

// ---- UdpCmdBufferPlc ----

void UdpCmdBufferPlc::ClearHeader() { std::memset(Header(), 0, GetHeaderSize()); }

// ---- UdpCmdBufferPlcProtected ----

uint8_t UdpCmdBufferPlcProtected::Serialize(const CCommand& command) {
  unsigned char* header = Header();
  header[kUdpPacketHeaderSize] = 0x17;
  header[kUdpPacketHeaderSize + 1] = 0x24;
  header[kUdpPacketHeaderSize + 2] = static_cast<unsigned char>(CMD_UDP_PROTECTEDCCOMMAND);
  // A payload too long for the inner header is refused below; the outer
  // length then stays 0 rather than a wrapped value.
  const uint64_t outerLength =
      command.GetLength() <= kMaxPayloadLength ? command.GetLength() + kUdpProtectedExtraLength : 0;
  ksstd::StoreLittleEndian<uint16_t>(header + kUdpPacketHeaderSize + 3, static_cast<uint16_t>(outerLength));
  return UdpCmdBufferPlc::Serialize(command);
}

uint8_t UdpCmdBufferPlcProtected::GetCCmdType() const { return static_cast<uint8_t>(CMD_UDP_PROTECTEDCCOMMAND); }

void UdpCmdBufferPlcProtected::SetProtectedNumber(PacketId number) {
  ksstd::StoreLittleEndian<uint32_t>(Header() + kProtectedNumberOffset, number.Value());
}

PacketId UdpCmdBufferPlcProtected::GetProtectedNumber() const {
  return PacketId(ksstd::LoadLittleEndian<uint32_t>(Header() + kProtectedNumberOffset));
}

// ---- UdpCmdBufferHandle ----

UdpCmdBufferHandle::UdpCmdBufferHandle(std::shared_ptr<UdpCmdBuffer> buffer, std::weak_ptr<UdpCmdBufferFactory> factory)
    : m_Buffer(std::move(buffer)), m_Factory(std::move(factory)) {
  if (!m_Buffer) {
    throw ksstd::CException("UdpCmdBufferHandle: no buffer");
  }
}

UdpCmdBufferHandle::~UdpCmdBufferHandle() {
  if (auto factory = m_Factory.lock()) {
    factory->GiveBack(std::move(m_Buffer));
  }
}

// ---- DatagramParser ----

CCommand DatagramParser::ParseCCommand(const IUdpCmdBuffer& buffer, boost::system::error_code& error) {
  const auto [data, size] = buffer.GetData();
  CommandStreamParser parser;
  parser.Append(data, size);
  CCommand command;
  error = parser.Parse(command);
  if (error) {
    kslogging::Log(kslogging::Verbose, L"DatagramParser::ParseCCommand(): %1%", parser.Describe(kDumpLimit));
    return CCommand();
  }
  command.SetFlags(buffer.GetFlags());
  return command;
}

}  // namespace ksasiolib
