// Cost of the settings layer against plain-library baselines measured in the
// same run (counter "ratio" = our time / baseline time).
//   GetInt/Enforced, /Persisted, /Default: a typed get of a key whose value
//     comes from the enforced, persisted or default domain of a settings
//     object with 500 properties; baseline: a std::map<std::wstring, int>
//     lookup of a key of the same length.
//   SetIntWritesThrough: a set that the settings object writes to a settings
//     file of 500 entries (temporary file, fsync, rename, under the file
//     lock); baseline: writing the same 500-line text with plain
//     open+write+fsync+close+rename.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "settings/core/settings_domain.h"
#include "settings/core/settings_object.h"
#include "settings/storage/settings_file.h"

namespace {

constexpr int kEntries = 500;
constexpr int kPersisted = 400;
constexpr kssettings::PropertyFlags kIntFlags = kssettings::flags::kMachineSettings | kssettings::flags::kKindInt;

std::wstring KeyName(int i) {
  wchar_t buffer[32];
  std::swprintf(buffer, 32, L"Bench\\Key%04d", i);
  return buffer;
}

std::string FileText() {
  std::string text = "Kestrune Global Settings\n# It is not recommended to edit this file manually\n\n\n";
  // Keys 0..399 of the settings object and 100 entries nobody registered.
  for (int i = 0; i < kEntries; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, i < kPersisted ? "[int32] Bench\\Key%04d = %d\n" : "[int32] Extra%04d = %d\n",
                  i, i);
    text += line;
  }
  return text;
}

class BenchDirectory {
 public:
  BenchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ks-settings-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    m_path = pattern;
  }
  ~BenchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  std::string PathOf(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  return ::close(fd) == 0 && written && ::rename(temporary.c_str(), path.c_str()) == 0;
}

// A settings object over a 500-entry file: keys below 100 are also enforced,
// keys 100..399 persisted, keys 400..499 come from their defaults.
struct Fixture {
  Fixture() {
    const std::string path = directory.PathOf("global.conf");
    WriteFileAtomically(path, FileText());
    settings = std::make_unique<kssettings::Settings>(
        L"bench", kssettings::kMachineSettingsKind, std::vector<kssettings::ISettingsConverterPtr>{}, true,
        kssettings::SettingsEdition::Default,
        kssettings::CreateStorageTextfile(kssettings::kStorageMachineSettings, path, kssettings::kAccessReadWrite,
                                          L""));
    for (int i = 0; i < kEntries; ++i) {
      settings->RegisterProperty(KeyName(i), int32_t{-1}, kIntFlags);
    }
    std::shared_ptr<kssettings::IStorage> storage = kssettings::CreateStorageTextfile(
        kssettings::kStorageMachineSettings, path, kssettings::kAccessReadWrite, L"");
    settings->LoadFromStorage(storage, 0);
    settings->SetStorage(storage);
    auto enforced = std::make_shared<kssettings::SettingsDomainBase>(kssettings::Enforced, "bench-policy", 1,
                                                                     boost::uuids::uuid{{1}});
    for (int i = 0; i < 100; ++i) {
      enforced->SetValue(KeyName(i), int32_t{1000 + i});
    }
    settings->AddDomain(enforced);
  }

  BenchDirectory directory;
  std::unique_ptr<kssettings::Settings> settings;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double MapLookupSeconds(int rounds) {
  std::map<std::wstring, int> map;
  for (int i = 0; i < kEntries; ++i) {
    map.emplace(KeyName(i), i);
  }
  const std::wstring key = KeyName(250);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto it = map.find(key);
    benchmark::DoNotOptimize(it->second);
  }
  return Seconds(std::chrono::steady_clock::now() - start) / rounds;
}

void BM_GetInt(benchmark::State& state) {
  Fixture fixture;
  const std::wstring key = KeyName(static_cast<int>(state.range(0)));
  const double baseline = MapLookupSeconds(200000);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.settings->GetInt(key));
  }
  const double ours = Seconds(std::chrono::steady_clock::now() - start) / static_cast<double>(state.iterations());
  state.counters["baseline_ns"] = baseline * 1e9;
  state.counters["ratio"] = ours / baseline;
}
BENCHMARK(BM_GetInt)->Arg(50)->Arg(250)->Arg(450)->ArgName("key");  // enforced, persisted, default

void BM_SetIntWritesThrough(benchmark::State& state) {
  Fixture fixture;
  const std::string text = FileText();
  const std::string baselinePath = fixture.directory.PathOf("baseline.conf");
  constexpr int kBaselineRounds = 30;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBaselineRounds; ++i) {
    WriteFileAtomically(baselinePath, text);
  }
  const double baseline = Seconds(std::chrono::steady_clock::now() - start) / kBaselineRounds;

  const std::wstring key = KeyName(250);
  int32_t value = 1000;
  start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    fixture.settings->SetPropertyValueInternal(key, value++, false, kssettings::PropertyChangedBy::User);
  }
  const double ours = Seconds(std::chrono::steady_clock::now() - start) / static_cast<double>(state.iterations());
  if (fixture.settings->GetInt(key) != value - 1) {
    state.SkipWithError("the set did not take effect");
  }
  state.counters["baseline_us"] = baseline * 1e6;
  state.counters["ratio"] = ours / baseline;
}
BENCHMARK(BM_SetIntWritesThrough)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
