#pragma once

// The process-wide dispatcher for work that must run on the main thread.
//
// MainThreadDispatcher holds nothing itself: every request goes to the target
// in the main-thread call slot (MainThreadCall). Nothing in the agent fills
// that slot, so there every Post and Dispatch is logged at Warning and
// dropped, and the thread test answers false. A program with a real main loop
// places its target with MainThreadCall::SetTarget.

#include <memory>

#include "base/dispatcher.h"
#include "base/nn.h"

namespace ksshared {

// What the main loop offers to run work on its thread.
class IMainThreadCallTarget {
 public:
  virtual ~IMainThreadCallTarget() = default;
  virtual void Post(ksstd::DispatcherFunction function) = 0;
  virtual void Dispatch(ksstd::DispatcherFunction function) = 0;
  virtual bool IsMainThreadCurrent() = 0;
};

namespace MainThreadCall {

// Each takes a copy of the slot under the slot's lock and calls the target
// without it, so the target stays alive for the whole call even when the slot
// is emptied meanwhile, and a callable that touches the slot cannot deadlock.
// With an empty slot: a Warning line "MainThreadCall::<name>: The instance is
// already gone.", the callable is dropped, and IsMainThreadCurrent is false.
void Post(ksstd::DispatcherFunction function);
void Dispatch(ksstd::DispatcherFunction function);
bool IsMainThreadCurrent();

// Places a target in the slot (an empty pointer clears it) and returns the
// one it held before.
std::shared_ptr<IMainThreadCallTarget> SetTarget(std::shared_ptr<IMainThreadCallTarget> target);

}  // namespace MainThreadCall

class MainThreadDispatcher final : public ksstd::IDispatcher {
 public:
  // The one instance, created on the first call (also when several threads
  // make it at once) and kept until the process ends.
  static ksstd::nn_shared_ptr<MainThreadDispatcher> GetInstance();

  void Post(ksstd::DispatcherFunction&& function) override;
  void Post(const ksstd::DispatcherFunction& function) override;
  void Dispatch(ksstd::DispatcherFunction&& function) override;
  void Dispatch(const ksstd::DispatcherFunction& function) override;
  bool RunningInThisThread() const override;

 private:
  struct Passkey {};

 public:
  explicit MainThreadDispatcher(Passkey) {}
};

}  // namespace ksshared
