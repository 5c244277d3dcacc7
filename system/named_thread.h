#pragma once

// Named, interruptible worker threads.
//
// RunNamedThread is the first call in the body of every long-lived thread:
// it announces the thread by name in the log (at Verbose). It starts nothing
// and does not rename the operating-system thread.
//
// CThread owns one interruptible thread (Boost.Thread) that runs a copy of a
// stored body. States: created (no thread) -> running (RunThread) ->
// joined or detached. It has no lock of its own: one owner drives it;
// only Interrupt may come from any thread. Destroying it never blocks on its
// own thread: destroyed from inside that thread it detaches, elsewhere it
// joins. The running thread holds its own copy of the body, so the body may
// drop the last reference to its CThread.
//
// An interruption (boost::thread_interrupted) that leaves the body ends the
// thread quietly after one Info line; any other exception that leaves it
// ends the process (std::terminate), as for every thread.

#include <functional>
#include <memory>
#include <string>

namespace boost {
class thread;
}

namespace kssystem {

void RunNamedThread(const std::wstring& name);

class CThread {
 public:
  explicit CThread(std::function<void()> body);
  ~CThread();

  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts the thread. A CThread starts once: a second call while the first
  // thread has been neither joined nor detached throws std::logic_error.
  // When the system refuses a new thread, boost::thread_resource_error
  // (code 11) propagates and no thread is held.
  void RunThread();
  // Delivers an interruption request, seen at the thread's next
  // interruption point (a sleep, a condition wait, an explicit check).
  void Interrupt();
  // The handle becomes empty. Throws boost's error when nothing is running.
  void Detach();
  // Waits for the thread's end. From inside the thread itself it throws
  // boost::thread_resource_error with EDEADLK.
  void Join();
  // The handle itself (identity, joinability). Include
  // <boost/thread/thread.hpp> to use it.
  boost::thread& GetThread();
  const boost::thread& GetThread() const;

  // The join that never throws:
  //  - on the wrapped thread itself: detaches it and returns true;
  //  - nothing joinable (never started, joined or detached): false;
  //  - otherwise joins and returns true.
  // A deadlock reported by the join detaches the thread when
  // `detachOnDeadlock` is set and returns false; an interruption of the
  // caller while it waits returns false (the thread stays joinable).
  bool weakJoin(bool detachOnDeadlock);

 private:
  std::function<void()> m_Body;
  std::unique_ptr<boost::thread> m_Thread;
};

}  // namespace kssystem
