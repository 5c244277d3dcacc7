#pragma once

// One datagram of the UDP transport in memory: a packet header held in the
// object and the command part (a transport command in the 5-byte short
// header form) in a byte stream. Sends gather the two, receives scatter into
// them, so a datagram is never copied together.
//
// Wire layout, integers little-endian:
//   offset size field
//    0      4   global ID      sequence number of a loss-controlled packet, else 0
//    4      4   ack ID         piggybacked cumulative acknowledgement, 0 for none
//    8      2   connection ID  local ID of the sending connection
//   10      1   flags          kUdpFlag* bits below
//   11      5   0x17 0x24, command code (low byte), payload length (16 bits)
//   16      n   payload, rotated by BitScramble unless NeedsBitScramble(code)
//               is false
// The connection-establishing and stream-acknowledging commands
// (IsProtectedUdpCommand) travel inside a CMD_UDP_PROTECTEDCCOMMAND:
//   11      5   0x17 0x24, 112, n + 9
//   16      4   protected number (the receive caches' ordering key)
//   20      5   the inner command's short header
//   25      n   the inner payload, rotated by the inner code's rule
// The outer 9 bytes are never rotated. A receiver unwraps by dropping them:
// Consume(kUdpProtectedHeaderSize) leaves the inner command.
//
// Buffers are used by one strand at a time; nothing here is synchronised.

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "net/transport/byte_stream_buffer.h"
#include "net/transport/ccommand.h"
#include "net/transport/cmd_buffer.h"
#include "net/udp/packet_id.h"

namespace ksasiolib {

inline constexpr std::size_t kUdpPacketHeaderSize = 11;
inline constexpr std::size_t kUdpProtectedHeaderSize = 20;  // 11 + outer short header 5 + number 4
inline constexpr std::size_t kUdpProtectedExtraLength = 9;  // outer length = inner length + 9

// Capacity classes of the command part; a receive buffer has the large one.
inline constexpr std::size_t kUdpSmallBufferCapacity = 1376;
inline constexpr std::size_t kUdpLargeBufferCapacity = 65535;

// Flag byte bits. On sending the byte starts as the command's flags byte
// (kCommandFirstPart | kCommandLastPart for a whole command) and the flow
// control ORs in the rest; a parsed command gets the whole byte back.
inline constexpr uint8_t kUdpFlagFirstPart = 1;
inline constexpr uint8_t kUdpFlagLastPart = 2;
inline constexpr uint8_t kUdpFlagUnsequenced = 4;    // no global ID, never cached or acknowledged
inline constexpr uint8_t kUdpFlagLossControlled = 8;  // has a global ID; the receiver's loss control takes it
inline constexpr uint8_t kUdpFlagFirstOfPair = 16;   // bandwidth measurement pair
inline constexpr uint8_t kUdpFlagSecondOfPair = 32;

// The capacity class that holds a command part of `size` bytes.
constexpr std::size_t UdpCapacityClassFor(std::size_t size) {
  return size <= kUdpSmallBufferCapacity ? kUdpSmallBufferCapacity : kUdpLargeBufferCapacity;
}

using UdpBufferCallback = std::function<void(const boost::system::error_code&)>;
using UdpMutableBytes = std::pair<unsigned char*, std::size_t>;
using UdpConstBytes = std::pair<const unsigned char*, std::size_t>;
// Wire order: the header bytes (11, or 20 for a protected buffer), then the
// command part.
using UdpReceiveBuffers = std::array<UdpMutableBytes, 2>;
using UdpSendBuffers = std::array<UdpConstBytes, 2>;

// ICmdBuffer's operations keep their meaning where a datagram gives them
// one: GetData and GetStream are the command part, GetSize the size on the
// wire, CommitReceived and Consume count the header too (see below).
// SetFlagValue/GetFlagValue and SetValues/GetValues are the carriers' batch
// bookkeeping, not the packet's flag byte (AddFlags/GetFlags). Receiving
// goes through PrepareReceiveBuffers; ICmdBuffer::PrepareReceive cannot hand
// out one contiguous area and throws.
class IUdpCmdBuffer : public ICmdBuffer {
 public:
  ~IUdpCmdBuffer() override = default;

