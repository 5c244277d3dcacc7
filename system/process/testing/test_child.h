#pragma once

// A real child program for tests: started with posix_spawn, its standard
// input on a pipe that stays open while the object lives (so `read` or `cat`
// block), its standard output on a pipe the test reads (a line printed by the child tells the
// test that it got as far as it needed), and killed and reaped when the
// object goes unless the test reaped it itself.
//
//   auto child = ksstd::testing::TestChild::Start({"/bin/sh", "-c", "trap '' TERM; echo; exec sleep 100"});
//   child.ReadLine();  // the trap is in place

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace ksstd::testing {

class TestChild {
 public:
  // argv[0] is the program; it is looked up in PATH when it has no slash.
  static TestChild Start(const std::vector<std::string>& argv) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
      arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (error != 0) {
      ::close(input[1]);
      ::close(output[0]);
      throw std::runtime_error("posix_spawnp failed for " + argv[0]);
    }
    return TestChild(pid, input[1], output[0]);
  }

  TestChild(TestChild&& other) noexcept
      : m_Pid(std::exchange(other.m_Pid, -1)),
        m_Input(std::exchange(other.m_Input, -1)),
        m_Output(std::exchange(other.m_Output, -1)) {}
  TestChild& operator=(TestChild&&) = delete;
  ~TestChild() {
    if (m_Pid > 0) {
      ::kill(m_Pid, SIGKILL);
      ::waitpid(m_Pid, nullptr, 0);
    }
    CloseInput();
    if (m_Output >= 0) {
      ::close(m_Output);
    }
  }

  // The child reads the end of its input.
  void CloseInput() {
    if (m_Input >= 0) {
      ::close(m_Input);
      m_Input = -1;
    }
  }

  pid_t Pid() const { return m_Pid; }

  // One line of the child's standard output without its newline; what is
  // left when the output ends first.
  std::string ReadLine() {
    std::string line;
    char byte;
    for (;;) {
      const ssize_t count = ::read(m_Output, &byte, 1);
      if (count == 1 && byte != '\n') {
        line.push_back(byte);
      } else if (count < 0 && errno == EINTR) {
        continue;
      } else {
        return line;
      }
    }
  }

  // Blocks until the child has ended, without reaping it.
  void WaitUntilEnded() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(m_Pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }

  // Reaps the child and returns its wait status.
  int Reap() {
    int status = 0;
    while (::waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_Pid = -1;
    return status;
  }

  // The object no longer kills or reaps the child (somebody else does).
  void Release() { m_Pid = -1; }

 private:
  TestChild(pid_t pid, int input, int output) : m_Pid(pid), m_Input(input), m_Output(output) {}

  pid_t m_Pid;
  int m_Input;
  int m_Output;
};

}  // namespace ksstd::testing
