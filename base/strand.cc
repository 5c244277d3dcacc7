#include "base/strand.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <thread>

namespace ksasyncwrapper {

AsioStrand::AsioStrand(IIOServiceImpl& pool)
    : m_Owner(&pool), m_Context(&pool.GetIOService()), m_Strand(boost::asio::make_strand(*m_Context)) {}

AsioStrand::AsioStrand(boost::asio::io_context& ioContext)
    : m_Owner(nullptr), m_Context(&ioContext), m_Strand(boost::asio::make_strand(ioContext)) {}

void AsioStrand::Post(ksstd::DispatcherFunction&& function) {
  boost::asio::post(m_Strand, std::move(function).as_nullable());
  if (m_Owner != nullptr) {
    m_Owner->OnWorkPosted();
  }
}

void AsioStrand::Post(const ksstd::DispatcherFunction& function) {
  boost::asio::post(m_Strand, function.as_nullable());
  if (m_Owner != nullptr) {
    m_Owner->OnWorkPosted();
  }
}

void AsioStrand::Dispatch(ksstd::DispatcherFunction&& function) { DispatchImpl(std::move(function).as_nullable()); }

void AsioStrand::Dispatch(const ksstd::DispatcherFunction& function) { DispatchImpl(function.as_nullable()); }

void AsioStrand::DispatchImpl(std::function<void()> function) {
  if (m_Strand.running_in_this_thread()) {
    function();
    return;
  }
  // From a worker of the io_context the strand may take the function at once
  // when it is idle. The executor then runs it inside dispatch(), but keeps
  // an exception for its run() instead of giving it to the caller, so the
  // function reports whether it ran within this call and hands its exception
  // back here.
  struct Inline {
    std::thread::id caller = std::this_thread::get_id();
    bool dispatching = true;
    std::exception_ptr error;
  };
  auto state = std::make_shared<Inline>();
  boost::asio::dispatch(m_Strand, [state, function = std::move(function)] {
    // The thread is compared first: only the caller's own thread may read
    // the flag it writes.
    if (state->caller != std::this_thread::get_id() || !state->dispatching) {
      function();
      return;
    }
    try {
      function();
    } catch (...) {
      state->error = std::current_exception();
    }
  });
  state->dispatching = false;
  if (m_Owner != nullptr) {
    m_Owner->OnWorkPosted();
  }
  if (state->error) {
    std::rethrow_exception(state->error);
  }
}

bool AsioStrand::RunningInThisThread() const { return m_Strand.running_in_this_thread(); }

boost::asio::io_context& AsioStrand::GetIOService() { return *m_Context; }

AsioStrandType& AsioStrand::GetStrand() { return m_Strand; }

std::unique_ptr<IStrand> AsioStrandFactory::Create() {
  return std::make_unique<AsioStrand>(*m_Pool);
}

AsyncBarrier::AsyncBarrier(const boost::asio::io_context::executor_type& executor, int64_t count,
                           const std::function<void()>& completion)
    : m_Executor(executor), m_Remaining(count), m_Completion(completion) {}

void AsyncBarrier::Arrive() {
  if (m_Remaining.fetch_sub(1) != 1) {
    return;
  }
  // Only the arrival that took the count from 1 to 0 gets here, so the
  // completion is moved out exactly once.
  std::function<void()> completion = std::move(m_Completion);
  m_Completion = nullptr;
  if (completion) {
    boost::asio::post(m_Executor, std::move(completion));
  }
}

}  // namespace ksasyncwrapper
