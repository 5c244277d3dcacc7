// Cost of the command record's wire form and of copying records with large
// payloads. Each benchmark also reports its time relative to a memcpy of the
// same payload measured in the same run ("x_memcpy").

#include "wire/bcommand.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kKiB = 1 << 10;

std::vector<unsigned char> Payload(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 31);
  }
  return bytes;
}

ksbcommand::BCommand CommandWithPayload(std::size_t size) {
  ksbcommand::BCommand command(5, 4);
  command.SetParamUInt(1, 258);
  const auto payload = Payload(size);
  command.SetParamBuffer(2, payload.data(), payload.size());
  return command;
}

// Nanoseconds for one memcpy of 1 MiB, best of a few rounds.
double MemcpyNanosPerMiB() {
  static const double nanos = [] {
    const auto source = Payload(kMiB);
    std::vector<unsigned char> dest(kMiB);
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
      constexpr int kIterations = 64;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kIterations; ++i) {
        std::memcpy(dest.data(), source.data(), kMiB);
        benchmark::ClobberMemory();
      }
      const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
      best = std::min(best, elapsed.count() / kIterations);
    }
    benchmark::DoNotOptimize(dest.data());
    return best;
  }();
  return nanos;
}

// Runs body once per iteration and reports the ratio of its mean time to the
// memcpy of 1 MiB.
template <typename Body>
void RunAgainstMemcpy(benchmark::State& state, Body body) {
  const double baseline = MemcpyNanosPerMiB();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    body();
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) {
    state.counters["x_memcpy"] = elapsed.count() / static_cast<double>(state.iterations()) / baseline;
  }
}

void BM_Memcpy1MiB(benchmark::State& state) {
  const auto source = Payload(kMiB);
  std::vector<unsigned char> dest(kMiB);
  RunAgainstMemcpy(state, [&] {
    std::memcpy(dest.data(), source.data(), kMiB);
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMiB));
}
BENCHMARK(BM_Memcpy1MiB);

void BM_Serialize1MiB(benchmark::State& state) {
  const ksbcommand::BCommand command = CommandWithPayload(kMiB);
  RunAgainstMemcpy(state, [&] {
    ksstd::ByteArrayTuple bytes = command.Serialize();
    benchmark::DoNotOptimize(ksstd::ByteArrayTupleData(bytes));
  });
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(command.GetSerializedSize()));
}
BENCHMARK(BM_Serialize1MiB);

void BM_SerializeRangeReusedBuffer1MiB(benchmark::State& state) {
  const ksbcommand::BCommand command = CommandWithPayload(kMiB);
  std::vector<uint8_t> buffer(command.GetSerializedSize());
  RunAgainstMemcpy(state, [&] {
    benchmark::DoNotOptimize(command.SerializeRange(buffer.data(), 0, buffer.size()));
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_SerializeRangeReusedBuffer1MiB);

void BM_Deserialize1MiB(benchmark::State& state) {
  const ksstd::ByteArrayTuple bytes = CommandWithPayload(kMiB).Serialize();
  ksbcommand::BCommand parsed;
  RunAgainstMemcpy(state, [&] {
    parsed.DeserializeBuffer(bytes);
    benchmark::DoNotOptimize(parsed.FindParam(2));
  });
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ksstd::ByteArrayTupleSize(bytes)));
}
BENCHMARK(BM_Deserialize1MiB);

// Copies share payload buffers, so the payload size should hardly matter.
void BM_CopyCommand(benchmark::State& state) {
  const ksbcommand::BCommand command = CommandWithPayload(static_cast<std::size_t>(state.range(0)));
  RunAgainstMemcpy(state, [&] {
    ksbcommand::BCommand copy(command);
    benchmark::DoNotOptimize(copy.FindParam(2));
  });
}
BENCHMARK(BM_CopyCommand)->Arg(kKiB)->Arg(kMiB);

}  // namespace

BENCHMARK_MAIN();
