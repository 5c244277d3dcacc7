#pragma once

// Turns the agent into a background daemon and moves it into the
// executable's directory. The start-up runs it first thing, while the
// process still has a single thread (it forks); the launcher child uses
// DetachProcess alone for detached starts.
//
// Every failure ends the process at once with exit status 1 (after a line on
// standard error where one is given; after a detach that is /dev/null).
// Intermediate parents and failures end with _exit: nothing of the half
// started process (atexit handlers, static destructors, stdio buffers that a
// fork duplicated) may run or be flushed twice.

#include <string>

namespace kssystem {

class Daemonizer {
 public:
  // `workingDirectory`: the running executable's directory; `detach`: false
  // when the agent runs in the foreground.
  Daemonizer(std::string workingDirectory, bool detach);
  virtual ~Daemonizer() = default;

  // Detaches (when asked), sets the file mode creation mask to 022 and
  // changes into the working directory. In the foreground the process keeps
  // its terminal and its process ID. Returns only on success.
  void Daemonize();

  const std::string& GetWorkingDirectory() const { return m_WorkingDirectory; }
  bool GetDetach() const { return m_Detach; }

 private:
  std::string m_WorkingDirectory;
  bool m_Detach;
};

// The detach step on its own: working directory "/", umask 022, standard
// descriptors on /dev/null, fork (the parent exits 0), new session, fork
// again (that parent exits 0 too). Returns in the second child, which is no
// session leader and so can never acquire a controlling terminal.
void DetachProcess();

}  // namespace kssystem
