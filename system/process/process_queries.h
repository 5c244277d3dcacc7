#pragma once

// Questions about other processes, answered from /proc, and the signals that
// stop them. Stateless; every function answers a failed system call with its
// neutral result (false, empty, -1) and none throws.
//
// Process IDs of 0 or below never reach kill(): those values address process
// groups or every process, never one process.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kssystem {

// The IDs of all processes visible in /proc.
std::vector<std::uint32_t> GetProcessList();

// The process exists and is not a zombie. A process of another user (which
// we may not signal) counts as alive.
bool IsProcessAlive(int processId);
bool IsZombieProcess(int processId);
// Fills `status` from /proc/<pid> (its owner is the process's user). False
// for 0, a process that is not alive, or a failed stat.
bool GetProcessDirectoryStatus(int processId, struct stat& status);

namespace Process {
// Sends the signal after a probe with signal 0; a denied probe is logged and
// nothing is sent.
void Signal(int processId, int signalNumber);
}  // namespace Process

// Whether the process is a child of ours that has not been reaped yet (it
// may have ended). Never reaps.
bool IsChildKnown(int processId);

// Signal-and-wait for a child of ours: sends the signal, then waits in 1 ms
// steps until the child has ended (it is left for its owner to reap, who
// gets its exit status), is gone, the timeout passed, or the calling
// thread's interruption was requested (the request stays pending for the
// caller). A process that is not our child is neither signalled nor waited
// for.
void TerminateChild(int processId, int timeoutMilliseconds);  // SIGTERM
void KillChild(int processId, int timeoutMilliseconds);       // SIGKILL
// SIGTERM and its wait, then SIGKILL and its wait when the child is still
// alive.
void StopChildProcess(int processId, int terminateTimeoutMilliseconds, int killTimeoutMilliseconds);

// The target of /proc/<pid>/exe without a trailing " (deleted)"; `deleted`
// tells whether it was there. Empty on failure, with errno in `errorNumber`.
std::string GetProcessExecutablePath(int processId, int* errorNumber = nullptr, bool* deleted = nullptr);
// The arguments up to the first empty one; empty for kernel threads,
// zombies and processes that are gone.
std::vector<std::string> GetProcessCommandLine(int processId);
// Whether some process's first argument has `programName` as its file name.
bool IsProcessRunning(const std::string& programName);
// Whether the process holds `path` open: a file, or for a Unix socket the
// socket bound to that path. Always false for FIFOs.
bool HasFileOpen(int processId, const std::string& path);
// The number of the virtual console that is the process's controlling
// terminal; -1 for none, a pseudo-terminal or a serial line.
int GetProcessVirtualTerminal(int processId);

// Sets close-on-exec on every descriptor above 2 of the calling process.
// Async-signal-safe: for a forked child before it runs another program.
void MarkDescriptorsCloseOnExec();

namespace detail {
// The console number for a /proc/<pid>/stat line, looked up in the given
// copy of /proc/tty/drivers.
int VirtualTerminalFromStat(const std::string& statLine, const std::string& driversPath);
// The inode of the socket bound to `socketPath` in the given copy of
// /proc/net/unix; 0 when there is none.
unsigned long UnixSocketInode(const std::string& socketPath, const std::string& netUnixPath);
}  // namespace detail

}  // namespace kssystem
