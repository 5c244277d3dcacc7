#include "base/stream_data_lz4.h"
#include "base/testing/capturing_log.h"
#include "base/tests/compression_test_util.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <memory>

namespace ksdatacompression {
namespace {

using testing::Bytes;
using testing::PullAll;
using testing::PushChunks;
using testing::RandomBytes;
using testing::TextBytes;

void AppendBlock(Bytes& out, const char* block, int size) {
  out.push_back(static_cast<unsigned char>(size & 0xFF));
  out.push_back(static_cast<unsigned char>(size >> 8));
  out.insert(out.end(), block, block + size);
}

// The framing written with the library's streaming API directly: blocks of at
// most `chunk` bytes in a 128 KiB ring, cut at the ring end.
Bytes EncodeStandard(const Bytes& input, size_t chunk) {
  std::unique_ptr<LZ4_stream_t, decltype(&LZ4_freeStream)> state(LZ4_createStream(), &LZ4_freeStream);
  std::vector<char> ring(kLz4RingSize);
  std::vector<char> block(LZ4_COMPRESSBOUND(kLz4MaxBlockSize));
  size_t position = 0;
  Bytes out;
  for (size_t at = 0; at < input.size();) {
    const size_t n = std::min({chunk, size_t{kLz4MaxBlockSize}, ring.size() - position, input.size() - at});
    std::memcpy(ring.data() + position, input.data() + at, n);
    const int size = LZ4_compress_fast_continue(state.get(), ring.data() + position, block.data(),
                                                static_cast<int>(n), static_cast<int>(block.size()), 1);
    EXPECT_GT(size, 0);
    AppendBlock(out, block.data(), size);
    position += n;
    if (position == ring.size()) {
      position = 0;
    }
    at += n;
  }
  return out;
}

struct StandardDecoded {
  Bytes data;
  std::vector<int> blockSizes;  // uncompressed size of each block
  bool ok = true;
};

// Decodes the framing with the library's streaming API directly.
StandardDecoded DecodeStandard(const Bytes& packed) {
  std::unique_ptr<LZ4_streamDecode_t, decltype(&LZ4_freeStreamDecode)> state(LZ4_createStreamDecode(),
                                                                            &LZ4_freeStreamDecode);
  std::vector<char> ring(kLz4RingSize);
  size_t position = 0;
  StandardDecoded result;
  size_t at = 0;
  while (at + 2 <= packed.size()) {
    const size_t size = packed[at] | (packed[at + 1] << 8);
    if (at + 2 + size > packed.size()) {
      break;
    }
    const int n = LZ4_decompress_safe_continue(state.get(), reinterpret_cast<const char*>(packed.data() + at + 2),
                                               ring.data() + position, static_cast<int>(size),
                                               static_cast<int>(ring.size() - position));
    if (n <= 0) {
      result.ok = false;
      return result;
    }
    result.data.insert(result.data.end(), ring.data() + position, ring.data() + position + n);
    result.blockSizes.push_back(n);
    position += static_cast<size_t>(n);
    if (position == ring.size()) {
      position = 0;
    }
    at += 2 + size;
  }
  result.ok = at == packed.size();
  return result;
}

TEST(Lz4StreamTest, BlocksAreCutAtTheBlockLimitAndTheRingEnd) {
  const Bytes input = TextBytes(200000, 1);
  StreamDataLZ4Compressor compressor;
  compressor.Push(input.data(), input.size(), NoFlush);
  EXPECT_EQ(compressor.GetTotalIn(), 200000u);
  Bytes packed = PullAll(compressor);
  StandardDecoded decoded = DecodeStandard(packed);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.blockSizes, std::vector<int>({65024, 65024, 1024, 65024}));

  compressor.Flush();
  const Bytes tail = PullAll(compressor);
  packed.insert(packed.end(), tail.begin(), tail.end());
  decoded = DecodeStandard(packed);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.blockSizes, std::vector<int>({65024, 65024, 1024, 65024, 3904}));
  EXPECT_EQ(decoded.data, input);
  EXPECT_EQ(compressor.GetTotalOut(), packed.size());
  // A flush with nothing pending adds no empty block.
  compressor.Push(nullptr, 0, FinishFlush);
  EXPECT_TRUE(compressor.IsEmpty());
}

