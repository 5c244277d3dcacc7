#include "base/stream_data_lz4.h"

#include "base/exception.h"
#include "base/log_format.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace ksdatacompression {

namespace {

constexpr uint32_t kLengthPrefix = 2;

uint32_t ReadLength(const unsigned char* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

}  // namespace

// ---------------------------------------------------------------- compressor

struct StreamDataLZ4Compressor::State {
  State() : stream(LZ4_createStream()) {
    if (stream == nullptr) {
      throw std::bad_alloc();
    }
  }
  ~State() { LZ4_freeStream(stream); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  LZ4_stream_t* stream;
};

StreamDataLZ4Compressor::StreamDataLZ4Compressor(std::optional<uint64_t> capacityBound)
    : StreamDataBase(capacityBound),
      m_State(std::make_unique<State>()),
      m_Ring(new unsigned char[kLz4RingSize]) {}

StreamDataLZ4Compressor::~StreamDataLZ4Compressor() = default;

void StreamDataLZ4Compressor::Push(const void* data, size_t length, int flush) {
  std::lock_guard lock(m_Mutex);
  if (FailedLocked()) {
    return;
  }
  try {
    const auto* input = static_cast<const unsigned char*>(data);
    size_t left = length;
    while (left != 0) {
      const size_t n = std::min<size_t>({kLz4RingSize - m_WritePosition,
                                         kLz4MaxBlockSize - (m_WritePosition - m_BlockStart), left});
      std::memcpy(m_Ring.get() + m_WritePosition, input, n);
      m_WritePosition += static_cast<uint32_t>(n);
      input += n;
      left -= n;
      if (m_WritePosition == kLz4RingSize || m_WritePosition - m_BlockStart == kLz4MaxBlockSize) {
        CompressBlockLocked();
      }
    }
    if (flush == SyncFlush || flush == FinishFlush) {
      CompressBlockLocked();
    }
    m_TotalIn += length;
  } catch (const ksstd::CException& e) {
    kslogging::Log(kslogging::Error, L"StreamDataLZ4CompressorImpl::Push(): %1%", e.what());
    SetFailed();
  }
}

void StreamDataLZ4Compressor::CompressBlockLocked() {
  if (m_BlockStart == m_WritePosition) {
    return;
  }
  const int size = static_cast<int>(m_WritePosition - m_BlockStart);
  ReOrganizeBuffer(static_cast<uint64_t>(LZ4_compressBound(size)) + kLengthPrefix);
  unsigned char* out = WritePosition();
  const int capacity = static_cast<int>(std::min<uint64_t>(FreeSpace() - kLengthPrefix, INT_MAX));
  const int result =
      LZ4_compress_fast_continue(m_State->stream, reinterpret_cast<const char*>(m_Ring.get() + m_BlockStart),
                                 reinterpret_cast<char*>(out + kLengthPrefix), size, capacity, 1);
  if (result > 0) {
    out[0] = static_cast<unsigned char>(result & 0xFF);
    out[1] = static_cast<unsigned char>((result >> 8) & 0xFF);
    Commit(static_cast<uint64_t>(result) + kLengthPrefix);
  } else {
    kslogging::Log(kslogging::Error, L"StreamDataLZ4CompressorImpl::Push(): error %1%", result);
    SetFailed();
  }
  if (m_WritePosition == kLz4RingSize) {
    m_WritePosition = 0;
  }
  m_BlockStart = m_WritePosition;
}

void StreamDataLZ4Compressor::ResetCompression() {
  StreamDataBase::ResetCompression();
  std::lock_guard lock(m_Mutex);
  LZ4_resetStream_fast(m_State->stream);
  m_BlockStart = 0;
  m_WritePosition = 0;
}

uint32_t StreamDataLZ4Compressor::GetCompressionType() const { return LZ4; }

// ---------------------------------------------------------------- decompressor

struct StreamDataLZ4Decompressor::State {
  State() : stream(LZ4_createStreamDecode()) {
    if (stream == nullptr) {
      throw std::bad_alloc();
    }
  }
  ~State() { LZ4_freeStreamDecode(stream); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  LZ4_streamDecode_t* stream;
};

StreamDataLZ4Decompressor::StreamDataLZ4Decompressor(std::optional<uint64_t> capacityBound)
    : StreamDataBase(capacityBound),
      m_State(std::make_unique<State>()),
      m_Ring(new unsigned char[kLz4RingSize]) {}

StreamDataLZ4Decompressor::~StreamDataLZ4Decompressor() = default;

void StreamDataLZ4Decompressor::Push(const void* data, size_t length, int /*flush*/) {
  std::lock_guard lock(m_Mutex);
  if (FailedLocked()) {
    return;
  }
  m_TotalIn += length;
  const auto* input = static_cast<const unsigned char*>(data);
  size_t left = length;
  try {
    if (!m_Pending.empty()) {
      // Complete the kept block with just the bytes it lacks, then go on
      // decoding straight from the caller's buffer.
      if (m_Pending.size() < kLengthPrefix) {
        const size_t n = std::min(left, kLengthPrefix - m_Pending.size());
        m_Pending.insert(m_Pending.end(), input, input + n);
        input += n;
        left -= n;
      }
      if (m_Pending.size() >= kLengthPrefix) {
        const size_t whole = ReadLength(m_Pending.data()) + kLengthPrefix;
        const size_t n = std::min(left, whole - m_Pending.size());
        m_Pending.insert(m_Pending.end(), input, input + n);
        input += n;
        left -= n;
        if (m_Pending.size() == whole) {
          const bool decoded = DecodeBlockLocked(m_Pending.data() + kLengthPrefix,
                                                 static_cast<uint32_t>(whole - kLengthPrefix));
          m_Pending.clear();
          if (!decoded) {
            return;
          }
        }
      }
      if (!m_Pending.empty()) {
        return;
      }
    }
    while (left >= kLengthPrefix) {
      const uint32_t size = ReadLength(input);
      if (left < size + kLengthPrefix) {
        break;
      }
      if (!DecodeBlockLocked(input + kLengthPrefix, size)) {
        return;
      }
      input += size + kLengthPrefix;
      left -= size + kLengthPrefix;
    }
    m_Pending.assign(input, input + left);
  } catch (const ksstd::CException& e) {
    kslogging::Log(kslogging::Error, L"DecompressLZ4 %1%", e.what());
    m_Pending.clear();
    SetFailed();
  }
}

bool StreamDataLZ4Decompressor::DecodeBlockLocked(const unsigned char* block, uint32_t size) {
  // No block of the framing decodes to more than 65024 bytes; holding peers
  // to that keeps the previous 64 KiB of output intact in the ring.
  const int capacity = static_cast<int>(std::min(kLz4RingSize - m_WritePosition, kLz4MaxBlockSize));
  unsigned char* target = m_Ring.get() + m_WritePosition;
  const int result = LZ4_decompress_safe_continue(m_State->stream, reinterpret_cast<const char*>(block),
                                                  reinterpret_cast<char*>(target), static_cast<int>(size),
                                                  capacity);
  if (result <= 0) {
    kslogging::Log(kslogging::Error, L"DecompressLZ4 error %1%", result);
    m_Pending.clear();
    SetFailed();
    return false;
  }
  ReOrganizeBuffer(static_cast<uint64_t>(result));
  std::memcpy(WritePosition(), target, static_cast<size_t>(result));
  Commit(static_cast<uint64_t>(result));
  m_WritePosition += static_cast<uint32_t>(result);
  if (m_WritePosition == kLz4RingSize) {
    m_WritePosition = 0;
  }
  return true;
}

void StreamDataLZ4Decompressor::ResetCompression() {
  StreamDataBase::ResetCompression();
  std::lock_guard lock(m_Mutex);
  LZ4_setStreamDecode(m_State->stream, nullptr, 0);
  m_WritePosition = 0;
  m_Pending.clear();
}

uint32_t StreamDataLZ4Decompressor::GetCompressionType() const { return None; }

}  // namespace ksdatacompression
