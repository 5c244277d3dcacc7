#pragma once

// One interface for running a function in a given execution context: a
// strand, a worker pool, the calling thread, or the main thread.

#include "base/nn.h"

#include <functional>

namespace ksstd {

using DispatcherFunction = nn<std::function<void()>>;

class IDispatcher {
 public:
  virtual ~IDispatcher() = default;
  // Never runs the function on the caller's stack.
  virtual void Post(DispatcherFunction&& function) = 0;
  virtual void Post(const DispatcherFunction& function) = 0;
  // Runs the function at once when the caller is already in the context,
  // otherwise behaves like Post.
  virtual void Dispatch(DispatcherFunction&& function) = 0;
  virtual void Dispatch(const DispatcherFunction& function) = 0;
  virtual bool RunningInThisThread() const = 0;
};

// Runs everything at once on the calling thread.
class SynchronousDispatcher final : public IDispatcher {
 public:
  void Post(DispatcherFunction&& function) override { function(); }
  void Post(const DispatcherFunction& function) override { function(); }
  void Dispatch(DispatcherFunction&& function) override { function(); }
  void Dispatch(const DispatcherFunction& function) override { function(); }
  bool RunningInThisThread() const override { return true; }
};

// Makes a dispatcher function from any callable; throws std::logic_error
// for an empty one.
inline DispatcherFunction MakeDispatcherFunction(std::function<void()> function) {
  return nn_checked(std::move(function));
}

}  // namespace ksstd
