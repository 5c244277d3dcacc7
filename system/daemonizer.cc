#include "system/daemonizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace kssystem {

namespace {

// Standard error is unbuffered and may be /dev/null already: one write, no
// stdio state.
[[noreturn]] void FailDaemonizing(const char* message) {
  if (message != nullptr) {
    const std::size_t length = std::strlen(message);
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, length);
  }
  ::_exit(1);
}

// Forks; the parent ends with status 0, the child returns.
void ForkAndLeaveParent() {
  const pid_t pid = ::fork();
  if (pid < 0) {
    FailDaemonizing(nullptr);
  }
  if (pid > 0) {
    ::_exit(0);
  }
}

}  // namespace

Daemonizer::Daemonizer(std::string workingDirectory, bool detach)
    : m_WorkingDirectory(std::move(workingDirectory)), m_Detach(detach) {}

void Daemonizer::Daemonize() {
  if (m_Detach) {
    DetachProcess();
  }
  ::umask(022);
  if (m_WorkingDirectory.empty()) {
    FailDaemonizing("Error: Executable directory could not be found\n");
  }
  if (::chdir(m_WorkingDirectory.c_str()) != 0) {
    FailDaemonizing("Error: chdir failed\n");
  }
}

void DetachProcess() {
  if (::chdir("/") != 0) {
    FailDaemonizing("Error: chdir failed\n");
  }
  ::umask(022);
  // The lowest free descriptor is taken by open(), so after closing 0..2 the
  // three opens must land exactly there; anything else means one of them
  // failed and some later write would go to a file it was never meant for.
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  if (::open("/dev/null", O_RDONLY) != STDIN_FILENO || ::open("/dev/null", O_WRONLY) != STDOUT_FILENO ||
      ::open("/dev/null", O_RDWR) != STDERR_FILENO) {
    FailDaemonizing(nullptr);
  }
  ForkAndLeaveParent();
  if (::setsid() < 0) {
    FailDaemonizing(nullptr);
  }
  ForkAndLeaveParent();
}

}  // namespace kssystem