  // Room for a datagram of up to `capacity` bytes: the header, then a data
  // area of capacity - header size bytes. The command part is emptied. A
  // capacity not above the header size is a programming error (throws).
  virtual UdpReceiveBuffers PrepareReceiveBuffers(std::size_t capacity) = 0;
  // The gather list of the datagram and the command part's length.
  virtual std::pair<UdpSendBuffers, std::size_t> GetSendBuffers() const = 0;
  // ICmdBuffer::CommitReceived(n) after a receive of n bytes: below the
  // header size nothing is committed, else the data area grows by
  // min(n - header size, prepared room).
  // ICmdBuffer::Consume(n) drops n - header size bytes of the command part.

  // 1 for an ordinary buffer, 2 for a protected one.
  virtual int GetPoolIndex() const = 0;
  // Writes the command (header, payload rotated by its code's rule) and sets
  // the flag byte to the command's flags byte, which it returns. A command
  // that the short header cannot carry (payload above kMaxPayloadLength, code
  // above 255) is refused with a level-400 line and leaves the command part
  // empty.
  virtual uint8_t Serialize(const CCommand& command) = 0;
  // Before a buffer goes back into a pool: callbacks, resend mark, header
  // bytes, command part and batch bookkeeping cleared; capacity kept.
  virtual void Reset() = 0;
  // The command of the command part with its flags byte set to the flag
  // byte, or an empty command and the AsioLib error (DatagramParser).
  virtual CCommand ParseCCommand(boost::system::error_code& error) const = 0;
  // The code byte, or 0 when the command part is shorter than a short
  // header. A protected buffer answers 112.
  virtual uint8_t GetCCmdType() const = 0;
  // As GetCCmdType, and a short command part is logged at level 300.
  virtual uint8_t PeekCCmdType() const = 0;
  // The payload when it holds at least `length` bytes, else null (logged at
  // level 300).
  virtual const unsigned char* PeekCCmdBuffer(std::size_t length) const = 0;

  virtual PacketId GetGlobalId() const = 0;
  virtual void SetGlobalId(PacketId id) = 0;
  virtual PacketId GetAckId() const = 0;
  virtual void SetAckId(PacketId id) = 0;
  // The code is of the protected class; a protected buffer always is.
  virtual bool IsProtected() const = 0;
  // Stored by a protected buffer, ignored by an ordinary one.
  virtual void SetProtectedNumber(PacketId number) = 0;
  // For a code-112 command the first 4 payload bytes (unset when fewer are
  // present); unset for any other code.
  virtual PacketId GetProtectedNumber() const = 0;

  virtual void AddFlags(uint8_t bits) = 0;
  virtual uint8_t GetFlags() const = 0;
  virtual bool IsLossControlled() const = 0;
  virtual bool IsUnsequenced() const = 0;
  virtual bool IsFirstPart() const = 0;
  virtual bool IsLastPart() const = 0;
  // Loss-controlled, sequenced and not sent through the direct path.
  virtual bool NeedsSendCache() const = 0;
  // The bytes behind the short header; empty when there is no short header.
  virtual UdpConstBytes GetPayload() const = 0;
  virtual bool IsFirstOfMeasurementPair() const = 0;
  virtual bool IsSecondOfMeasurementPair() const = 0;

  virtual bool HasUdpConnectionId(uint16_t id) const = 0;
  virtual void SetUdpConnectionId(uint16_t id) = 0;
  virtual uint16_t GetUdpConnectionId() const = 0;

