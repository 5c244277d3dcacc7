#include "base/adaptive_stream_data.h"
#include "base/exception.h"
#include "base/logging.h"
#include "base/stream_data.h"
#include "base/stream_data_factory.h"
#include "base/stream_data_lz4.h"
#include "base/testing/capturing_log.h"
#include "base/tests/compression_test_util.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>

namespace ksdatacompression {
namespace {

using testing::Bytes;
using testing::PullAll;
using testing::PushChunks;
using testing::RandomBytes;
using testing::RunTool;
using testing::TextBytes;

// ---------------------------------------------------------------- standard codecs

struct Decoded {
  Bytes data;
  bool ok = false;
};

// zlib or gzip framing; ok when the data ends cleanly or is merely cut after a
// flush point.
Decoded InflateStandard(const Bytes& input, int windowBits = 47) {
  z_stream s{};
  Decoded result;
  if (inflateInit2(&s, windowBits) != Z_OK) {
    return result;
  }
  s.next_in = const_cast<Bytef*>(input.data());
  s.avail_in = static_cast<uInt>(input.size());
  unsigned char buffer[16384];
  int ret = Z_OK;
  do {
    s.next_out = buffer;
    s.avail_out = sizeof(buffer);
    ret = inflate(&s, Z_NO_FLUSH);
    result.data.insert(result.data.end(), buffer, buffer + (sizeof(buffer) - s.avail_out));
  } while (ret == Z_OK && (s.avail_in != 0 || s.avail_out == 0));
  result.ok = ret == Z_STREAM_END || ((ret == Z_OK || ret == Z_BUF_ERROR) && s.avail_in == 0);
  inflateEnd(&s);
  return result;
}

Decoded XzDecodeStandard(const Bytes& input) {
  lzma_stream s = LZMA_STREAM_INIT;
  Decoded result;
  if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK) {
    return result;
  }
  s.next_in = input.data();
  s.avail_in = input.size();
  unsigned char buffer[16384];
  lzma_ret ret = LZMA_OK;
  do {
    s.next_out = buffer;
    s.avail_out = sizeof(buffer);
    ret = lzma_code(&s, LZMA_RUN);
    result.data.insert(result.data.end(), buffer, buffer + (sizeof(buffer) - s.avail_out));
  } while (ret == LZMA_OK && (s.avail_in != 0 || s.avail_out == 0));
  result.ok = ret == LZMA_STREAM_END || (ret == LZMA_OK && s.avail_in == 0);
  lzma_end(&s);
  return result;
}

Bytes Deflate(const Bytes& input, int level, int windowBits) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&s, input.size()));
  s.next_in = const_cast<Bytef*>(input.data());
  s.avail_in = static_cast<uInt>(input.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

Bytes Compress(IStreamData& stream, const Bytes& input) {
  stream.Push(input.data(), input.size(), FinishFlush);
  return PullAll(stream);
}

Bytes Decompress(IStreamData& stream, const Bytes& input) {
  stream.Push(input.data(), input.size(), SyncFlush);
  return PullAll(stream);
}

// ---------------------------------------------------------------- modes and factory

TEST(CompressionModeTest, FamiliesAndSupportedSet) {
  const int families[] = {0, 1, 2, 2, 2, 2, 2, 2, 2, 0, 3, 4, 4, 0, 0};
  for (uint32_t mode = 0; mode < std::size(families); ++mode) {
    EXPECT_EQ(GetCompressionFamily(mode), families[mode]) << mode;
    const bool supported = mode != 0 && mode != 9 && mode <= 12;
    EXPECT_EQ(IsCompressionModeSupported(mode), supported) << mode;
  }
  EXPECT_EQ(GetSupportedCompressionModes(), 0x1DFEu);
  EXPECT_FALSE(IsCompressionModeSupported(64));
  EXPECT_EQ(GetCompressionFamily(0xFFFFFFFFu), 0);
  EXPECT_TRUE(IsSameCompressionFamily(ZLibLevel9, ZLibLevel0));
  EXPECT_TRUE(IsSameCompressionFamily(LzmaGood, LzmaFast));
  EXPECT_FALSE(IsSameCompressionFamily(LZ4, LzmaFast));
  EXPECT_FALSE(IsSameCompressionFamily(None, ZLibLevel6));
  // 9 and the unknown numbers share family 0.
  EXPECT_TRUE(IsSameCompressionFamily(9, 77));
}

TEST(StreamDataFactoryTest, CreatesStreamsByMode) {
  struct Case {
    uint32_t mode;
    int direction;
    bool adaptive;
    uint32_t reportedMode;  // 0: no stream
    bool bounded;
  };
  const Case cases[] = {
      {None, 0, false, None, false},          {None, 1, false, None, false},
      {ZLibLevel9, 0, false, ZLibLevel9, false}, {ZLibLevel1RLE, 1, false, ZLibLevel1RLE, true},
      {ZLibLevel0, 0, true, ZLibLevel0, false},  {kZLibGzipMode, 0, false, kZLibGzipMode, false},
      {LZ4, 0, false, LZ4, false},            {LZ4, 1, false, None, true},
      {LzmaGood, 0, false, LzmaGood, false},  {LzmaFast, 1, false, LzmaFast, true},
      {0, 0, false, 0, false},                {9, 0, false, 0, false},
      {14, 1, false, 0, false},               {0xFFFFFFFFu, 0, true, 0, false},
  };
  auto factory = StreamDataFactory::Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " direction " << c.direction);
    auto stream = factory->CreateStreamData(c.direction, c.mode, c.adaptive);
    if (c.reportedMode == 0) {
      EXPECT_EQ(stream, nullptr);
      continue;
    }
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->GetCompressionType(), c.reportedMode);
    EXPECT_EQ(dynamic_cast<AdaptiveStreamData*>(stream.get()) != nullptr, c.adaptive);
    auto* base = dynamic_cast<StreamDataBase*>(stream.get());
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->GetCapacityBound().has_value(), c.bounded);
    if (c.bounded) {
      EXPECT_EQ(*base->GetCapacityBound(), kDefaultDecompressionBound);
    }
  }
  // An adaptive stream always compresses, whatever the direction asked for.
  auto adaptive = factory->CreateStreamData(1, ZLibLevel6, true);
  const Bytes text = TextBytes(20000, 1);
  const Bytes packed = Compress(*adaptive, text);
  EXPECT_LT(packed.size(), text.size());
  EXPECT_EQ(InflateStandard(packed).data, text);
}

