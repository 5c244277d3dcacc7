#pragma once

// A real program run as a child of a test (the agent executable, a broker,
// an X server, a message bus): started with posix_spawn, standard input from
// /dev/null, standard output and error captured through pipes, written to a
// file, discarded or shared with the test. Captured pipes are read on a
// thread of the object's own, so a chatty child never blocks on a full pipe
// while the test is busy elsewhere. Only the child's own PID is ever waited
// for, so other children of the test are left alone; a child still running
// when the object goes is killed and reaped. Tests using it reap a child and
// therefore run in an executable of their own.
//
//   ksstd::testing::ChildProcess bus("dbus-daemon", {"--nofork", "--print-address=1", ...});
//   ASSERT_TRUE(bus.WaitForStdout([](const std::string& out) { return out.find('\n') != std::string::npos; },
//                                 std::chrono::seconds(10)))
//       << bus.Describe();
//   ...
//   EXPECT_EQ(bus.Stop(std::chrono::seconds(10)), std::optional<int>(0));
//
//   const auto result = ksstd::testing::RunProcess("/usr/bin/jq", {"-n", "1+1"});
//   EXPECT_EQ(result.exitCode, std::optional<int>(0)) << result.standardError;
//
// One thread of the test uses an object; its own reading thread touches only
// the captured texts, under the object's mutex. Start failures throw
// std::runtime_error: a missing program is a broken test setup.

#include "base/file_descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace ksstd::testing {

// Where one of the child's output streams goes.
struct ChildOutput {
  enum class Kind {
    kCapture,         // a pipe read by the object: Stdout(), Stderr()
    kDiscard,         // /dev/null
    kInherit,         // the test's own stream, straight into its log
    kFile,            // `path`, created 0600 or truncated
    kStandardOutput,  // standard error only: wherever standard output goes
  };

  static ChildOutput Capture() { return {Kind::kCapture, {}}; }
  static ChildOutput Discard() { return {Kind::kDiscard, {}}; }
  static ChildOutput Inherit() { return {Kind::kInherit, {}}; }
  static ChildOutput File(std::string path) { return {Kind::kFile, std::move(path)}; }
  static ChildOutput SameAsStandardOutput() { return {Kind::kStandardOutput, {}}; }

  Kind kind = Kind::kCapture;
  std::string path;
};

struct ChildOptions {
  // Added to the test's own environment, replacing a variable of the same
  // name.
  std::vector<std::pair<std::string, std::string>> environment;
  // Variables of the test's own environment whose names start with one of
  // these are not passed on (say the service manager's "NOTIFY_SOCKET" of a
  // test run under one).
  std::vector<std::string> withoutEnvironment;
  // Empty: the test's own. Taken after the output files are opened, so
  // their relative paths stay the test's.
  std::string workingDirectory;
  ChildOutput standardOutput = ChildOutput::Capture();
  ChildOutput standardError = ChildOutput::Capture();
};

