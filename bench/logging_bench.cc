// Cost of the logging front end at a call site, against a plain swprintf of
// the same message measured in the same run (column "x_swprintf").
//   FilteredDebug: a Debug call under threshold 100: one level query, no text.
//   PassingInfo:   an Info call that is formatted and handed to a back end
//                  entry that discards it.
//   Swprintf:      the baseline.

#include "base/log_format.h"
#include "base/logging_entry_points.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cwchar>
#include <string>

namespace {

const std::wstring kName = L"gateway-7";

int g_threshold = kslogging::Info;

void InstallDiscardingBackEnd() {
  kslogging::LoggingEntryPoints entries;
  entries.getLogLevel = [] { return g_threshold; };
  entries.writeLog = [](const std::wstring& message, int level) {
    benchmark::DoNotOptimize(message.data());
  };
  kslogging::InstallEntryPoints(entries);
}

int FormatBaseline(wchar_t* buffer, std::size_t size, int value) {
  return std::swprintf(buffer, size, L"Bench::Run(): value %d name %ls", value, kName.c_str());
}

// Nanoseconds per swprintf, measured once so every benchmark can report its
// ratio to it.
double BaselineNanoseconds() {
  static const double nanoseconds = [] {
    constexpr int kRounds = 200000;
    wchar_t buffer[128];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      benchmark::DoNotOptimize(FormatBaseline(buffer, 128, i));
      benchmark::ClobberMemory();
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / kRounds;
  }();
  return nanoseconds;
}

// Runs the loop and records its cost per iteration relative to swprintf.
template <typename Body>
void RunAgainstBaseline(benchmark::State& state, Body body) {
  const double baseline = BaselineNanoseconds();
  int value = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    body(value++);
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0 && baseline > 0) {
    state.counters["x_swprintf"] = elapsed.count() / static_cast<double>(state.iterations()) / baseline;
  }
}

void FilteredDebug(benchmark::State& state) {
  InstallDiscardingBackEnd();
  RunAgainstBaseline(state, [](int value) {
    kslogging::Log(kslogging::Debug, L"Bench::Run(): value %1% name %2%", value, kName);
  });
}
BENCHMARK(FilteredDebug);

void PassingInfo(benchmark::State& state) {
  InstallDiscardingBackEnd();
  RunAgainstBaseline(state, [](int value) {
    kslogging::Log(kslogging::Info, L"Bench::Run(): value %1% name %2%", value, kName);
  });
}
BENCHMARK(PassingInfo);

void Swprintf(benchmark::State& state) {
  wchar_t buffer[128];
  RunAgainstBaseline(state, [&buffer](int value) {
    benchmark::DoNotOptimize(FormatBaseline(buffer, 128, value));
    benchmark::ClobberMemory();
  });
}
BENCHMARK(Swprintf);

}  // namespace

BENCHMARK_MAIN();
