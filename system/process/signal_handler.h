#pragma once

// The one process-wide signal catcher.
//
// - Termination and user signals (SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR1)
//   are only recorded: number and sender. A polling loop takes the record
//   with LogReceivedSignal() and decides what follows (the daemon's main loop
//   shuts down for some of them).
// - Crash signals (SIGABRT, SIGILL, SIGSEGV, SIGFPE) run the crash action
//   once: the disposition goes back to the default as the catcher is entered,
//   so the faulting instruction or the re-raise of an abort then ends the
//   process. The signal is recorded afterwards.
// - SIGPIPE is ignored: a write to a closed pipe or socket is an EPIPE error
//   return at the writer, never a crash or a shutdown.
// - SIGCHLD only wakes a loop blocked in poll or select (handlers are
//   installed with SA_RESTART, so other calls go on). Children are reaped
//   outside the signal context by HandleSigChld(), and only those registered
//   with RegisterChildExitSignal(), one wait per process ID: a popen/pclose or a
//   waitpid elsewhere in the process keeps the exit status of its own
//   children, and any number of children may end between two calls without
//   an exit being lost.
//
// Initialize() runs once, early in main and before any thread exists (the
// dispositions and the ignored SIGPIPE are process-wide and inherited by
// every thread). A forked child that runs another program calls
// PrepareForkedChild() first, so the program starts with default
// dispositions and an empty signal mask.
//
// Lock order: the child table's mutex is the innermost lock; it is never held
// while an exit observer runs, and the catcher never takes it.

#include "base/signal.h"

#include <csignal>
#include <functional>
#include <memory>

namespace kssystem {

namespace SignalHandler {

// The crash action: signal number, signal information and context, as the
// kernel handed them to the catcher. Runs in signal context.
using FatalAction = std::function<void(int signalNumber, siginfo_t* info, void* context)>;

// Emitted with a registered child's exit value: its exit code, or -1 when a
// signal ended it or it dumped core (or when it was reaped by somebody else).
using ChildExitSignal = ksstd::DirectSignal<std::function<void(int)>>;

// Stores the crash action (releasing the previous one) and installs the
// catcher. May be called again to replace the action.
void Initialize(FatalAction fatalAction);

// Inserts or replaces the exit observer of a child of this process. The
// table holds the observer until the child's end has been handled. A child
// that had already ended before it was registered is reported by the next
// HandleSigChld() like any other.
void RegisterChildExitSignal(int processId, std::shared_ptr<ChildExitSignal> observer);

// Waits (without blocking) for each registered child: logs stop and continue
// events, and for a child that has ended reaps it, drops its entry and emits
// its observer when the observer has a connected slot. Called from an
// ordinary loop (the launcher child's loop, the daemon's main loop), one
// thread at a time; observers run on the calling thread.
void HandleSigChld();

// The recorded signal number without taking it (0 when none).
int PeekRecordedSignal();

// For a freshly forked child that is about to run another program: default
// dispositions for the caught signals and SIGPIPE, an empty signal mask, and
// a termination signal that the parent had recorded but not yet handled is
// raised again, so a child started during a shutdown ends with its parent.
// Only async-signal-safe calls.
void PrepareForkedChild();

}  // namespace SignalHandler

// Sets the signals the catcher serves, SIGPIPE included, back to the default
// disposition. Also runs at process exit.
void ResetSignalHandlers();

// Records a signal as the catcher does (async-signal-safe): for code that
// learns of a signal another way. A later signal overwrites one not yet taken.
void RecordReceivedSignal(int signalNumber, int senderProcessId);

// An eventfd that the catcher adds one to after recording a termination or
// user signal, so that a loop that waits on it (with poll) takes the record
// at once rather than at its next tick. -1 (the default) writes nothing. The
// owner sets -1 before it closes the descriptor.
void SetSignalWakeDescriptor(int eventFd);

// Takes the recorded signal: logs "Process received <name> from process:
// <sender>" at Info, clears the record and returns the number (0 when none).
int LogReceivedSignal();

}  // namespace kssystem
