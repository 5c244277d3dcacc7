#pragma once

// Process-wide services many components share: the one shutdown request of
// the process and its exit code, the facade that hands this request to
// components, the signal record that turns received signals into a shutdown,
// and a few system helpers (folders, memory, error texts, session type names,
// screen resolutions).
//
// Shutdown state: "not requested" -> "requested" (never back). The first
// RequestShutdown moves it and fixes the exit code; later requests change
// nothing. Polling needs no lock.

#include "system/process/signal_handler.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kssystem {

// Requests the end of the process. Safe from any thread; only the first call
// counts and its code becomes the exit code.
void RequestShutdown(std::int32_t exitCode);
// Takes the recorded signal first (LogReceivedSignal of the signal catcher):
// a shutdown signal turns into RequestShutdown(0); others are only logged.
bool IsShutdownRequested();
// 0 until a request stored a code. Once IsShutdownRequested() returned true,
// the code of the winning request is visible here.
std::int32_t GetExitCode();

// Signals that turn into a shutdown request when recorded: SIGABRT, SIGILL,
// SIGSEGV, SIGFPE, SIGINT, SIGHUP, SIGTERM, SIGQUIT.
bool IsShutdownSignal(int signalNumber);

// Memory available for new work in bytes, from "MemAvailable:" of
// /proc/meminfo; 0 when the file cannot be read or has no such line.
std::uint64_t GetAvailableMemoryBytes();

// The C library's message for the error number; the number in decimal when
// the library has no text for it.
std::wstring GetErrorText(int errorNumber);

namespace detail {
// The same as GetAvailableMemoryBytes, reading the given file.
std::uint64_t GetAvailableMemoryBytesFrom(const std::string& meminfoPath);
// Puts the shutdown state and the signal record back to their start values.
// For tests only: a running process never leaves the "requested" state.
void ResetShutdownStateForTesting();
}  // namespace detail

}  // namespace kssystem

namespace ksclientbase {

// The shutdown request as an interface, for components that may end the
// process; the start-up code creates one facade and hands it out.
class IProcessControl {
 public:
  virtual ~IProcessControl() = default;
  virtual bool IsShutdownRequested() = 0;
  virtual std::int32_t GetExitCode() = 0;
  virtual void RequestShutdown(std::int32_t exitCode) = 0;
};

// Forwards to the process-wide functions of the same names; holds no state.
class ProcessControlFacade final : public IProcessControl {
 public:
  bool IsShutdownRequested() override;
  std::int32_t GetExitCode() override;
  void RequestShutdown(std::int32_t exitCode) override;
};

// L"/tmp/".
std::wstring GetTempFolder();
// The executable's directory followed by "auditlogs" (one separator).
std::wstring GetAuditLogFolder();

// A session type that a module describes for itself; it is valid when both
// its identifier and its name are set.
struct ModularSessionTypeInfo {
  boost::uuids::uuid typeId{};
  std::wstring name;
  bool IsValid() const { return !typeId.is_nil() && !name.empty(); }
};

// The display name of a session: the modular type's name when it is valid,
// else by session type ("RemoteControl", "Filetransfer", "VPN", "Meeting",
// "WebControl", "" for 7, "Unknown" for the rest).
std::wstring SessionTypeToString(std::int32_t sessionType, const ModularSessionTypeInfo& modularType = {});

// Checks "WIDTHxHEIGHT" or "WIDTHxHEIGHTxDEPTH": width >= 320 and height >=
// 240, both multiples of 8, depth 16 or 24 when given. On success stores the
// numbers (depth 0 when absent) into the outputs that are not null; on
// failure leaves them untouched.
bool IsValidScreenResolution(const std::string& text, int* width = nullptr, int* height = nullptr,
                             int* depth = nullptr);

// A handle that does not keep its interface alive: every call locks the weak
// reference and is forwarded with its arguments unchanged while the object
// lives; afterwards calls do nothing and a call with a result returns an
// empty (value-initialised) result.
template <typename Interface>
class WeakInterfaceHandle {
 public:
  WeakInterfaceHandle() = default;
  explicit WeakInterfaceHandle(std::weak_ptr<Interface> target) : m_Target(std::move(target)) {}

  // handle.Call(&Interface::Method, args...)
  template <typename Method, typename... Args>
  auto Call(Method method, Args&&... args) const {
    using Result = std::invoke_result_t<Method, Interface*, Args&&...>;
    const std::shared_ptr<Interface> target = m_Target.lock();
    if constexpr (std::is_void_v<Result>) {
      if (target) {
        std::invoke(method, target.get(), std::forward<Args>(args)...);
      }
    } else {
      if (!target) {
        return Result{};
      }
      return std::invoke(method, target.get(), std::forward<Args>(args)...);
    }
  }

  bool IsAlive() const { return !m_Target.expired(); }

 private:
  std::weak_ptr<Interface> m_Target;
};

}  // namespace ksclientbase