  virtual void SetCallbacks(UdpBufferCallback onSent, UdpBufferCallback onAcknowledged) = 0;
  virtual const UdpBufferCallback& GetOnSent() const = 0;
  virtual const UdpBufferCallback& GetOnAcknowledged() const = 0;
  // Set when the connection sends the buffer through its direct path
  // (resends, control commands, parity packets).
  virtual bool IsResend() const = 0;
  virtual void SetResend(bool resend) = 0;
  virtual std::size_t GetCapacity() const = 0;
};

// The state and operations shared by the concrete buffers.
class UdpCmdBuffer : public IUdpCmdBuffer {
 public:
  ~UdpCmdBuffer() override;

  unsigned char* PrepareReceive(std::size_t count) override;
  std::pair<const unsigned char*, std::size_t> GetData() const override;
  ByteStreamBuffer& GetStream() override { return m_Stream; }
  void CommitReceived(std::size_t count) override;
  void Consume(std::size_t count) override;
  std::size_t GetSize() const override { return m_Stream.Size() + m_HeaderSize; }
  void SetFlagValue(uint8_t value) override { m_FlagValue = value; }
  uint8_t GetFlagValue() const override { return m_FlagValue; }
  void SetValues(const std::vector<uint32_t>& values) override { m_Values = values; }
  const std::vector<uint32_t>& GetValues() const override { return m_Values; }

  UdpReceiveBuffers PrepareReceiveBuffers(std::size_t capacity) override;
  std::pair<UdpSendBuffers, std::size_t> GetSendBuffers() const override;
  int GetPoolIndex() const override { return 1; }
  uint8_t Serialize(const CCommand& command) override;
  void Reset() override;
  CCommand ParseCCommand(boost::system::error_code& error) const override;
  uint8_t GetCCmdType() const override;
  uint8_t PeekCCmdType() const override;
  const unsigned char* PeekCCmdBuffer(std::size_t length) const override;

  PacketId GetGlobalId() const override;
  void SetGlobalId(PacketId id) override;
  PacketId GetAckId() const override;
  void SetAckId(PacketId id) override;
  bool IsProtected() const override;
  void SetProtectedNumber(PacketId) override {}
  PacketId GetProtectedNumber() const override;

  void AddFlags(uint8_t bits) override;
  uint8_t GetFlags() const override { return m_Header[kFlagsOffset]; }
  bool IsLossControlled() const override { return (GetFlags() & kUdpFlagLossControlled) != 0; }
  bool IsUnsequenced() const override { return (GetFlags() & kUdpFlagUnsequenced) != 0; }
  bool IsFirstPart() const override { return (GetFlags() & kUdpFlagFirstPart) != 0; }
  bool IsLastPart() const override { return (GetFlags() & kUdpFlagLastPart) != 0; }
  bool NeedsSendCache() const override { return IsLossControlled() && !IsUnsequenced() && !m_Resend; }
  UdpConstBytes GetPayload() const override;
  bool IsFirstOfMeasurementPair() const override { return (GetFlags() & kUdpFlagFirstOfPair) != 0; }
  bool IsSecondOfMeasurementPair() const override { return (GetFlags() & kUdpFlagSecondOfPair) != 0; }

  bool HasUdpConnectionId(uint16_t id) const override { return GetUdpConnectionId() == id; }
  void SetUdpConnectionId(uint16_t id) override;
  uint16_t GetUdpConnectionId() const override;

  void SetCallbacks(UdpBufferCallback onSent, UdpBufferCallback onAcknowledged) override;
  const UdpBufferCallback& GetOnSent() const override { return m_OnSent; }
  const UdpBufferCallback& GetOnAcknowledged() const override { return m_OnAcknowledged; }
  bool IsResend() const override { return m_Resend; }
  void SetResend(bool resend) override { m_Resend = resend; }
  std::size_t GetCapacity() const override { return m_Capacity; }

  std::size_t GetHeaderSize() const { return m_HeaderSize; }

 protected:
  static constexpr std::size_t kGlobalIdOffset = 0;
  static constexpr std::size_t kAckIdOffset = 4;
  static constexpr std::size_t kConnectionIdOffset = 8;
  static constexpr std::size_t kFlagsOffset = 10;
  static constexpr std::size_t kProtectedNumberOffset = 16;

