#pragma once

// The facts a logger needs about time, the process and the product, behind
// small interfaces so that the logger itself makes no platform calls and
// tests can run it on a fake clock with fixed IDs.

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <string>

namespace ksossession {

// The OS session of the process. Linux has no per-user sessions in this
// sense: every process reports the one pseudo session 1337.
std::uint32_t GetCurrentSessionId();

}  // namespace ksossession

namespace ksapplog {

class ITimeInformation {
 public:
  virtual ~ITimeInformation() = default;
  // Local wall time as "YYYY/MM/DD hh:mm:ss.mmm" (year unpadded).
  virtual std::wstring GetTimeText() const = 0;
  // Monotonic milliseconds since boot; the base of every wait the logger
  // measures (reopen back-off, throttle window).
  virtual std::uint64_t GetMilliseconds() const = 0;
  // Local wall time; the verbose-level period is counted on it because it
  // has to survive restarts.
  virtual boost::posix_time::ptime GetLocalTime() const = 0;
};

class TimeInfo final : public ITimeInformation {
 public:
  std::wstring GetTimeText() const override;
  std::uint64_t GetMilliseconds() const override;
  boost::posix_time::ptime GetLocalTime() const override;
};

class IProcessInformation {
 public:
  virtual ~IProcessInformation() = default;
  // Effective user is root.
  virtual bool IsRoot() const = 0;
  virtual std::uint64_t GetThreadId() const = 0;
  virtual std::uint32_t GetProcessId() const = 0;
  // 0 when the session cannot be determined.
  virtual std::uint32_t GetSessionId() const = 0;
  // The calling thread's errno.
  virtual int GetLastError() const = 0;
};

class ProcessInformation final : public IProcessInformation {
 public:
  bool IsRoot() const override;
  std::uint64_t GetThreadId() const override;
  std::uint32_t GetProcessId() const override;
  std::uint32_t GetSessionId() const override;
  int GetLastError() const override;
};

class IProductInformation {
 public:
  virtual ~IProductInformation() = default;
  virtual std::wstring GetApplicationName() const = 0;
};

inline constexpr const wchar_t* kDefaultApplicationName = L"kestrune";

class ProductInformation final : public IProductInformation {
 public:
  explicit ProductInformation(std::wstring applicationName = kDefaultApplicationName)
      : m_ApplicationName(std::move(applicationName)) {}
  std::wstring GetApplicationName() const override { return m_ApplicationName; }

 private:
  std::wstring m_ApplicationName;
};

}  // namespace ksapplog
