#pragma once

// LZ4 in linked blocks (compression mode 10). Wire form: a sequence of
// blocks, each a 16-bit little-endian length N and N bytes of one LZ4 block
// made with the streaming API. A block carries at most 65024 uncompressed
// bytes and may refer back into the previous 64 KiB of uncompressed data, so
// blocks are decoded in order with one state. No header, checksum or end
// marker.

#include "base/stream_data.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ksdatacompression {

inline constexpr uint32_t kLz4RingSize = 0x20000;
inline constexpr uint32_t kLz4MaxBlockSize = 0xFE00;

class StreamDataLZ4Compressor : public StreamDataBase {
 public:
  explicit StreamDataLZ4Compressor(std::optional<uint64_t> capacityBound = std::nullopt);
  ~StreamDataLZ4Compressor() override;

  // Collects input in the ring and emits a block whenever 65024 bytes are
  // collected or the ring end is reached; SyncFlush and FinishFlush emit the
  // pending block.
  void Push(const void* data, size_t length, int flush) override;
  void ResetCompression() override;
  uint32_t GetCompressionType() const override;

 private:
  struct State;
  void CompressBlockLocked();

  std::unique_ptr<State> m_State;
  std::unique_ptr<unsigned char[]> m_Ring;
  uint32_t m_BlockStart = 0;
  uint32_t m_WritePosition = 0;
};

// Fed by a peer: bounded by kDefaultDecompressionBound unless told otherwise.
// A block that does not decode (corrupt, longer than 65024 bytes, or not
// fitting before the ring end) fails the stream.
class StreamDataLZ4Decompressor : public StreamDataBase {
 public:
  explicit StreamDataLZ4Decompressor(
      std::optional<uint64_t> capacityBound = kDefaultDecompressionBound);
  ~StreamDataLZ4Decompressor() override;

  void Push(const void* data, size_t length, int flush) override;
  void ResetCompression() override;
  // The decompressing side answers None, as peers expect.
  uint32_t GetCompressionType() const override;

 private:
  struct State;
  // Decodes one block of `size` bytes; false (and the stream failed) when it
  // does not decode.
  bool DecodeBlockLocked(const unsigned char* block, uint32_t size);

  std::unique_ptr<State> m_State;
  std::unique_ptr<unsigned char[]> m_Ring;
  uint32_t m_WritePosition = 0;
  std::vector<unsigned char> m_Pending;
};

}  // namespace ksdatacompression
