#pragma once

// Strands (serialised execution on a worker pool), the strand factory, a
// barrier that joins parallel tasks, and adaptors that make a completion
// handler re-enter a dispatcher.

#include "base/dispatcher.h"
#include "base/io_service.h"
#include "base/nn.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

namespace ksasyncwrapper {

// Functions given to one strand never run concurrently; those posted from
// one thread run in posting order.
// The executor-based strand: each one has a state of its own. (The legacy
// io_context::strand takes its state from a fixed pool, so two unrelated
// strands could share it: each then waited for the other's work and took
// the other's thread for its own.)
using AsioStrandType = boost::asio::strand<boost::asio::io_context::executor_type>;

class IStrand : public ksstd::IDispatcher {
 public:
  virtual boost::asio::io_context& GetIOService() = 0;
  // For code that hands the strand to Boost.Asio directly.
  virtual AsioStrandType& GetStrand() = 0;
};

class AsioStrand final : public IStrand {
 public:
  // On a pool: every post or dispatch is reported to the pool's OnWorkPosted.
  explicit AsioStrand(IIOServiceImpl& pool);
  // On a bare io_context: no pool is told.
  explicit AsioStrand(boost::asio::io_context& ioContext);

  void Post(ksstd::DispatcherFunction&& function) override;
  void Post(const ksstd::DispatcherFunction& function) override;
  // Runs the function at once when the caller is inside this strand, or is a
  // worker of its io_context while the strand is idle; an exception of such
  // an inline call leaves Dispatch. Otherwise the function is queued.
  void Dispatch(ksstd::DispatcherFunction&& function) override;
  void Dispatch(const ksstd::DispatcherFunction& function) override;
  bool RunningInThisThread() const override;
  boost::asio::io_context& GetIOService() override;
  AsioStrandType& GetStrand() override;

 private:
  void DispatchImpl(std::function<void()> function);

  IIOServiceImpl* m_Owner;
  boost::asio::io_context* m_Context;
  AsioStrandType m_Strand;
};

class IStrandFactory {
 public:
  virtual ~IStrandFactory() = default;
  virtual std::unique_ptr<IStrand> Create() = 0;
};

// Never owns the pool; the pool must outlive the factory and its strands.
class AsioStrandFactory final : public IStrandFactory {
 public:
  explicit AsioStrandFactory(IIOServiceImpl& pool) : m_Pool(&pool) {}
  std::unique_ptr<IStrand> Create() override;

 private:
  IIOServiceImpl* m_Pool;
};

// Joins `count` parallel tasks: the completion is posted to the executor
// once, when the count-th Arrive happens; it never runs on the stack of the
// last arriving task. Later arrivals change nothing; a count of 0 never
// completes. Shared by the tasks through std::shared_ptr.
class AsyncBarrier {
 public:
  AsyncBarrier(const boost::asio::io_context::executor_type& executor, int64_t count,
               const std::function<void()>& completion);
  AsyncBarrier(const AsyncBarrier&) = delete;
  AsyncBarrier& operator=(const AsyncBarrier&) = delete;

  void Arrive();

 private:
  boost::asio::io_context::executor_type m_Executor;
  std::atomic<int64_t> m_Remaining;
  std::function<void()> m_Completion;
};

}  // namespace ksasyncwrapper

namespace ksstd {
namespace detail {

// Calls the handler through the dispatcher's Post (or Dispatch) with copies
// of the arguments it was called with. The arguments are kept in shared
// state, so handlers of move-only arguments can be wrapped as well.
template <typename Handler, bool UseDispatch>
class DispatcherWrapper {
 public:
  DispatcherWrapper(nn_shared_ptr<IDispatcher> dispatcher, Handler handler)
      : m_Dispatcher(std::move(dispatcher)), m_Handler(std::move(handler)) {}

  template <typename... Args>
  void operator()(Args&&... args) const {
    auto call = std::make_shared<std::tuple<Handler, std::decay_t<Args>...>>(
        m_Handler, std::forward<Args>(args)...);
    auto function = MakeDispatcherFunction([call] {
      std::apply([](auto& handler, auto&... arguments) { handler(std::move(arguments)...); },
                 *call);
    });
    if constexpr (UseDispatch) {
      m_Dispatcher->Dispatch(std::move(function));
    } else {
      m_Dispatcher->Post(std::move(function));
    }
  }

 private:
  nn_shared_ptr<IDispatcher> m_Dispatcher;
  Handler m_Handler;
};

template <typename Handler>
using PostWrapper = DispatcherWrapper<Handler, false>;
template <typename Handler>
using DispatchWrapper = DispatcherWrapper<Handler, true>;

}  // namespace detail

// wrapped = ksstd::MakePostWrapper(strand, [](const error_code& ec) {...});
// socket.AsyncWaitFor(0, wrapped);   // the lambda runs on the strand
template <typename Handler>
detail::PostWrapper<std::decay_t<Handler>> MakePostWrapper(nn_shared_ptr<IDispatcher> dispatcher,
                                                           Handler&& handler) {
  return detail::PostWrapper<std::decay_t<Handler>>(std::move(dispatcher),
                                                    std::forward<Handler>(handler));
}

template <typename Handler>
detail::DispatchWrapper<std::decay_t<Handler>> MakeDispatchWrapper(
    nn_shared_ptr<IDispatcher> dispatcher, Handler&& handler) {
  return detail::DispatchWrapper<std::decay_t<Handler>>(std::move(dispatcher),
                                                        std::forward<Handler>(handler));
}

}  // namespace ksstd
