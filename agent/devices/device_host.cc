#include "agent/devices/device_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/file_descriptor.h"
#include "base/log_format.h"
#include "base/process_info.h"

namespace ksvornick {

std::optional<std::string> LookUpProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

ShellOutput RunBoundedShellCommand(const std::string& commandLine, std::size_t maxBytes,
                                   std::chrono::milliseconds timeLimit) {
  ShellOutput result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  ksstd::FileDescriptor readEnd(fds[0]);
  ksstd::FileDescriptor writeEnd(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    result.error = errno;
    return result;
  }
  if (child == 0) {
    // Only async-signal-safe calls until exec: the daemon has threads.
    ::setpgid(0, 0);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull >= 0) {
      ::dup2(devNull, STDIN_FILENO);
    }
    ::dup2(writeEnd.Get(), STDOUT_FILENO);
    ::execl("/bin/sh", "sh", "-c", commandLine.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Both sides set the group, so that a kill below cannot come before it.
  ::setpgid(child, child);
  writeEnd.Reset(-1);
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  char buffer[4096];
  bool tooLong = false;
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd readable{readEnd.Get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (ready <= 0) {
      continue;
    }
    const ssize_t count = ::read(readEnd.Get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    if (result.output.size() + static_cast<std::size_t>(count) > maxBytes) {
      tooLong = true;
      break;
    }
    result.output.append(buffer, static_cast<std::size_t>(count));
  }
  readEnd.Reset(-1);
  if (tooLong || timedOut) {
    // The whole group: a shell's own children must not outlive the answer.
    ::kill(-child, SIGKILL);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (tooLong) {
    kslogging::Log(kslogging::Error, L"DeviceHost: Output of a shell command exceeded %1% bytes and was dropped",
                   maxBytes);
    result.output.clear();
  } else if (timedOut) {
    kslogging::Log(kslogging::Error, L"DeviceHost: A shell command did not end within %1% ms and was stopped",
                   timeLimit.count());
    result.output.clear();
  }
  return result;
}

std::optional<std::string> DeviceHost::GetEnvironmentVariable(const std::string& name) const {
  return environment ? environment(name) : LookUpProcessEnvironment(name);
}

ShellOutput DeviceHost::RunShell(const std::string& commandLine) const {
  return shell ? shell(commandLine) : RunBoundedShellCommand(commandLine);
}

std::string DeviceHost::GetExecutableDirectory() const {
  return executableDirectory.empty() ? kssystem::GetExecutableDirectory() : executableDirectory;
}

}  // namespace ksvornick
