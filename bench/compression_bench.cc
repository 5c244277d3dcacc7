// Compression streams against their libraries called directly on the same
// data in the same run: 4 MiB of semi-compressible data pushed in 16 KiB
// chunks, each with a sync flush. Counters: "ratio" (compressed / input) and,
// on the stream benchmarks, "speed_vs_direct" (stream MB/s / direct MB/s of
// the same codec, measured just before).

#include "base/stream_data.h"
#include "base/stream_data_lz4.h"

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using ksdatacompression::IStreamData;
using Bytes = std::vector<unsigned char>;

constexpr size_t kDataSize = 4 * 1024 * 1024;
constexpr size_t kChunk = 16 * 1024;

// Log-like text with random numbers and, now and then, a run of random bytes:
// compresses to roughly a third with zlib.
const Bytes& Data() {
  static const Bytes data = [] {
    static const char* const kWords[] = {"sensor ", "reading ", "value=", "temperature ", "ok\n", "state ",
                                         "device-", "alpha ", "gateway ", "uplink ", "error ", "ts="};
    std::mt19937 engine(42);
    Bytes bytes;
    bytes.reserve(kDataSize + 64);
    while (bytes.size() < kDataSize) {
      if (engine() % 64 == 0) {
        for (int i = 0; i < 48; ++i) {
          bytes.push_back(static_cast<unsigned char>(engine()));
        }
      }
      const std::string word = kWords[engine() % std::size(kWords)];
      bytes.insert(bytes.end(), word.begin(), word.end());
      if (engine() % 3 == 0) {
        const std::string number = std::to_string(engine() % 100000) + " ";
        bytes.insert(bytes.end(), number.begin(), number.end());
      }
    }
    bytes.resize(kDataSize);
    return bytes;
  }();
  return data;
}

// Direct throughput per codec, for the stream benchmark that follows.
std::map<std::string, double>& DirectSpeeds() {
  static std::map<std::string, double> speeds;
  return speeds;
}

struct Timer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

void Report(benchmark::State& state, const std::string& codec, bool direct, uint64_t compressed, double seconds) {
  const double bytes = static_cast<double>(state.iterations()) * kDataSize;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["ratio"] = static_cast<double>(compressed) / kDataSize;
  const double speed = bytes / seconds;
  if (direct) {
    DirectSpeeds()[codec] = speed;
  } else if (auto it = DirectSpeeds().find(codec); it != DirectSpeeds().end()) {
    state.counters["speed_vs_direct"] = speed / it->second;
  }
}

// ---------------------------------------------------------------- streams

uint64_t CompressThroughStream(IStreamData& stream, const Bytes& data) {
  uint64_t compressed = 0;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    stream.Push(data.data() + at, kChunk, ksdatacompression::SyncFlush);
    compressed += stream.GetSize();
    stream.Clear();
  }
  stream.ResetCompression();
  return compressed;
}

void StreamBench(benchmark::State& state, const std::string& codec, IStreamData& stream) {
  const Bytes& data = Data();
  uint64_t compressed = 0;
  Timer timer;
  for (auto _ : state) {
    compressed = CompressThroughStream(stream, data);
  }
  Report(state, codec, false, compressed, timer.Seconds());
}

void BM_Stream_ZLib6(benchmark::State& state) {
  ksdatacompression::StreamDataZLib stream(ksdatacompression::kCompress, ksdatacompression::ZLibLevel6);
  StreamBench(state, "zlib6", stream);
}
void BM_Stream_ZLib1(benchmark::State& state) {
  ksdatacompression::StreamDataZLib stream(ksdatacompression::kCompress, ksdatacompression::ZLibLevel1);
  StreamBench(state, "zlib1", stream);
}
void BM_Stream_LZ4(benchmark::State& state) {
  ksdatacompression::StreamDataLZ4Compressor stream;
  StreamBench(state, "lz4", stream);
}
void BM_Stream_LzmaFast(benchmark::State& state) {
  ksdatacompression::StreamDataLZMA stream(ksdatacompression::kCompress, ksdatacompression::LzmaFast);
  StreamBench(state, "lzmafast", stream);
}

void BM_Stream_Inflate(benchmark::State& state) {
  const Bytes& data = Data();
  ksdatacompression::StreamDataZLib compressor(ksdatacompression::kCompress, ksdatacompression::ZLibLevel6);
  std::vector<Bytes> chunks;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    compressor.Push(data.data() + at, kChunk, ksdatacompression::SyncFlush);
    const auto [p, n] = compressor.GetData();
    chunks.emplace_back(p, p + n);
    compressor.Clear();
  }
  ksdatacompression::StreamDataZLib stream(ksdatacompression::kDecompress, ksdatacompression::ZLibLevel6);
  uint64_t compressed = 0;
  Timer timer;
  for (auto _ : state) {
    compressed = 0;
    for (const Bytes& chunk : chunks) {
      stream.Push(chunk.data(), chunk.size(), ksdatacompression::SyncFlush);
      compressed += chunk.size();
      stream.Clear();
    }
    stream.ResetCompression();
  }
  Report(state, "inflate", false, compressed, timer.Seconds());
}

