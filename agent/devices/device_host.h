#pragma once

// What the detection tests and the adapters look at on the local system
// besides the settings: files below a root, the process environment and the
// output of a few shell commands of the storage boxes' own tools. On a
// device every part is the real system; tests hand in a fixture tree, a
// fake environment and a fake shell, so that no test reads the machine it
// runs on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "agent/devices/device_base_unix.h"

namespace ksvornick {

// One variable of the environment: nullopt when it is not set. A variable
// that is set may be empty.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct ShellOutput {
  // False when the shell could not be started; `error` then holds errno.
  bool started = false;
  int error = 0;
  // What the command wrote to its standard output (its standard error too
  // when the command line redirects it there).
  std::string output;
};

// Runs a command line through /bin/sh and waits for its end.
using ShellRunner = std::function<ShellOutput(const std::string& commandLine)>;

// The box tools' answers are a few words; more than this is not an answer.
inline constexpr std::size_t kMaxShellOutput = 64 * 1024;
// They answer at once; a box under load may take a few seconds.
inline constexpr std::chrono::milliseconds kShellTimeLimit{10000};

// getenv.
std::optional<std::string> LookUpProcessEnvironment(const std::string& name);

// Runs the line through /bin/sh with its standard output read back. Output
// beyond `maxBytes` is not collected: the whole answer is dropped with an
// Error line and the command's remaining writes fail, so that a runaway
// tool cannot fill the agent's memory. The line is interpreted by the
// shell: callers pass fixed texts only.
// A tool that has not ended within `timeLimit` is killed (with everything
// it started) and its answer dropped: a hanging tool must not stop the
// daemon's start.
ShellOutput RunBoundedShellCommand(const std::string& commandLine, std::size_t maxBytes = kMaxShellOutput,
                                   std::chrono::milliseconds timeLimit = kShellTimeLimit);

struct DeviceHost {
  // Files (default "/"), web-UI probe and info-file path of the adapter.
  DeviceBaseUnix::Environment adapter;
  // Null: LookUpProcessEnvironment.
  EnvironmentLookup environment;
  // Null: RunBoundedShellCommand.
  ShellRunner shell;
  // With a trailing '/'; empty: the running executable's directory.
  std::string executableDirectory;

  const DeviceFileRoot& Files() const { return adapter.files; }
  std::optional<std::string> GetEnvironmentVariable(const std::string& name) const;
  ShellOutput RunShell(const std::string& commandLine) const;
  std::string GetExecutableDirectory() const;
};

}  // namespace ksvornick
