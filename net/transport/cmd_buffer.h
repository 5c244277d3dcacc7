#pragma once

// A command buffer: a growable byte stream that commands are written into
// for sending, or that received bytes are collected in, with the small
// amount of bookkeeping the carriers attach to a packed batch (a one-byte
// value, the highest marker of the batch, and a list of 32-bit values such
// as the types of the packed commands).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "net/transport/byte_stream_buffer.h"

namespace ksasiolib {

class ICmdBuffer {
 public:
  virtual ~ICmdBuffer() = default;

  // Writable room for `count` bytes, made readable by CommitReceived.
  virtual unsigned char* PrepareReceive(std::size_t count) = 0;
  // (readable bytes, their count)
  virtual std::pair<const unsigned char*, std::size_t> GetData() const = 0;
  virtual ByteStreamBuffer& GetStream() = 0;
  // Makes min(count, prepared room) bytes readable.
  virtual void CommitReceived(std::size_t count) = 0;
  // Drops up to `count` bytes from the front.
  virtual void Consume(std::size_t count) = 0;
  virtual std::size_t GetSize() const = 0;
  virtual void SetFlagValue(uint8_t value) = 0;
  virtual uint8_t GetFlagValue() const = 0;
  virtual void SetValues(const std::vector<uint32_t>& values) = 0;
  virtual const std::vector<uint32_t>& GetValues() const = 0;
};

class CmdBufferImpl final : public ICmdBuffer {
 public:
  CmdBufferImpl() = default;
  explicit CmdBufferImpl(std::size_t capacityHint) : m_Stream(capacityHint) {}
  CmdBufferImpl(const void* bytes, std::size_t count) { m_Stream.Append(bytes, count); }

  unsigned char* PrepareReceive(std::size_t count) override { return m_Stream.Prepare(count); }
  std::pair<const unsigned char*, std::size_t> GetData() const override { return {m_Stream.Data(), m_Stream.Size()}; }
  ByteStreamBuffer& GetStream() override { return m_Stream; }
  void CommitReceived(std::size_t count) override { m_Stream.Commit(count); }
  void Consume(std::size_t count) override { m_Stream.Consume(count); }
  std::size_t GetSize() const override { return m_Stream.Size(); }
  void SetFlagValue(uint8_t value) override { m_FlagValue = value; }
  uint8_t GetFlagValue() const override { return m_FlagValue; }
  void SetValues(const std::vector<uint32_t>& values) override { m_Values = values; }
  const std::vector<uint32_t>& GetValues() const override { return m_Values; }

 private:
  ByteStreamBuffer m_Stream;
  uint8_t m_FlagValue = 0;
  std::vector<uint32_t> m_Values;
};

// Bytes owned elsewhere, handed to a write without copying them: `owner`
// keeps them alive and unchanged until the buffer is dropped. Only the
// send path's calls (GetData, Consume, GetSize) leave them in place; a
// caller that wants to write into the buffer gets an owned copy first.
class SharedBytesCmdBuffer final : public ICmdBuffer {
 public:
  SharedBytesCmdBuffer(std::shared_ptr<const void> owner, const unsigned char* data, std::size_t size)
      : m_Owner(std::move(owner)), m_Data(data), m_Size(size) {}

  unsigned char* PrepareReceive(std::size_t count) override { return Own().Prepare(count); }
  std::pair<const unsigned char*, std::size_t> GetData() const override {
    if (m_Owner) return {m_Data, m_Size};
    return {m_Stream.Data(), m_Stream.Size()};
  }
  ByteStreamBuffer& GetStream() override { return Own(); }
  void CommitReceived(std::size_t count) override { Own().Commit(count); }
  void Consume(std::size_t count) override {
    if (!m_Owner) {
      m_Stream.Consume(count);
      return;
    }
    const std::size_t dropped = count < m_Size ? count : m_Size;
    m_Data += dropped;
    m_Size -= dropped;
  }
  std::size_t GetSize() const override { return m_Owner ? m_Size : m_Stream.Size(); }
  void SetFlagValue(uint8_t value) override { m_FlagValue = value; }
  uint8_t GetFlagValue() const override { return m_FlagValue; }
  void SetValues(const std::vector<uint32_t>& values) override { m_Values = values; }
  const std::vector<uint32_t>& GetValues() const override { return m_Values; }

 private:
  ByteStreamBuffer& Own() {
    if (m_Owner) {
      m_Stream.Append(m_Data, m_Size);
      m_Owner.reset();
      m_Data = nullptr;
      m_Size = 0;
    }
    return m_Stream;
  }

  std::shared_ptr<const void> m_Owner;
  const unsigned char* m_Data;
  std::size_t m_Size;
  ByteStreamBuffer m_Stream;
  uint8_t m_FlagValue = 0;
  std::vector<uint32_t> m_Values;
};

}  // namespace ksasiolib
