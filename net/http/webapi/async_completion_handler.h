#pragma once

// The completion interface of asynchronous operations that report either a
// failure (a captured exception) or a value. Exactly one of the two
// Completed overloads is called for every operation that was started; the
// caller holds and passes the handler by shared pointer, so the operation
// keeps it alive until it has reported.

#include <exception>

namespace ksasynccompletionhandler {

template <typename Result>
class IAsyncCompletionHandler {
 public:
  virtual ~IAsyncCompletionHandler() = default;
  // The operation failed; rethrow to catch by class.
  virtual void Completed(const std::exception_ptr& error) = 0;
  virtual void Completed(const Result& result) = 0;
};

template <>
class IAsyncCompletionHandler<void> {
 public:
  virtual ~IAsyncCompletionHandler() = default;
  virtual void Completed(const std::exception_ptr& error) = 0;
  virtual void Completed() = 0;
};

}  // namespace ksasynccompletionhandler
