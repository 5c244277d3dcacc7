#pragma once

// The worker pool: one io_context and a set of worker threads that run its
// handlers. Users see it as ksasyncwrapper::IIOServiceImpl (base/io_service.h).
//
// States: Running (work guard held, workers block while idle)
//   -> Restart -> Running (workers replaced, indices start at 0 again)
//   -> Stop -> Stopped (no workers, io_context still exists; for good)
//   -> DestroyIOService -> io_context gone -> destructor.
// Owners must Stop a pool before destroying it: the destructor neither stops
// nor joins, and destroying a joinable thread object ends the process.
// Stop, Restart and SetThreadCount must not be called from the pool's own
// handlers.

#include "base/io_service.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace boost {
class thread;
}

namespace ksasyncwrapper {

class BasicIOService : public IIOServiceImpl {
 public:
  // Starts threadCount workers (none for 0); each calls threadStartHook with
  // its index first. configuration holds "key=value" lines for the io_context
  // (for example "resolver.threads=4"); empty means defaults.
  // Throws boost::thread_resource_error when a thread cannot be created.
  BasicIOService(uint64_t threadCount, const ThreadStartHook& threadStartHook,
                 const std::string& configuration);
  ~BasicIOService() override;
  BasicIOService(const BasicIOService&) = delete;
  BasicIOService& operator=(const BasicIOService&) = delete;

  static std::unique_ptr<IIOServiceImpl> Create(uint64_t threadCount,
                                                const ThreadStartHook& threadStartHook,
                                                const std::string& configuration);

  boost::asio::io_context& GetIOService() override;
  void Stop(const std::chrono::nanoseconds& timeout) override;
  void DestroyIOService() override;
  void Restart(const std::chrono::nanoseconds& timeout) override;
  bool IsStopped() const override;
  bool RunningInWorkerThread() const override;
  uint64_t GetThreadCount() const override;
  void SetThreadCount(uint64_t count) override;
  void OnWorkPosted() override {}
  void OnThreadsLeaving() override {}
  bool RunOne(uint64_t threadIndex) override;

 protected:
  void StartThreads(uint64_t count);
  void JoinThreads(const std::chrono::nanoseconds& timeout);
  void WorkerLoop(uint64_t threadIndex);

 private:
  struct WorkGuard;

  // Throws the resource-deadlock error when the caller is one of this pool's
  // workers, before anything is changed.
  void ThrowIfCalledFromWorker() const;

  std::atomic<uint64_t> m_ThreadCount;
  std::unique_ptr<boost::asio::io_context> m_IOContext;
  std::unique_ptr<WorkGuard> m_WorkGuard;
  ThreadStartHook m_ThreadStartHook;
  std::atomic<bool> m_Stopped{false};
  std::vector<std::unique_ptr<boost::thread>> m_Threads;
  std::atomic<int32_t> m_RetireCount{0};
  std::mutex m_Mutex;
};

}  // namespace ksasyncwrapper