// Many flushed pushes of uneven sizes wrap the ring several times; the
// library's own decoder must agree with ours.
TEST(Lz4StreamTest, OurOutputDecodesWithTheLibraryAcrossRingWraps) {
  const Bytes input = TextBytes(700000, 2);
  StreamDataLZ4Compressor compressor;
  StreamDataLZ4Decompressor decompressor;
  Bytes packed;
  Bytes ours;
  const size_t sizes[] = {1, 70000, 12345, 65024, 100, 40000};
  size_t at = 0;
  for (size_t i = 0; at < input.size(); ++i) {
    const size_t n = std::min(sizes[i % std::size(sizes)], input.size() - at);
    compressor.Push(input.data() + at, n, i % 3 == 2 ? NoFlush : SyncFlush);
    at += n;
    const Bytes part = PullAll(compressor);
    packed.insert(packed.end(), part.begin(), part.end());
    decompressor.Push(part.data(), part.size(), NoFlush);
    const Bytes plain = PullAll(decompressor);
    ours.insert(ours.end(), plain.begin(), plain.end());
  }
  compressor.Flush();
  const Bytes tail = PullAll(compressor);
  packed.insert(packed.end(), tail.begin(), tail.end());
  decompressor.Push(tail.data(), tail.size(), NoFlush);
  const Bytes plain = PullAll(decompressor);
  ours.insert(ours.end(), plain.begin(), plain.end());

  const StandardDecoded standard = DecodeStandard(packed);
  EXPECT_TRUE(standard.ok);
  EXPECT_EQ(standard.data, input);
  EXPECT_EQ(ours, input);
  EXPECT_FALSE(decompressor.IsFailed());
}

TEST(Lz4StreamTest, LibraryOutputDecodesThroughOurDecompressor) {
  const Bytes input = TextBytes(500000, 3);
  for (size_t chunk : {size_t{1000}, size_t{16384}, size_t{65024}}) {
    SCOPED_TRACE(chunk);
    const Bytes packed = EncodeStandard(input, chunk);
    StreamDataLZ4Decompressor decompressor;
    // Uneven pieces so that lengths and blocks are split between pushes.
    EXPECT_EQ(PushChunks(decompressor, packed, 4097, NoFlush), input);
    EXPECT_FALSE(decompressor.IsFailed());
    EXPECT_EQ(decompressor.GetTotalIn(), packed.size());
    EXPECT_EQ(decompressor.GetTotalOut(), input.size());
  }
}

TEST(Lz4StreamTest, ABlockSplitOverTwoPushesComesOutWithTheSecond) {
  const Bytes input = TextBytes(30000, 4);
  const Bytes packed = EncodeStandard(input, 65024);
  ASSERT_EQ(packed.size(), 2u + (packed[0] | (packed[1] << 8)));
  for (size_t split : {size_t{1}, size_t{2}, size_t{3}, packed.size() - 1}) {
    SCOPED_TRACE(split);
    StreamDataLZ4Decompressor decompressor;
    decompressor.Push(packed.data(), split, SyncFlush);
    EXPECT_TRUE(decompressor.IsEmpty());
    EXPECT_EQ(decompressor.GetTotalIn(), split);
    decompressor.Push(packed.data() + split, packed.size() - split, SyncFlush);
    EXPECT_EQ(PullAll(decompressor), input);
  }
  // One byte at a time.
  StreamDataLZ4Decompressor decompressor;
  const Bytes twoBlocks = EncodeStandard(input, 15000);
  EXPECT_EQ(PushChunks(decompressor, twoBlocks, 1, NoFlush), input);
}

