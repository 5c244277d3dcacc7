// CRC-32 over a 64 MiB file: through the file stream (IOFileStream::CRC32)
// against zlib's crc32 over the same file read in the same 64 KiB blocks,
// in the same run. The file is written once and stays in the page cache, so
// both sides measure checksum and read overhead, not the disk.
// Counters: "speed_vs_zlib" on the stream benchmark (stream MB/s / zlib
// MB/s); the ratio is printed again at the end.

#include "system/files/io_file_stream.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kFileSize = 64 * 1024 * 1024;
constexpr std::size_t kBlock = 65536;

struct BenchFile {
  std::string path;
  std::uint32_t expected = 0;
  BenchFile() {
    path = (std::filesystem::temp_directory_path() / ("ks-files-bench-" + std::to_string(::getpid()))).string();
    std::vector<char> bytes(kFileSize);
    std::mt19937_64 engine(11);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const std::uint64_t word = engine();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    expected = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), kFileSize));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~BenchFile() { std::filesystem::remove(path); }
};

const BenchFile& File() {
  static const BenchFile file;
  return file;
}

struct Speeds {
  double zlib = 0;
  double stream = 0;
};
Speeds& Measured() {
  static Speeds speeds;
  return speeds;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ZlibCrc32File(benchmark::State& state) {
  const BenchFile& file = File();
  std::vector<unsigned char> buffer(kBlock);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    uLong crc = ::crc32(0, Z_NULL, 0);
    ssize_t count = 0;
    while ((count = ::read(fd, buffer.data(), buffer.size())) > 0) {
      crc = ::crc32(crc, buffer.data(), static_cast<uInt>(count));
    }
    ::close(fd);
    if (crc != file.expected) {
      state.SkipWithError("zlib CRC-32 differs");
    }
    benchmark::DoNotOptimize(crc);
  }
  const double bytes = static_cast<double>(state.iterations()) * kFileSize;
  Measured().zlib = bytes / Seconds(start);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_FileStreamCrc32(benchmark::State& state) {
  const BenchFile& file = File();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    IOFileStream stream;
    stream.Open(file.path, std::ios_base::in);
    const auto crc = stream.CRC32();
    if (!crc || *crc != file.expected) {
      state.SkipWithError("file stream CRC-32 differs");
    }
    benchmark::DoNotOptimize(crc);
  }
  const double bytes = static_cast<double>(state.iterations()) * kFileSize;
  Measured().stream = bytes / Seconds(start);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (Measured().zlib > 0) {
    state.counters["speed_vs_zlib"] = Measured().stream / Measured().zlib;
  }
}

BENCHMARK(BM_ZlibCrc32File)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FileStreamCrc32)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Speeds& speeds = Measured();
  if (speeds.zlib > 0 && speeds.stream > 0) {
    std::printf("CRC-32 of a 64 MiB file: file stream %.0f MB/s, zlib %.0f MB/s, ratio %.2f\n", speeds.stream / 1e6,
                speeds.zlib / 1e6, speeds.stream / speeds.zlib);
  }
  return 0;
}
