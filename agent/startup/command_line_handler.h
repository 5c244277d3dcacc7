#pragma once

// The agent executable's command line: a command word selects the run mode
// (none runs the daemon), the options and positional values that follow
// belong to that run mode.
//
// Parsing never ends the process and never touches the file system beyond
// checking that given storage paths exist: the caller prints the usage or
// the error and exits before anything is created.
//
// Passwords: a password on the command line is visible to every local user
// while the process starts. Parse overwrites the argument bytes that held it
// and reports that it came that way (IsPasswordFromCommandLine), so that the
// caller can warn; "--password-stdin" reads it from standard input instead.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ksvornick {

enum class RunMode : std::int32_t {
  None = 0,
  Daemon = 1,
  Eula = 2,
  Assign = 3,
  Unmanage = 4,
  Migrate = 5,
  Passwd = 6,
  Proxy = 7,
  Info = 8,
  Monitoring = 9,
};

class CommandLineHandler {
 public:
  // What the caller does after Parse.
  enum class NextStep {
    Run,         // dispatch on the run mode
    PrintUsage,  // print the usage to standard output, exit with 0
    Fail,        // print the message to standard error, exit with 1
  };

  struct ParseResult {
    bool success = false;
    std::string errorMessage;
    NextStep next = NextStep::Fail;

    int ExitCode() const { return next == NextStep::Fail ? 1 : 0; }
  };

  // Longest password accepted on standard input.
  static constexpr std::size_t kMaxPasswordBytes = 4096;

  CommandLineHandler();
  ~CommandLineHandler();
  CommandLineHandler(const CommandLineHandler&) = delete;
  CommandLineHandler& operator=(const CommandLineHandler&) = delete;

  // argv is written to: the bytes of a password given in it are overwritten.
  // "--password-stdin" reads one line from standard input.
  ParseResult Parse(int argc, char* argv[], bool acceptLegacyOptions);
  // The same with the password source given.
  ParseResult Parse(int argc, char* argv[], bool acceptLegacyOptions, std::istream& passwordInput);

  std::ostream& PrintUsage(std::ostream& out) const;

  RunMode GetRunMode() const;
  bool IsHelpRequested() const;
  bool IsStaticConfigurationEnabled() const;
  // Storage paths are absolute: the daemon changes its working directory.
  std::string GetStoragePrefix() const;
  // (persistent root, temporary root), when both were given.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> GetStorageRoots() const;
  bool IsDaemonize() const;
  bool IsPerformanceMeasurement() const;
  bool IsAssumeYes() const;
  // An API token or an assignment ID.
  std::string GetApiToken() const;
  std::string GetGroup() const;
  std::string GetAlias() const;
  bool IsLegacyV1() const;
  bool IsMonitoringEnable() const;
  bool GetMonitoringEnabled() const;
  std::int32_t GetProxyType() const;
  std::string GetProxyIp() const;
  std::uint16_t GetProxyPort() const;
  std::string GetProxyUsername() const;
  std::string GetProxyPassword() const;
  std::string GetPasswd() const;
  // Whether the proxy password or the passwd value was taken from the
  // arguments rather than from standard input.
  bool IsPasswordFromCommandLine() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};

}  // namespace ksvornick
