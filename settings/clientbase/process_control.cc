#include "settings/clientbase/process_control.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/process_info.h"

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

namespace kssystem {

namespace {

// Two flags instead of one: the first request claims the right to store its
// code, and "requested" becomes visible only after the code is stored, so a
// poller that sees the request never reads a stale exit code.
std::atomic<bool> g_ShutdownClaimed{false};
std::atomic<bool> g_ShutdownRequested{false};
std::atomic<std::int32_t> g_ExitCode{0};

// SIGPIPE is not among them: a broken pipe is an error return at the writer,
// never the end of the process.
constexpr int kShutdownSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGINT, SIGHUP, SIGTERM, SIGQUIT};

void RunShutdownHook() {
  // The extension point for work at the moment of the request. The main loop
  // notices the request by polling, so nothing is needed here.
}

}  // namespace

void RequestShutdown(std::int32_t exitCode) {
  bool expected = false;
  if (!g_ShutdownClaimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return;
  }
  g_ExitCode.store(exitCode, std::memory_order_relaxed);
  g_ShutdownRequested.store(true, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  RunShutdownHook();
}

bool IsShutdownRequested() {
  const int signalNumber = LogReceivedSignal();
  if (signalNumber != 0 && IsShutdownSignal(signalNumber)) {
    RequestShutdown(0);
  }
  return g_ShutdownRequested.load(std::memory_order_acquire);
}

std::int32_t GetExitCode() {
  if (!g_ShutdownRequested.load(std::memory_order_acquire)) {
    return 0;
  }
  return g_ExitCode.load(std::memory_order_relaxed);
}

bool IsShutdownSignal(int signalNumber) {
  for (int s : kShutdownSignals) {
    if (s == signalNumber) {
      return true;
    }
  }
  return false;
}

std::uint64_t GetAvailableMemoryBytes() { return detail::GetAvailableMemoryBytesFrom("/proc/meminfo"); }

std::wstring GetErrorText(int errorNumber) {
  char buffer[254] = {};
  // The GNU variant returns either the buffer or a static text.
  const char* text = ::strerror_r(errorNumber, buffer, sizeof(buffer));
  if (text == nullptr || *text == '\0') {
    return std::to_wstring(errorNumber);
  }
  return ksstd::Utf8ToWide(std::string(text));
}

namespace detail {

std::uint64_t GetAvailableMemoryBytesFrom(const std::string& meminfoPath) {
  std::FILE* file = std::fopen(meminfoPath.c_str(), "re");
  if (file == nullptr) {
    return 0;
  }
  std::uint64_t result = 0;
  char line[256];
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    unsigned long kibibytes = 0;
    if (std::sscanf(line, "MemAvailable: %lu", &kibibytes) == 1) {
      // A value that would overflow is no real memory size.
      if (kibibytes <= std::numeric_limits<std::uint64_t>::max() / 1024) {
        result = static_cast<std::uint64_t>(kibibytes) * 1024;
      }
      break;
    }
  }
  std::fclose(file);
  return result;
}

void ResetShutdownStateForTesting() {
  RecordReceivedSignal(0, 0);
  g_ExitCode.store(0);
  g_ShutdownRequested.store(false);
  g_ShutdownClaimed.store(false);
}

}  // namespace detail

}  // namespace kssystem

namespace ksclientbase {

bool ProcessControlFacade::IsShutdownRequested() { return kssystem::IsShutdownRequested(); }
std::int32_t ProcessControlFacade::GetExitCode() { return kssystem::GetExitCode(); }
void ProcessControlFacade::RequestShutdown(std::int32_t exitCode) { kssystem::RequestShutdown(exitCode); }

std::wstring GetTempFolder() { return L"/tmp/"; }

std::wstring GetAuditLogFolder() {
  std::string directory = kssystem::GetExecutableDirectory();
  while (!directory.empty() && directory.back() == '/') {
    directory.pop_back();
  }
  return ksstd::Utf8ToWide(directory + "/auditlogs");
}

std::wstring SessionTypeToString(std::int32_t sessionType, const ModularSessionTypeInfo& modularType) {
  if (modularType.IsValid()) {
    return modularType.name;
  }
  switch (sessionType) {
    case 1:
    case 10:
      return L"RemoteControl";
    case 5:
      return L"Filetransfer";
    case 6:
      return L"VPN";
    case 7:
      return std::wstring();
    case 9:
      return L"Meeting";
    case 11:
      return L"WebControl";
    default:
      return L"Unknown";
  }
}

bool IsValidScreenResolution(const std::string& text, int* width, int* height, int* depth) {
  std::vector<int> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('x', start);
    const std::string_view token =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    int value = -1;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || ptr != token.data() + token.size() || token.empty()) {
      value = -1;
    }
    numbers.push_back(value);
    if (end == std::string::npos || numbers.size() > 3) {
      break;
    }
    start = end + 1;
  }
  if (numbers.size() < 2 || numbers.size() > 3) {
    return false;
  }
  const int w = numbers[0];
  const int h = numbers[1];
  const int d = numbers.size() == 3 ? numbers[2] : 0;
  if (w < 320 || w % 8 != 0 || h < 240 || h % 8 != 0) {
    return false;
  }
  if (numbers.size() == 3 && d != 16 && d != 24) {
    return false;
  }
  if (width != nullptr) {
    *width = w;
  }
  if (height != nullptr) {
    *height = h;
  }
  if (depth != nullptr) {
    *depth = d;
  }
  return true;
}

}  // namespace ksclientbase
