#include "base/strand.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace ksasyncwrapper {

AsioStrand::AsioStrand(IIOServiceImpl& pool) : m_Owner(&pool), m_Strand(pool.GetIOService()) {}

AsioStrand::AsioStrand(boost::asio::io_context& ioContext)
    : m_Owner(nullptr), m_Strand(ioContext) {}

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

void AsioStrand::Dispatch(ksstd::DispatcherFunction&& function) {
  boost::asio::dispatch(m_Strand, std::move(function).as_nullable());
  if (m_Owner != nullptr) {
    m_Owner->OnWorkPosted();
  }
}

void AsioStrand::Dispatch(const ksstd::DispatcherFunction& function) {
  boost::asio::dispatch(m_Strand, function.as_nullable());
  if (m_Owner != nullptr) {
    m_Owner->OnWorkPosted();
  }
}

bool AsioStrand::RunningInThisThread() const { return m_Strand.running_in_this_thread(); }

boost::asio::io_context& AsioStrand::GetIOService() { return m_Strand.context(); }

boost::asio::io_context::strand& AsioStrand::GetStrand() { return m_Strand; }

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
