#pragma once

// Worker pools: one io_context with a fixed set of worker threads each.
// Boost.Asio stays out of this header; code that needs the io_context itself
// includes <boost/asio/io_context.hpp>.

#include "base/dispatcher.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace ksasyncwrapper {

class IIOServiceImpl {
 public:
  virtual ~IIOServiceImpl() = default;
  virtual boost::asio::io_context& GetIOService() = 0;
  // Stops the pool once: drops the work guard and joins the workers, each
  // with its own deadline of the timeout truncated to whole seconds; when one
  // misses it the io_context is stopped. Zero or negative waits without limit.
  virtual void Stop(const std::chrono::nanoseconds& timeout) = 0;
  virtual void DestroyIOService() = 0;
  virtual void Restart(const std::chrono::nanoseconds& timeout) = 0;
  virtual bool IsStopped() const = 0;
  virtual bool RunningInWorkerThread() const = 0;
  virtual uint64_t GetThreadCount() const = 0;
  virtual void SetThreadCount(uint64_t count) = 0;
  virtual void OnWorkPosted() = 0;
  virtual void OnThreadsLeaving() = 0;
  virtual bool RunOne(uint64_t threadIndex) = 0;
};

using ThreadStartHook = std::function<void(uint64_t threadIndex)>;

// Worker count of the shared pool: KS_WORKERTHREADS when it is 1..1024,
// otherwise the number of processors but at least 2.
uint64_t GetDefaultWorkerThreadCount();

// The process-wide shared pool, created on first use.
boost::asio::io_context& GetIOService();
IIOServiceImpl& GetBasicIOService();
bool HasSharedIOService();
uint64_t GetSharedWorkerThreadCount();
void StopSharedIOService(const std::chrono::nanoseconds& timeout);
// At most once per process; the pool must have been stopped before.
void ShutdownSharedIOService();

// Unserialised execution on a pool.
class AsioIOServiceRef final : public ksstd::IDispatcher {
 public:
  explicit AsioIOServiceRef(IIOServiceImpl& pool) : m_Pool(&pool) {}
  static std::unique_ptr<AsioIOServiceRef> GetDefault();

  void Post(ksstd::DispatcherFunction&& function) override;
  void Post(const ksstd::DispatcherFunction& function) override;
  void Dispatch(ksstd::DispatcherFunction&& function) override;
  void Dispatch(const ksstd::DispatcherFunction& function) override;
  bool RunningInThisThread() const override;

 private:
  IIOServiceImpl* m_Pool;
};

}  // namespace ksasyncwrapper
