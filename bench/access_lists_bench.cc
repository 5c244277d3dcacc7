// Cost of one allow/deny-list check (BlackWhiteListReadOnly::IsAllowed)
// against a deny list of 1,000 device IDs held in a user settings object,
// for an ID at the start of the list, at its end and on no list. The check
// reads and parses the whole list from the settings on every call, so the
// three cost about the same. Baseline measured in the same run: a lookup of
// the same ID in a std::unordered_set<int64_t> of the 1,000 IDs (counter
// "ratio" = our time / baseline time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "settings/clientbase/accesslists/black_white_list.h"
#include "settings/clientbase/accesslists/testing/list_settings.h"

namespace {

constexpr int kEntries = 1000;
constexpr int64_t kFirstId = 100000000;

int64_t IdAt(int index) { return kFirstId + int64_t{index} * 7; }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double SetLookupSeconds(const std::unordered_set<int64_t>& set, int64_t id, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(set.count(id));
  }
  return Seconds(std::chrono::steady_clock::now() - start) / rounds;
}

void BM_IsAllowed(benchmark::State& state) {
  const auto settings = ksshared::listtesting::MakeListSettings();
  kssettings::TStringVector deviceIds;
  std::unordered_set<int64_t> set;
  for (int i = 0; i < kEntries; ++i) {
    deviceIds.push_back(std::to_wstring(IdAt(i)));
    set.insert(IdAt(i));
  }
  ksshared::listtesting::SetListValue(*settings, ksshared::blackwhitelistkeys::kBlacklist, deviceIds);

  const int64_t id = state.range(0) == 0 ? IdAt(0) : state.range(0) == 1 ? IdAt(kEntries - 1) : IdAt(0) + 1;
  const bool expected = state.range(0) == 2;
  const double baseline = SetLookupSeconds(set, id, 1000000);

  const ksshared::BlackWhiteListReadOnly lists(settings);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (lists.IsAllowed(1, id, 0, L"partner", 0) != expected) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  const double ours = Seconds(std::chrono::steady_clock::now() - start) / static_cast<double>(state.iterations());
  state.counters["baseline_ns"] = baseline * 1e9;
  state.counters["ratio"] = ours / baseline;
}
BENCHMARK(BM_IsAllowed)->Arg(0)->Arg(1)->Arg(2)->ArgName("first_last_miss")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