// ---------------------------------------------------------------- direct

void BM_Direct_ZLib(benchmark::State& state, const std::string& codec, int level) {
  const Bytes& data = Data();
  Bytes out(kChunk * 2);
  uint64_t compressed = 0;
  Timer timer;
  for (auto _ : state) {
    z_stream s{};
    deflateInit2(&s, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    compressed = 0;
    for (size_t at = 0; at < data.size(); at += kChunk) {
      s.next_in = const_cast<Bytef*>(data.data() + at);
      s.avail_in = kChunk;
      do {
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        deflate(&s, Z_SYNC_FLUSH);
        compressed += out.size() - s.avail_out;
      } while (s.avail_out == 0);
    }
    deflateEnd(&s);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, codec, true, compressed, timer.Seconds());
}

void BM_Direct_ZLib6(benchmark::State& state) { BM_Direct_ZLib(state, "zlib6", 6); }
void BM_Direct_ZLib1(benchmark::State& state) { BM_Direct_ZLib(state, "zlib1", 1); }

void BM_Direct_LZ4(benchmark::State& state) {
  const Bytes& data = Data();
  std::vector<char> ring(ksdatacompression::kLz4RingSize);
  std::vector<char> out(LZ4_COMPRESSBOUND(kChunk) + 2);
  uint64_t compressed = 0;
  Timer timer;
  for (auto _ : state) {
    LZ4_stream_t* lz4 = LZ4_createStream();
    size_t position = 0;
    compressed = 0;
    for (size_t at = 0; at < data.size(); at += kChunk) {
      // Streaming input must stay in place for the next block: copy it into
      // the ring, as the stream does.
      std::memcpy(ring.data() + position, data.data() + at, kChunk);
      const int n = LZ4_compress_fast_continue(lz4, ring.data() + position, out.data() + 2, kChunk,
                                               static_cast<int>(out.size()) - 2, 1);
      out[0] = static_cast<char>(n & 0xFF);
      out[1] = static_cast<char>(n >> 8);
      compressed += static_cast<uint64_t>(n) + 2;
      position += kChunk;
      if (position == ring.size()) {
        position = 0;
      }
    }
    LZ4_freeStream(lz4);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, "lz4", true, compressed, timer.Seconds());
}

void BM_Direct_LzmaFast(benchmark::State& state) {
  const Bytes& data = Data();
  Bytes out(kChunk * 2);
  uint64_t compressed = 0;
  Timer timer;
  for (auto _ : state) {
    lzma_options_lzma options{};
    options.dict_size = 256u * 1024;
    options.mode = LZMA_MODE_FAST;
    options.nice_len = 128;
    options.mf = LZMA_MF_HC3;
    options.depth = 8;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_encoder(&s, filters, LZMA_CHECK_NONE) != LZMA_OK) {
      state.SkipWithError("lzma_stream_encoder failed");
      break;
    }
    compressed = 0;
    for (size_t at = 0; at < data.size(); at += kChunk) {
      s.next_in = data.data() + at;
      s.avail_in = kChunk;
      lzma_ret ret = LZMA_OK;
      do {
        s.next_out = out.data();
        s.avail_out = out.size();
        ret = lzma_code(&s, LZMA_SYNC_FLUSH);
        compressed += out.size() - s.avail_out;
      } while (ret == LZMA_OK);
    }
    lzma_end(&s);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, "lzmafast", true, compressed, timer.Seconds());
}

void BM_Direct_Inflate(benchmark::State& state) {
  const Bytes& data = Data();
  std::vector<Bytes> chunks;
  {
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(kChunk * 2);
    for (size_t at = 0; at < data.size(); at += kChunk) {
      s.next_in = const_cast<Bytef*>(data.data() + at);
      s.avail_in = kChunk;
      s.next_out = out.data();
      s.avail_out = static_cast<uInt>(out.size());
      deflate(&s, Z_SYNC_FLUSH);
      chunks.emplace_back(out.begin(), out.begin() + static_cast<long>(out.size() - s.avail_out));
    }
    deflateEnd(&s);
  }
  Bytes out(kChunk * 2);
  uint64_t compressed = 0;
  Timer timer;
  for (auto _ : state) {
    z_stream s{};
    inflateInit2(&s, 47);
    compressed = 0;
    for (const Bytes& chunk : chunks) {
      s.next_in = const_cast<Bytef*>(chunk.data());
      s.avail_in = static_cast<uInt>(chunk.size());
      compressed += chunk.size();
      do {
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        inflate(&s, Z_SYNC_FLUSH);
      } while (s.avail_out == 0);
    }
    inflateEnd(&s);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, "inflate", true, compressed, timer.Seconds());
}

}  // namespace

// Each direct run comes first so that the stream run can relate to it.
BENCHMARK(BM_Direct_ZLib6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream_ZLib6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct_ZLib1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream_ZLib1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct_LZ4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream_LZ4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct_LzmaFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream_LzmaFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct_Inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream_Inflate)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
