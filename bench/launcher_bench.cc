// Starting a short program through the launcher child until its exit has
// been reported, against posix_spawn and waitpid of the same program from
// this process, measured in the same run. The launcher benchmark reports its
// mean time relative to that baseline ("x_posix_spawn"), and the program
// prints a summary line at the end.

#include "system/launcher/process_launcher.h"
#include "system/process/signal_handler.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace {

constexpr const char* kProgram = "/bin/true";

std::shared_ptr<kssystem::ProcessLauncherUnix> g_Launcher;
double g_BaselineNanos = 0;
double g_LauncherNanos = 0;

void SpawnAndWait() {
  char* const argv[] = {const_cast<char*>(kProgram), nullptr};
  pid_t processId = 0;
  if (::posix_spawn(&processId, kProgram, nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("posix_spawn failed");
  }
  int status = 0;
  ::waitpid(processId, &status, 0);
}

// Nanoseconds per spawn and wait, best of a few rounds.
double BaselineNanos() {
  if (g_BaselineNanos == 0) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
      constexpr int kIterations = 100;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kIterations; ++i) {
        SpawnAndWait();
      }
      const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
      best = std::min(best, elapsed.count() / kIterations);
    }
    g_BaselineNanos = best;
  }
  return g_BaselineNanos;
}

// One start through the launcher child, waiting for its exit report.
class LauncherRun {
 public:
  void StartAndWait() {
    {
      std::lock_guard lock(m_Mutex);
      m_Done = false;
    }
    const kssystem::KSProcessResultCode code = g_Launcher->StartProcess(
        kProgram, {},
        [this](kssystem::KSProcessResultCode result, int) {
          if (result != kssystem::KSProcessResultCode::Success) {
            Finish();
          }
        },
        [this](kssystem::KSProcessResultCode, int) { Finish(); });
    if (code != kssystem::KSProcessResultCode::Success) {
      throw std::runtime_error("launcher request failed");
    }
    std::unique_lock lock(m_Mutex);
    m_Condition.wait(lock, [this] { return m_Done; });
  }

 private:
  void Finish() {
    {
      std::lock_guard lock(m_Mutex);
      m_Done = true;
    }
    m_Condition.notify_one();
  }

  std::mutex m_Mutex;
  std::condition_variable m_Condition;
  bool m_Done = false;
};

void BM_PosixSpawnAndWait(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    SpawnAndWait();
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) {
    g_BaselineNanos = elapsed.count() / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_PosixSpawnAndWait)->Unit(benchmark::kMicrosecond);

void BM_LauncherStartUntilExit(benchmark::State& state) {
  const double baseline = BaselineNanos();
  LauncherRun run;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    run.StartAndWait();
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) {
    g_LauncherNanos = elapsed.count() / static_cast<double>(state.iterations());
    state.counters["x_posix_spawn"] = g_LauncherNanos / baseline;
  }
}
BENCHMARK(BM_LauncherStartUntilExit)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // As in the daemon: the catcher, then the launcher child, before any thread.
  kssystem::SignalHandler::Initialize({});
  std::shared_ptr<kssystem::ProcessLauncherUnix> launcher = kssystem::CreateProcessLauncher(argv);
  if (!launcher) {
    return 0;  // the launcher child
  }
  g_Launcher = launcher;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_LauncherNanos > 0) {
    std::printf("launcher start-to-exit %.1f us, posix_spawn+waitpid %.1f us, ratio %.2f\n", g_LauncherNanos / 1000,
                BaselineNanos() / 1000, g_LauncherNanos / BaselineNanos());
  }

  g_Launcher.reset();
  launcher->Shutdown();
  launcher.reset();
  return 0;
}