// ---------------------------------------------------------------- pass-through and buffer

TEST(StreamDataBaseTest, PullSkipPeekOnReadableBytes) {
  StreamDataBase stream;
  const Bytes input = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  stream.Push(input.data(), input.size(), NoFlush);
  stream.Push(nullptr, 0, SyncFlush);
  stream.Flush();
  EXPECT_EQ(stream.GetTotalIn(), 10u);
  EXPECT_EQ(stream.GetTotalOut(), 10u);

  unsigned char out[16] = {};
  EXPECT_TRUE(stream.Pull(out, 0));
  EXPECT_TRUE(stream.Peek(out, 0));
  EXPECT_FALSE(stream.Skip(0));
  EXPECT_FALSE(stream.Pull(out, 11));
  EXPECT_FALSE(stream.Peek(out, 11));
  EXPECT_FALSE(stream.Skip(11));
  EXPECT_EQ(stream.GetSize(), 10u);
  EXPECT_EQ(stream.GetTotalPulled(), 0u);

  ASSERT_TRUE(stream.Peek(out, 3));
  EXPECT_EQ(Bytes(out, out + 3), Bytes({1, 2, 3}));
  ASSERT_TRUE(stream.Pull(out, 3));
  EXPECT_EQ(Bytes(out, out + 3), Bytes({1, 2, 3}));
  ASSERT_TRUE(stream.Skip(2));
  const auto [data, size] = stream.GetData();
  EXPECT_EQ(Bytes(data, data + size), Bytes({6, 7, 8, 9, 10}));
  EXPECT_EQ(stream.GetTotalPulled(), 5u);

  stream.Clear();
  EXPECT_TRUE(stream.IsEmpty());
  EXPECT_EQ(stream.GetTotalPulled(), 5u);
  EXPECT_EQ(stream.GetTotalOut(), 10u);
  EXPECT_EQ(stream.GetCompressionType(), None);
  stream.SetCompressionType(LZ4);
  EXPECT_EQ(stream.GetCompressionType(), None);
  EXPECT_FALSE(stream.IsCompressionChangePending());
  EXPECT_FALSE(stream.IsFailed());
}