TEST(Lz4StreamTest, ResetStartsAFreshUnitOnBothSides) {
  const Bytes first = TextBytes(90000, 5);
  const Bytes second = TextBytes(50000, 6);
  StreamDataLZ4Compressor compressor;
  StreamDataLZ4Decompressor decompressor;
  compressor.Push(first.data(), first.size(), SyncFlush);
  decompressor.Push(compressor.GetData().first, compressor.GetSize(), NoFlush);
  compressor.Clear();
  EXPECT_EQ(PullAll(decompressor), first);
  // Pending input and dictionary are forgotten.
  compressor.Push(first.data(), 1000, NoFlush);
  compressor.ResetCompression();
  decompressor.ResetCompression();
  compressor.Push(second.data(), second.size(), SyncFlush);
  const Bytes packed = PullAll(compressor);
  EXPECT_EQ(DecodeStandard(packed).data, second);
  decompressor.Push(packed.data(), packed.size(), NoFlush);
  EXPECT_EQ(PullAll(decompressor), second);
}

TEST(Lz4StreamTest, UndecodableBlocksFailTheStreamUntilReset) {
  const Bytes valid = EncodeStandard(TextBytes(20000, 7), 65024);
  const Bytes validPlain = TextBytes(20000, 7);

  // One block holding more than the framing allows.
  const Bytes large = TextBytes(70000, 8);
  std::vector<char> block(LZ4_compressBound(static_cast<int>(large.size())));
  const int largeSize = LZ4_compress_default(reinterpret_cast<const char*>(large.data()), block.data(),
                                             static_cast<int>(large.size()), static_cast<int>(block.size()));
  ASSERT_GT(largeSize, 0);
  ASSERT_LT(largeSize, 65536);
  Bytes oversized;
  AppendBlock(oversized, block.data(), largeSize);

  Bytes bogus = RandomBytes(502, 9);
  bogus[0] = 0xF4;
  bogus[1] = 0x01;  // 500 bytes follow

  // A valid block followed by a second one that refers back 60000 bytes, far
  // beyond the 20000 bytes the receiver has.
  Bytes badReference = valid;
  // One literal, then a match at offset 60000.
  const Bytes tail = {0x04, 0x00, 0x10, 'a', 0x60, 0xEA};
  badReference.insert(badReference.end(), tail.begin(), tail.end());

  struct Case {
    const char* name;
    Bytes packed;
    size_t goodOutput;  // bytes produced before the bad block
  };
  const Case cases[] = {
      {"empty block", {0x00, 0x00}, 0},
      {"random block", bogus, 0},
      {"block above 65024 bytes", oversized, 0},
      {"reference before the start", badReference, validPlain.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    StreamDataLZ4Decompressor decompressor;
    decompressor.Push(c.packed.data(), c.packed.size(), NoFlush);
    EXPECT_TRUE(decompressor.IsFailed());
    EXPECT_TRUE(log.Contains(L"DecompressLZ4 error", kslogging::Error));
    EXPECT_EQ(decompressor.GetSize(), c.goodOutput);
    decompressor.Clear();

    decompressor.Push(valid.data(), valid.size(), NoFlush);
    EXPECT_TRUE(decompressor.IsEmpty());
    decompressor.ResetCompression();
    EXPECT_FALSE(decompressor.IsFailed());
    decompressor.Push(valid.data(), valid.size(), NoFlush);
    EXPECT_EQ(PullAll(decompressor), validPlain);
  }
}

TEST(Lz4StreamTest, OutputBeyondTheBoundFailsTheStream) {
  const Bytes input = RandomBytes(60000, 10);
  const Bytes packed = EncodeStandard(input, 30000);
  StreamDataLZ4Decompressor decompressor(40000);
  decompressor.Push(packed.data(), packed.size(), NoFlush);
  EXPECT_TRUE(decompressor.IsFailed());
  EXPECT_EQ(decompressor.GetSize(), 30000u);
  // A consumer that keeps up stays within the bound.
  decompressor.ResetCompression();
  EXPECT_EQ(PushChunks(decompressor, packed, 20000, NoFlush), input);
  EXPECT_FALSE(decompressor.IsFailed());
}

}  // namespace
}  // namespace ksdatacompression