  UdpCmdBuffer(std::size_t headerSize, std::size_t capacity);

  unsigned char* Header() { return m_Header.data(); }
  const unsigned char* Header() const { return m_Header.data(); }

 private:
  std::array<unsigned char, kUdpProtectedHeaderSize> m_Header{};
  const std::size_t m_HeaderSize;
  std::size_t m_Capacity;
  ByteStreamBuffer m_Stream;
  bool m_Resend = false;
  UdpBufferCallback m_OnSent;
  UdpBufferCallback m_OnAcknowledged;
  uint8_t m_FlagValue = 0;
  std::vector<uint32_t> m_Values;
};

// The ordinary buffer: an 11-byte header.
class UdpCmdBufferPlc : public UdpCmdBuffer {
 public:
  explicit UdpCmdBufferPlc(std::size_t capacity = kUdpSmallBufferCapacity)
      : UdpCmdBuffer(kUdpPacketHeaderSize, capacity) {}

  // Zeroes the header bytes (all of them for a protected buffer).
  void ClearHeader();

 protected:
  UdpCmdBufferPlc(std::size_t headerSize, std::size_t capacity) : UdpCmdBuffer(headerSize, capacity) {}
};

// A protected command: its 20-byte header carries the outer code-112 short
// header and the protected number, its command part the inner command.
class UdpCmdBufferPlcProtected final : public UdpCmdBufferPlc {
 public:
  explicit UdpCmdBufferPlcProtected(std::size_t capacity = kUdpSmallBufferCapacity)
      : UdpCmdBufferPlc(kUdpProtectedHeaderSize, capacity) {}

  int GetPoolIndex() const override { return 2; }
  uint8_t Serialize(const CCommand& command) override;
  uint8_t GetCCmdType() const override;
  uint8_t PeekCCmdType() const override { return GetCCmdType(); }
  bool IsProtected() const override { return true; }
  void SetProtectedNumber(PacketId number) override;
  PacketId GetProtectedNumber() const override;
};

class UdpCmdBufferFactory;

// What the factory hands out: forwards everything to a pooled buffer and
// gives the buffer back to the factory's pool when destroyed, unless the
// factory is gone by then. May be destroyed on any thread.
class UdpCmdBufferHandle final : public IUdpCmdBuffer {
 public:
  UdpCmdBufferHandle(std::shared_ptr<UdpCmdBuffer> buffer, std::weak_ptr<UdpCmdBufferFactory> factory);
  ~UdpCmdBufferHandle() override;
  UdpCmdBufferHandle(const UdpCmdBufferHandle&) = delete;
  UdpCmdBufferHandle& operator=(const UdpCmdBufferHandle&) = delete;

  unsigned char* PrepareReceive(std::size_t count) override { return m_Buffer->PrepareReceive(count); }
  std::pair<const unsigned char*, std::size_t> GetData() const override { return m_Buffer->GetData(); }
  ByteStreamBuffer& GetStream() override { return m_Buffer->GetStream(); }
  void CommitReceived(std::size_t count) override { m_Buffer->CommitReceived(count); }
  void Consume(std::size_t count) override { m_Buffer->Consume(count); }
  std::size_t GetSize() const override { return m_Buffer->GetSize(); }
  void SetFlagValue(uint8_t value) override { m_Buffer->SetFlagValue(value); }
  uint8_t GetFlagValue() const override { return m_Buffer->GetFlagValue(); }
  void SetValues(const std::vector<uint32_t>& values) override { m_Buffer->SetValues(values); }
  const std::vector<uint32_t>& GetValues() const override { return m_Buffer->GetValues(); }