TEST(StreamDataBaseTest, CompactsBeforeGrowingByHalf) {
  StreamDataBase stream;
  const Bytes a = RandomBytes(20000, 1);
  const Bytes b = RandomBytes(15000, 2);
  const Bytes c = RandomBytes(40000, 3);
  Bytes expected;
  stream.Push(a.data(), a.size(), NoFlush);
  ASSERT_TRUE(stream.Skip(15000));
  // 5000 readable + 15000 fit in 32768 once the readable bytes move down.
  stream.Push(b.data(), b.size(), NoFlush);
  EXPECT_EQ(stream.GetCapacity(), StreamDataBase::kInitialCapacity);
  stream.Push(c.data(), c.size(), NoFlush);
  EXPECT_EQ(stream.GetCapacity(), (20000u + 40000u) * 3 / 2);
  expected.insert(expected.end(), a.begin() + 15000, a.end());
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(PullAll(stream), expected);
  EXPECT_EQ(stream.GetTotalIn(), stream.GetTotalOut());
}

TEST(StreamDataBaseTest, GrowthBeyondBoundThrowsAndKeepsStream) {
  StreamDataBase stream(40000);
  const Bytes first = RandomBytes(30000, 1);
  const Bytes second = RandomBytes(30000, 2);
  stream.Push(first.data(), first.size(), NoFlush);
  try {
    stream.Push(second.data(), second.size(), NoFlush);
    FAIL() << "no exception";
  } catch (const ksstd::CException& e) {
    EXPECT_STREQ(e.what(),
                 "ReOrganizeBuffer(): failed to increase buffer size, maximum allowed limit is exceeded, limit: "
                 "40000");
  }
  EXPECT_EQ(stream.GetTotalIn(), 30000u);
  EXPECT_EQ(PullAll(stream), first);
  // Once read, the same push fits.
  stream.Push(second.data(), second.size(), NoFlush);
  EXPECT_EQ(PullAll(stream), second);
}

TEST(StreamDataBaseTest, ResetDropsUnreadOutputWithWarning) {
  struct Case {
    std::shared_ptr<IStreamData> stream;
    const wchar_t* warning;
  };
  const wchar_t* kBase = L"StreamDataBase::ResetCompression(): stream was not empty!";
  const wchar_t* kZStream = L"StreamDataZStreamAPI::ResetCompression(): stream was not empty. OK on Presenter change.";
  const Case cases[] = {
      {std::make_shared<StreamDataBase>(), kBase},
      {std::make_shared<StreamDataLZ4Compressor>(), kBase},
      {std::make_shared<StreamDataZLib>(kCompress, ZLibLevel6), kZStream},
      {std::make_shared<StreamDataLZMA>(kCompress, LzmaFast), kZStream},
  };
  const Bytes text = TextBytes(5000, 3);
  for (const Case& c : cases) {
    ksstd::testing::CapturingLog log;
    c.stream->ResetCompression();
    EXPECT_EQ(log.Count(L"not empty"), 0u);
    c.stream->Push(text.data(), text.size(), SyncFlush);
    ASSERT_FALSE(c.stream->IsEmpty());
    const uint64_t out = c.stream->GetTotalOut();
    c.stream->ResetCompression();
    EXPECT_TRUE(log.Contains(c.warning, kslogging::Warning));
    EXPECT_TRUE(c.stream->IsEmpty());
    EXPECT_EQ(c.stream->GetTotalOut(), out);
    EXPECT_EQ(c.stream->GetTotalPulled(), 0u);
  }
}

// ---------------------------------------------------------------- round trips