class ChildProcess {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Runs `executable` (looked up in PATH when it has no slash; a relative
  // path is taken from the working directory of `options`) with
  // `arguments`; its argv[0] is `executable`. The child starts with no
  // signal blocked and SIGPIPE at its default, whatever the test's threads
  // have set.
  ChildProcess(const std::string& executable, const std::vector<std::string>& arguments,
               const ChildOptions& options = ChildOptions())
      : m_Executable(executable) {
    m_Out.captured = options.standardOutput.kind == ChildOutput::Kind::kCapture;
    m_Err.captured = options.standardError.kind == ChildOutput::Kind::kCapture;
    if (options.standardOutput.kind == ChildOutput::Kind::kStandardOutput) {
      throw std::logic_error("ChildProcess: standard output cannot follow itself");
    }
    // The write ends go to the child only; they close here once it has them.
    FileDescriptor outWrite;
    FileDescriptor errWrite;
    if (m_Out.captured) {
      MakePipe(m_Out.fd, outWrite);
    }
    if (m_Err.captured) {
      MakePipe(m_Err.fd, errWrite);
    }

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    AddOutput(actions, options.standardOutput, STDOUT_FILENO, outWrite);
    AddOutput(actions, options.standardError, STDERR_FILENO, errWrite);
    if (!options.workingDirectory.empty()) {
      ::posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }

    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argumentTexts{executable};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) {
      argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts = Environment(options);
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) {
      envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    const bool search = executable.find('/') == std::string::npos;
    const int spawned = search ? ::posix_spawnp(&m_Pid, executable.c_str(), &actions, &attributes, argv.data(),
                                                envp.data())
                               : ::posix_spawn(&m_Pid, executable.c_str(), &actions, &attributes, argv.data(),
                                               envp.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      m_Pid = -1;
      throw std::runtime_error("cannot start " + executable + ": " + std::strerror(spawned) +
                               " (install the packages of scripts/setup)");
    }
    // Through syscall(): the C library header declares the wrapper without C
    // linkage. Without it (an old kernel) waits fall back to polling.
    m_PidFd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, m_Pid, 0)));
    if (m_Out.captured || m_Err.captured) {
      m_Wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!m_Wake.IsValid()) {
        Kill();
        throw std::runtime_error("ChildProcess: eventfd failed");
      }
      m_Reader = std::thread([this] { ReadUntilStopped(); });
    }
  }

  ~ChildProcess() {
    if (!m_Status && m_Pid > 0) {
      Kill();
    }
    // A grandchild may still hold the pipes open: the reader does not wait
    // for their end.
    if (m_Reader.joinable()) {
      const std::uint64_t one = 1;
      WriteAll(m_Wake.Get(), &one, sizeof one);
      m_Reader.join();
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return m_Pid; }

  // Readable once the child has ended (-1 when the kernel has no process
  // descriptors), for a test's own poll loop over several sources; reap with
  // HasExited() then.
  int ExitDescriptor() const { return m_PidFd.Get(); }

  // Without waiting; reaps the child once it has ended.
  bool HasExited() {
    TryReap();
    return m_Status.has_value();
  }

  // The exit code, or nothing when the child is still running at the limit
  // or ended on a signal (TerminatingSignal() says which). Whatever the child
  // wrote before it ended is in Stdout() and Stderr() when this returns.
  std::optional<int> WaitForExit(Duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!HasExited()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      if (m_PidFd.IsValid()) {
        pollfd ended{m_PidFd.Get(), POLLIN, 0};
        ::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return ExitCode();
  }

  // Once reaped: the exit code, or nothing for a child ended by a signal.
  std::optional<int> ExitCode() const {
    if (!m_Status || !WIFEXITED(*m_Status)) {
      return std::nullopt;
    }
    return WEXITSTATUS(*m_Status);
  }
  // Once reaped: the signal that ended the child, if one did.
  std::optional<int> TerminatingSignal() const {
    if (!m_Status || !WIFSIGNALED(*m_Status)) {
      return std::nullopt;
    }
    return WTERMSIG(*m_Status);
  }

  // False once the child has been reaped (its PID may belong to another
  // process by then) or when the signal could not be sent.
  bool Signal(int signalNumber) const {
    if (m_Status || m_Pid <= 0) {
      return false;
    }
    if (m_PidFd.IsValid()) {
      return ::syscall(SYS_pidfd_send_signal, m_PidFd.Get(), signalNumber, nullptr, 0) == 0;
    }
    return ::kill(m_Pid, signalNumber) == 0;
  }

  // SIGKILL, then reaps the child.
  void Kill() {
    if (m_Status || m_Pid <= 0) {
      return;
    }
    Signal(SIGKILL);
    Reap(0);
  }

  // SIGTERM, then SIGKILL when the child has not ended within `grace`; a
  // child that cleans up behind itself (sockets, lock files) gets its chance.
  // The exit code as WaitForExit() gives it.
  std::optional<int> Stop(Duration grace) {
    if (!HasExited()) {
      Signal(SIGTERM);
      if (!WaitForExit(grace)) {
        Kill();
      }
    }
    return ExitCode();
  }

  // Copies of what the child wrote so far; empty for a stream not captured.
  std::string Stdout() const {
    std::lock_guard lock(m_Mutex);
    ReadAvailableLocked();
    return m_Out.text;
  }
  std::string Stderr() const {
    std::lock_guard lock(m_Mutex);
    ReadAvailableLocked();
    return m_Err.text;
  }

  // Waits until `done` holds for the standard output captured so far. False
  // at the limit, or once the output has ended without `done` holding.
  bool WaitForStdout(const std::function<bool(const std::string&)>& done, Duration limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_Mutex);
    for (;;) {
      ReadAvailableLocked();
      const std::string text = m_Out.text;
      const bool ended = !m_Out.captured || m_Out.ended;
      const std::uint64_t version = m_Version;
      lock.unlock();
      if (done(text)) {
        return true;
      }
      if (ended) {
        return false;
      }
      lock.lock();
      if (!m_Changed.wait_until(lock, deadline, [&] { return m_Version != version; })) {
        return false;
      }
    }
  }

  // For failure messages: how the child ended and what it wrote.
  std::string Describe() const {
    std::string text = m_Executable;
    if (const auto code = ExitCode()) {
      text += " exited with " + std::to_string(*code);
    } else if (const auto signal = TerminatingSignal()) {
      text += " ended on signal " + std::to_string(*signal);
    } else if (m_Status) {
      text += " ended, reaped elsewhere";
    } else {
      text += " has not been seen ending";
    }
    return text + "\nstdout:\n" + Stdout() + "\nstderr:\n" + Stderr();
  }

 private:
  struct Stream {
    bool captured = false;
    bool ended = false;
    FileDescriptor fd;
    std::string text;
  };

  // The read end does not block (both the reader and the test's thread take
  // what is there); the child's write end does, as a program expects.
  static void MakePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("ChildProcess: pipe failed: ") + std::strerror(errno));
    }
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
    if (::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK) != 0) {
      throw std::runtime_error(std::string("ChildProcess: fcntl failed: ") + std::strerror(errno));
    }
  }

  // dup2 clears close-on-exec on the child's copy only.
  static void AddOutput(posix_spawn_file_actions_t& actions, const ChildOutput& output, int target,
                        const FileDescriptor& pipeWriteEnd) {
    switch (output.kind) {
      case ChildOutput::Kind::kCapture:
        ::posix_spawn_file_actions_adddup2(&actions, pipeWriteEnd.Get(), target);
        break;
      case ChildOutput::Kind::kDiscard:
        ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        break;
      case ChildOutput::Kind::kInherit:
        break;
      case ChildOutput::Kind::kFile:
        ::posix_spawn_file_actions_addopen(&actions, target, output.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0600);
        break;
      case ChildOutput::Kind::kStandardOutput:
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, target);
        break;
    }
  }

  static std::vector<std::string> Environment(const ChildOptions& options) {
    const auto dropped = [&](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('='));
      for (const std::string& prefix : options.withoutEnvironment) {
        if (name.starts_with(prefix)) {
          return true;
        }
      }
      for (const auto& [added, value] : options.environment) {
        if (name == added) {
          return true;
        }
      }
      return false;
    };
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!dropped(*entry)) {
        texts.emplace_back(*entry);
      }
    }
    for (const auto& [name, value] : options.environment) {
      texts.push_back(name + "=" + value);
    }
    return texts;
  }

  void TryReap() { Reap(WNOHANG); }

  void Reap(int flags) {
    if (m_Status || m_Pid <= 0) {
      return;
    }
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(m_Pid, &status, flags)) < 0 && errno == EINTR) {
    }
    if (reaped == m_Pid) {
      m_Status = status;
      // What the child wrote before it ended is in the pipes by now.
      std::lock_guard lock(m_Mutex);
      ReadAvailableLocked();
    } else if (reaped < 0) {
      // Somebody else reaped it (a SIGCHLD handler set to ignore): it is
      // gone all the same, without a status to tell.
      m_Status = -1;
    }
  }

  // Takes what the pipes hold now. Under m_Mutex.
  void ReadAvailableLocked() const {
    bool changed = false;
    for (Stream* stream : {&m_Out, &m_Err}) {
      if (!stream->captured || stream->ended) {
        continue;
      }
      char buffer[4096];
      for (;;) {
        const ssize_t count = ::read(stream->fd.Get(), buffer, sizeof buffer);
        if (count > 0) {
          stream->text.append(buffer, static_cast<std::size_t>(count));
          changed = true;
          continue;
        }
        if (count < 0 && errno == EINTR) {
          continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        }
        // Every writer has gone (the child and any descendant that kept the
        // pipe); the descriptor stays open until the reader has stopped, so
        // its number is never reused under the reader's poll.
        stream->ended = true;
        changed = true;
        break;
      }
    }
    if (changed) {
      ++m_Version;
    }
  }

  // The reading thread: serves the pipes until both have ended or the
  // object goes.
  void ReadUntilStopped() {
    for (;;) {
      std::vector<pollfd> fds{{m_Wake.Get(), POLLIN, 0}};
      {
        std::lock_guard lock(m_Mutex);
        for (const Stream* stream : {&m_Out, &m_Err}) {
          if (stream->captured && !stream->ended) {
            fds.push_back({stream->fd.Get(), POLLIN, 0});
          }
        }
      }
      if (fds.size() == 1) {
        m_Changed.notify_all();
        return;
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        return;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        return;
      }
      {
        std::lock_guard lock(m_Mutex);
        ReadAvailableLocked();
      }
      m_Changed.notify_all();
    }
  }

  std::string m_Executable;
  pid_t m_Pid = -1;
  FileDescriptor m_PidFd;
  // The raw wait status once reaped.
  std::optional<int> m_Status;

  mutable std::mutex m_Mutex;
  mutable std::condition_variable m_Changed;
  // Guarded by m_Mutex; counts changes of the streams, for waits.
  mutable Stream m_Out;
  mutable Stream m_Err;
  mutable std::uint64_t m_Version = 0;

  FileDescriptor m_Wake;
  std::thread m_Reader;
};

struct ProcessResult {
  // Nothing when the program had not ended by the limit (it is killed then)
  // or ended on a signal.
  std::optional<int> exitCode;
  std::string standardOutput;
  std::string standardError;
};

// Runs a program to its end with both outputs captured. Throws when it
// cannot start.
inline ProcessResult RunProcess(const std::string& executable, const std::vector<std::string>& arguments,
                                const std::vector<std::pair<std::string, std::string>>& environment = {},
                                ChildProcess::Duration limit = std::chrono::seconds(60)) {
  ChildOptions options;
  options.environment = environment;
  ChildProcess child(executable, arguments, options);
  ProcessResult result;
  result.exitCode = child.WaitForExit(limit);
  child.Kill();
  result.standardOutput = child.Stdout();
  result.standardError = child.Stderr();
  return result;
}

}  // namespace ksstd::testing