  UdpReceiveBuffers PrepareReceiveBuffers(std::size_t capacity) override {
    return m_Buffer->PrepareReceiveBuffers(capacity);
  }
  std::pair<UdpSendBuffers, std::size_t> GetSendBuffers() const override { return m_Buffer->GetSendBuffers(); }
  int GetPoolIndex() const override { return m_Buffer->GetPoolIndex(); }
  uint8_t Serialize(const CCommand& command) override { return m_Buffer->Serialize(command); }
  void Reset() override { m_Buffer->Reset(); }
  CCommand ParseCCommand(boost::system::error_code& error) const override { return m_Buffer->ParseCCommand(error); }
  uint8_t GetCCmdType() const override { return m_Buffer->GetCCmdType(); }
  uint8_t PeekCCmdType() const override { return m_Buffer->PeekCCmdType(); }
  const unsigned char* PeekCCmdBuffer(std::size_t length) const override { return m_Buffer->PeekCCmdBuffer(length); }

  PacketId GetGlobalId() const override { return m_Buffer->GetGlobalId(); }
  void SetGlobalId(PacketId id) override { m_Buffer->SetGlobalId(id); }
  PacketId GetAckId() const override { return m_Buffer->GetAckId(); }
  void SetAckId(PacketId id) override { m_Buffer->SetAckId(id); }
  bool IsProtected() const override { return m_Buffer->IsProtected(); }
  void SetProtectedNumber(PacketId number) override { m_Buffer->SetProtectedNumber(number); }
  PacketId GetProtectedNumber() const override { return m_Buffer->GetProtectedNumber(); }

  void AddFlags(uint8_t bits) override { m_Buffer->AddFlags(bits); }
  uint8_t GetFlags() const override { return m_Buffer->GetFlags(); }
  bool IsLossControlled() const override { return m_Buffer->IsLossControlled(); }
  bool IsUnsequenced() const override { return m_Buffer->IsUnsequenced(); }
  bool IsFirstPart() const override { return m_Buffer->IsFirstPart(); }
  bool IsLastPart() const override { return m_Buffer->IsLastPart(); }
  bool NeedsSendCache() const override { return m_Buffer->NeedsSendCache(); }
  UdpConstBytes GetPayload() const override { return m_Buffer->GetPayload(); }
  bool IsFirstOfMeasurementPair() const override { return m_Buffer->IsFirstOfMeasurementPair(); }
  bool IsSecondOfMeasurementPair() const override { return m_Buffer->IsSecondOfMeasurementPair(); }

  bool HasUdpConnectionId(uint16_t id) const override { return m_Buffer->HasUdpConnectionId(id); }
  void SetUdpConnectionId(uint16_t id) override { m_Buffer->SetUdpConnectionId(id); }
  uint16_t GetUdpConnectionId() const override { return m_Buffer->GetUdpConnectionId(); }

  void SetCallbacks(UdpBufferCallback onSent, UdpBufferCallback onAcknowledged) override {
    m_Buffer->SetCallbacks(std::move(onSent), std::move(onAcknowledged));
  }
  const UdpBufferCallback& GetOnSent() const override { return m_Buffer->GetOnSent(); }
  const UdpBufferCallback& GetOnAcknowledged() const override { return m_Buffer->GetOnAcknowledged(); }
  bool IsResend() const override { return m_Buffer->IsResend(); }
  void SetResend(bool resend) override { m_Buffer->SetResend(resend); }
  std::size_t GetCapacity() const override { return m_Buffer->GetCapacity(); }

 private:
  std::shared_ptr<UdpCmdBuffer> m_Buffer;
  std::weak_ptr<UdpCmdBufferFactory> m_Factory;
};

// Turns a buffer's command part back into a transport command. Only the
// bytes present are read: a command part shorter than its short header or
// than the payload length it announces fails with "Not enough data", a
// wrong magic with "Wrong magic code", a payload length above
// kMaxPayloadLength with "Length too long" (AsioLib codes 12, 7, 8).
class DatagramParser {
 public:
  // The command, its flags byte set to the buffer's flag byte; on failure an
  // empty command (code 0), `error` set and a level-70 line.
  static CCommand ParseCCommand(const IUdpCmdBuffer& buffer, boost::system::error_code& error);
};

}  // namespace ksasiolib