struct RoundTripCase {
  uint32_t mode;
  size_t chunk;  // input pushed in chunks of this size
  int flush;     // on every chunk; NoFlush chunks end with one FinishFlush
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Every compressed unit decodes through our decompressor of the same mode,
// and, for zlib and LZMA, through the format's standard decoder. After each
// SyncFlush the receiver has everything pushed so far.
TEST_P(RoundTripTest, DecodesThroughOursAndTheStandardDecoder) {
  const RoundTripCase c = GetParam();
  auto factory = StreamDataFactory::Create();
  auto compressor = factory->CreateStreamData(kCompress, c.mode, false);
  auto decompressor = factory->CreateStreamData(kDecompress, c.mode, false);
  ASSERT_NE(compressor, nullptr);
  ASSERT_NE(decompressor, nullptr);

  const Bytes input = TextBytes(200000, c.mode);
  Bytes packed;
  Bytes unpacked;
  for (size_t at = 0; at < input.size(); at += c.chunk) {
    const size_t n = std::min(c.chunk, input.size() - at);
    compressor->Push(input.data() + at, n, c.flush);
    const Bytes part = PullAll(*compressor);
    packed.insert(packed.end(), part.begin(), part.end());
    decompressor->Push(part.data(), part.size(), NoFlush);
    const Bytes plain = PullAll(*decompressor);
    unpacked.insert(unpacked.end(), plain.begin(), plain.end());
    if (c.flush == SyncFlush) {
      ASSERT_EQ(unpacked.size(), at + n);
    }
  }
  if (c.flush != SyncFlush) {
    compressor->Push(nullptr, 0, FinishFlush);
    const Bytes part = PullAll(*compressor);
    packed.insert(packed.end(), part.begin(), part.end());
    decompressor->Push(part.data(), part.size(), SyncFlush);
    const Bytes plain = PullAll(*decompressor);
    unpacked.insert(unpacked.end(), plain.begin(), plain.end());
  }
  EXPECT_EQ(unpacked, input);
  EXPECT_FALSE(compressor->IsFailed());
  EXPECT_FALSE(decompressor->IsFailed());
  EXPECT_EQ(compressor->GetTotalIn(), input.size());
  EXPECT_EQ(compressor->GetTotalOut(), packed.size());
  EXPECT_EQ(decompressor->GetTotalIn(), packed.size());
  EXPECT_EQ(decompressor->GetTotalOut(), input.size());
  if (c.mode != ZLibLevel0 && c.mode != None) {
    // Run-length-only modes gain least on text.
    EXPECT_LT(packed.size(), input.size() * 3 / 4);
  }

  const int family = GetCompressionFamily(c.mode);
  if (family == 2 || c.mode == kZLibGzipMode) {
    const Decoded standard = InflateStandard(packed);
    EXPECT_TRUE(standard.ok);
    EXPECT_EQ(standard.data, input);
  } else if (family == 4) {
    const Decoded standard = XzDecodeStandard(packed);
    EXPECT_TRUE(standard.ok);
    EXPECT_EQ(standard.data, input);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RoundTripTest,
    ::testing::Values(RoundTripCase{None, 7000, SyncFlush}, RoundTripCase{ZLibLevel9, 16384, SyncFlush},
                      RoundTripCase{ZLibLevel6, 1000, SyncFlush}, RoundTripCase{ZLibLevel6, 200000, NoFlush},
                      RoundTripCase{ZLibLevel3, 70000, SyncFlush}, RoundTripCase{ZLibLevel3RLE, 5000, SyncFlush},
                      RoundTripCase{ZLibLevel1, 33333, NoFlush}, RoundTripCase{ZLibLevel1RLE, 16384, SyncFlush},
                      RoundTripCase{ZLibLevel0, 100000, SyncFlush}, RoundTripCase{kZLibGzipMode, 9000, SyncFlush},
                      RoundTripCase{LZ4, 16384, SyncFlush}, RoundTripCase{LZ4, 30000, NoFlush},
                      RoundTripCase{LzmaGood, 65536, SyncFlush}, RoundTripCase{LzmaFast, 4000, SyncFlush},
                      RoundTripCase{LzmaFast, 200000, NoFlush}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
      return "Mode" + std::to_string(info.param.mode) + "Chunk" + std::to_string(info.param.chunk) +
             (info.param.flush == SyncFlush ? "Sync" : "NoFlush");
    });

TEST(ZStreamTest, ModeChangeTakesEffectAtReset) {
  struct Case {
    std::shared_ptr<IStreamData> compressor;
    std::shared_ptr<IStreamData> decompressor;
    uint32_t from;
    uint32_t to;
  };
  const Case cases[] = {
      {std::make_shared<StreamDataZLib>(kCompress, ZLibLevel0), std::make_shared<StreamDataZLib>(kDecompress, ZLibLevel0),
       ZLibLevel0, ZLibLevel9},
      {std::make_shared<StreamDataZLib>(kCompress, ZLibLevel6), std::make_shared<StreamDataZLib>(kDecompress, ZLibLevel6),
       ZLibLevel6, kZLibGzipMode},
      {std::make_shared<StreamDataLZMA>(kCompress, LzmaFast), std::make_shared<StreamDataLZMA>(kDecompress, LzmaFast),
       LzmaFast, LzmaGood},
  };
  const Bytes text = TextBytes(60000, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const Bytes before = Decompress(*c.decompressor, Compress(*c.compressor, text));
    EXPECT_EQ(before, text);
    c.compressor->SetCompressionType(c.to);
    EXPECT_EQ(c.compressor->GetCompressionType(), c.to);
    c.compressor->ResetCompression();
    c.decompressor->ResetCompression();
    const Bytes packed = Compress(*c.compressor, text);
    EXPECT_EQ(Decompress(*c.decompressor, packed), text);
    if (c.to == kZLibGzipMode) {
      ASSERT_GE(packed.size(), 2u);
      EXPECT_EQ(packed[0], 0x1F);
      EXPECT_EQ(packed[1], 0x8B);
    }
    if (c.from == ZLibLevel0) {
      EXPECT_LT(packed.size(), text.size() / 2);
    }
  }
}

TEST(ZStreamTest, InvalidFlushOptionIsLoggedAndTreatedAsNoFlush) {
  const Bytes text = TextBytes(10000, 9);
  struct Case {
    std::shared_ptr<IStreamData> stream;
    const wchar_t* message;
  };
  const Case cases[] = {
      {std::make_shared<StreamDataZLib>(kCompress, ZLibLevel6), L"ZLib: Invalid FlushOptions: 7: defaulting to Z_NO_FLUSH."},
      {std::make_shared<StreamDataLZMA>(kCompress, LzmaFast), L"LZMA: Invalid FlushOptions: 7: defaulting to LZMA_RUN."},
  };
  for (const Case& c : cases) {
    ksstd::testing::CapturingLog log;
    c.stream->Push(text.data(), text.size(), 7);
    EXPECT_TRUE(log.Contains(c.message, kslogging::Error));
    EXPECT_FALSE(c.stream->IsFailed());
    // Nothing was flushed: a flush still delivers the whole text.
    c.stream->Push(nullptr, 0, FinishFlush);
    const Bytes packed = PullAll(*c.stream);
    const Decoded decoded = c.message[0] == L'Z' ? InflateStandard(packed) : XzDecodeStandard(packed);
    EXPECT_EQ(decoded.data, text);
  }
}

// ---------------------------------------------------------------- interoperation with standard tools

TEST(ZLibInteropTest, StandardOutputDecodesThroughOurDecompressor) {
  const Bytes text = TextBytes(150000, 11);
  Bytes compressed2(compressBound(text.size()));
  uLongf size = compressed2.size();
  ASSERT_EQ(compress2(compressed2.data(), &size, text.data(), text.size(), 9), Z_OK);
  compressed2.resize(size);

  struct Case {
    const char* name;
    Bytes packed;
  };
  const Case cases[] = {
      {"compress2", compressed2},
      {"deflate", Deflate(text, 1, 15)},
      {"deflate gzip", Deflate(text, 6, 31)},
      {"gzip -c", RunTool("gzip -c", text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDataZLib ours(kDecompress, ZLibLevel6);
    // Fed in odd pieces to cross every internal boundary.
    Bytes out = PushChunks(ours, c.packed, 777, NoFlush);
    ours.Flush();
    const Bytes rest = PullAll(ours);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, text);
    EXPECT_FALSE(ours.IsFailed());
  }
}

TEST(ZLibInteropTest, GzipModeDecodesWithZlibGzipModeAndGzipTool) {
  const Bytes text = TextBytes(120000, 12);
  StreamDataZLib ours(kCompress, kZLibGzipMode);
  Bytes packed = PushChunks(ours, text, 40000, SyncFlush);
  ours.Push(nullptr, 0, FinishFlush);
  const Bytes tail = PullAll(ours);
  packed.insert(packed.end(), tail.begin(), tail.end());

  const Decoded gzipOnly = InflateStandard(packed, 31);
  EXPECT_TRUE(gzipOnly.ok);
  EXPECT_EQ(gzipOnly.data, text);
  EXPECT_EQ(RunTool("gzip -dc", packed), text);
}

TEST(LzmaInteropTest, OurOutputDecodesWithXzTool) {
  const Bytes text = TextBytes(150000, 13);
  for (uint32_t mode : {LzmaGood, LzmaFast}) {
    SCOPED_TRACE(mode);
    StreamDataLZMA ours(kCompress, mode);
    Bytes packed = PushChunks(ours, text, 50000, SyncFlush);
    ours.Push(nullptr, 0, FinishFlush);
    const Bytes tail = PullAll(ours);
    packed.insert(packed.end(), tail.begin(), tail.end());
    EXPECT_EQ(RunTool("xz -dc", packed), text);
  }
}

TEST(LzmaInteropTest, StandardOutputDecodesThroughOurDecompressor) {
  const Bytes text = TextBytes(150000, 14);
  Bytes easy(lzma_stream_buffer_bound(text.size()));
  {
    lzma_stream s = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_easy_encoder(&s, 1, LZMA_CHECK_CRC32), LZMA_OK);
    s.next_in = text.data();
    s.avail_in = text.size();
    s.next_out = easy.data();
    s.avail_out = easy.size();
    ASSERT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    easy.resize(s.total_out);
    lzma_end(&s);
  }
  struct Case {
    const char* name;
    Bytes packed;
  };
  const Case cases[] = {{"lzma_easy_encoder", easy}, {"xz -c", RunTool("xz -c", text)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDataLZMA ours(kDecompress, LzmaFast);
    Bytes out = PushChunks(ours, c.packed, 1000, NoFlush);
    ours.Flush();
    const Bytes rest = PullAll(ours);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, text);
    EXPECT_FALSE(ours.IsFailed());
  }
}

// ---------------------------------------------------------------- failures

// After a codec error the stream takes nothing until it is reset, and a
// reset makes it usable again.
void ExpectFailedUntilReset(IStreamData& stream, const Bytes& validUnit, const Bytes& expected) {
  EXPECT_TRUE(stream.IsFailed());
  stream.Clear();
  const uint64_t totalIn = stream.GetTotalIn();
  stream.Push(validUnit.data(), validUnit.size(), SyncFlush);
  EXPECT_EQ(stream.GetTotalIn(), totalIn);
  EXPECT_TRUE(stream.IsEmpty());

  stream.ResetCompression();
  EXPECT_FALSE(stream.IsFailed());
  EXPECT_EQ(Decompress(stream, validUnit), expected);
  EXPECT_FALSE(stream.IsFailed());
}

TEST(CompressionFailureTest, CorruptZlibDataFailsTheStream) {
  const Bytes text = TextBytes(50000, 21);
  const Bytes packed = Deflate(text, 6, 15);
  struct Case {
    const char* name;
    size_t offset;
  };
  const Case cases[] = {{"header", 0}, {"middle", packed.size() / 2}, {"check value", packed.size() - 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    Bytes corrupt = packed;
    corrupt[c.offset] ^= 0x55;
    StreamDataZLib stream(kDecompress, ZLibLevel6);
    stream.Push(corrupt.data(), corrupt.size(), SyncFlush);
    EXPECT_TRUE(log.Contains(L"ZLib: inflate/deflate result: -3", kslogging::Error));
    ExpectFailedUntilReset(stream, packed, text);
  }
}

TEST(CompressionFailureTest, DataBehindTheEndOfAZlibStreamFailsInsteadOfLooping) {
  const Bytes text = TextBytes(20000, 22);
  Bytes packed = Deflate(text, 6, 15);
  const Bytes garbage = RandomBytes(100, 1);
  packed.insert(packed.end(), garbage.begin(), garbage.end());
  for (int flush : {NoFlush, SyncFlush}) {
    StreamDataZLib stream(kDecompress, ZLibLevel6);
    stream.Push(packed.data(), packed.size(), flush);
    EXPECT_EQ(PullAll(stream), text);
    EXPECT_TRUE(stream.IsFailed());
  }
}

TEST(CompressionFailureTest, CorruptXzDataFailsTheStream) {
  const Bytes text = TextBytes(50000, 23);
  const Bytes packed = RunTool("xz -c", text);
  struct Case {
    const char* name;
    size_t offset;
  };
  const Case cases[] = {{"magic", 1}, {"middle", packed.size() / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    Bytes corrupt = packed;
    corrupt[c.offset] ^= 0x55;
    StreamDataLZMA stream(kDecompress, LzmaFast);
    stream.Push(corrupt.data(), corrupt.size(), SyncFlush);
    EXPECT_TRUE(log.Contains(L"LZMAStreamCompress::ProcessData(): error", kslogging::Error));
    ExpectFailedUntilReset(stream, packed, text);
  }
}

TEST(CompressionFailureTest, XzDecoderRefusesAHugeDictionary) {
  // A small stream of our own whose block header is rewritten to announce a
  // 96 MiB dictionary, its header check value fixed up.
  const Bytes text = TextBytes(10000, 24);
  StreamDataLZMA compressor(kCompress, LzmaFast);
  Bytes packed = Compress(compressor, text);
  constexpr size_t kBlockHeader = 12;  // behind the stream header
  const size_t headerSize = (static_cast<size_t>(packed[kBlockHeader]) + 1) * 4;
  ASSERT_EQ(packed[kBlockHeader + 1], 0x00);  // one filter, no sizes
  ASSERT_EQ(packed[kBlockHeader + 2], 0x21);  // LZMA2
  ASSERT_EQ(packed[kBlockHeader + 3], 0x01);  // one property byte
  packed[kBlockHeader + 4] = 29;              // dictionary 3 << 25
  const uint32_t crc = lzma_crc32(packed.data() + kBlockHeader, headerSize - 4, 0);
  for (int i = 0; i < 4; ++i) {
    packed[kBlockHeader + headerSize - 4 + i] = static_cast<unsigned char>(crc >> (8 * i));
  }
  ASSERT_TRUE(XzDecodeStandard(packed).ok);  // still a valid stream without a limit

  ksstd::testing::CapturingLog log;
  StreamDataLZMA stream(kDecompress, LzmaFast);
  stream.Push(packed.data(), packed.size(), SyncFlush);
  EXPECT_TRUE(stream.IsFailed());
  EXPECT_TRUE(stream.IsEmpty());
  EXPECT_TRUE(log.Contains(L"LZMAStreamCompress::ProcessData(): error " + std::to_wstring(LZMA_MEMLIMIT_ERROR)));
}

TEST(CompressionFailureTest, ZlibBombStopsAtTheCapacityBound) {
  const Bytes zeros(8 * 1024 * 1024, 0);
  const Bytes bomb = Deflate(zeros, 9, 15);
  ASSERT_LT(bomb.size(), 20000u);
  constexpr uint64_t kBound = 1024 * 1024;
  ksstd::testing::CapturingLog log;
  StreamDataZLib stream(kDecompress, ZLibLevel6, kBound);
  stream.Push(bomb.data(), bomb.size(), SyncFlush);
  EXPECT_TRUE(stream.IsFailed());
  EXPECT_LE(stream.GetCapacity(), kBound);
  EXPECT_LE(stream.GetSize(), kBound);
  EXPECT_TRUE(log.Contains(L"maximum allowed limit is exceeded, limit: 1048576", kslogging::Error));
  // What came out before the bound is genuine.
  const auto [data, size] = stream.GetData();
  EXPECT_TRUE(std::all_of(data, data + size, [](unsigned char b) { return b == 0; }));
  // A consumer that keeps pulling gets the whole unit through the same bound.
  stream.ResetCompression();
  const Bytes out = PushChunks(stream, bomb, 256, SyncFlush);
  EXPECT_FALSE(stream.IsFailed());
  EXPECT_EQ(out.size(), zeros.size());
}

}  // namespace
}  // namespace ksdatacompression
