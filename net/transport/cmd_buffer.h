#pragma once

// A command buffer: a growable byte stream that commands are written into
// for sending, or that received bytes are collected in, with the small
// amount of bookkeeping the carriers attach to a packed batch (a one-byte
// value, the highest marker of the batch, and a list of 32-bit values such
// as the types of the packed commands).

#include <cstddef>
#include <cstdint>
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

}  // namespace ksasiolib
