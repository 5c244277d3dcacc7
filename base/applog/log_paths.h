#pragma once

// Where a process's log files live and what they are called. The storage
// layout, the branding and the application type are passed in, so the
// provider itself only decides between them.

#include "base/applog/log_info.h"

#include <optional>
#include <string>

namespace ksapplog {

inline constexpr int kApplicationTypeAgent = 29;
// The one other application type with names of its own.
inline constexpr int kApplicationTypeHarlox = 26;

struct LogPathInputs {
  std::wstring applicationName = kDefaultApplicationName;
  // Empty while the process has not set its type; treated as the agent.
  std::optional<int> applicationType = kApplicationTypeAgent;
  bool isRoot = false;
  // Directories end with a separator; an empty one is treated as missing.
  std::wstring storageLogDirectory;
  std::wstring userLogDirectory;
  std::wstring crashDirectory;
  std::wstring executableDirectory;
};

class IApplicationLogPaths {
 public:
  virtual ~IApplicationLogPaths() = default;
  virtual std::wstring GetOldLogFileName() const = 0;
  virtual std::wstring GetSecondLogFileName() const = 0;
  virtual std::wstring GetLogFileName() const = 0;
  // Always ends with a separator.
  virtual std::wstring GetDefaultLogDirectory() const = 0;
  virtual std::wstring GetCrashDumpDirectory() const = 0;
};

class ApplicationLogPathsUnix final : public IApplicationLogPaths {
 public:
  explicit ApplicationLogPathsUnix(LogPathInputs inputs) : m_Inputs(std::move(inputs)) {}

  std::wstring GetOldLogFileName() const override;
  std::wstring GetSecondLogFileName() const override;
  std::wstring GetLogFileName() const override;
  std::wstring GetDefaultLogDirectory() const override;
  std::wstring GetCrashDumpDirectory() const override;

 private:
  bool HasOwnNames() const;

  LogPathInputs m_Inputs;
};

}  // namespace ksapplog
