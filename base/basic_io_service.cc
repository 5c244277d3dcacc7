#include "base/basic_io_service.h"

#include "base/string_conversion.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/errc.hpp>
#include <boost/thread/thread.hpp>

#include <sys/sysinfo.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>

namespace ksasyncwrapper {

namespace {

// The pool whose worker the calling thread is, for the worker's whole life.
thread_local const BasicIOService* t_CurrentPool = nullptr;

std::string Trim(const std::string& text) {
  auto first = std::find_if_not(text.begin(), text.end(),
                                [](unsigned char c) { return std::isspace(c); });
  auto last = std::find_if_not(text.rbegin(), text.rend(),
                               [](unsigned char c) { return std::isspace(c); })
                  .base();
  return first < last ? std::string(first, last) : std::string();
}

// Boost 1.81 cannot build an io_context from a configuration text, so the
// "key=value" lines are read here. Only the scheduler's concurrency hint can
// be applied to this version; other keys (such as "resolver.threads") are
// accepted and have no effect, as unknown keys are for the io_context itself.
std::unique_ptr<boost::asio::io_context> MakeIOContext(const std::string& configuration) {
  std::optional<int> concurrencyHint;
  std::size_t start = 0;
  while (start <= configuration.size()) {
    std::size_t end = configuration.find('\n', start);
    if (end == std::string::npos) {
      end = configuration.size();
    }
    const std::string line = Trim(configuration.substr(start, end - start));
    start = end + 1;
    const std::size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) {
      continue;
    }
    const std::string key = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    if (key == "scheduler.concurrency_hint") {
      const int32_t hint = ksstd::StringToInt(value, 0);
      if (hint == 0 && value != "0") {
        throw std::invalid_argument("invalid scheduler.concurrency_hint: " + value);
      }
      concurrencyHint = hint;
    }
  }
  if (concurrencyHint) {
    return std::make_unique<boost::asio::io_context>(*concurrencyHint);
  }
  return std::make_unique<boost::asio::io_context>();
}

}  // namespace

struct BasicIOService::WorkGuard {
  explicit WorkGuard(boost::asio::io_context& context) : guard(context.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

BasicIOService::BasicIOService(uint64_t threadCount, const ThreadStartHook& threadStartHook,
                               const std::string& configuration)
    : m_ThreadCount(threadCount),
      m_IOContext(MakeIOContext(configuration)),
      m_WorkGuard(std::make_unique<WorkGuard>(*m_IOContext)),
      m_ThreadStartHook(threadStartHook) {
  StartThreads(threadCount);
}

BasicIOService::~BasicIOService() = default;

std::unique_ptr<IIOServiceImpl> BasicIOService::Create(uint64_t threadCount,
                                                       const ThreadStartHook& threadStartHook,
                                                       const std::string& configuration) {
  return std::make_unique<BasicIOService>(threadCount, threadStartHook, configuration);
}

boost::asio::io_context& BasicIOService::GetIOService() { return *m_IOContext; }

void BasicIOService::ThrowIfCalledFromWorker() const {
  if (t_CurrentPool == this) {
    boost::throw_exception(boost::thread_resource_error(
        static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
        "worker pool: a worker cannot join its own pool"));
  }
}

void BasicIOService::Stop(const std::chrono::nanoseconds& timeout) {
  // Checked before the work guard is dropped, so a misplaced call leaves the
  // pool running as it was.
  ThrowIfCalledFromWorker();
  std::lock_guard lock(m_Mutex);
  if (m_Stopped.load()) {
    return;
  }
  m_WorkGuard.reset();
  JoinThreads(timeout);
  m_Stopped.store(true);
}

void BasicIOService::DestroyIOService() {
  // The guard refers to the io_context, so it goes first.
  m_WorkGuard.reset();
  m_IOContext.reset();
}

void BasicIOService::Restart(const std::chrono::nanoseconds& timeout) {
  ThrowIfCalledFromWorker();
  std::lock_guard lock(m_Mutex);
  if (m_Stopped.load()) {
    return;
  }
  m_WorkGuard.reset();
  JoinThreads(timeout);
  m_WorkGuard = std::make_unique<WorkGuard>(*m_IOContext);
  m_IOContext->restart();
  StartThreads(m_ThreadCount.load());
}

bool BasicIOService::IsStopped() const { return m_Stopped.load(); }

bool BasicIOService::RunningInWorkerThread() const {
  return !m_Stopped.load() && t_CurrentPool == this;
}

uint64_t BasicIOService::GetThreadCount() const { return m_ThreadCount.load(); }

void BasicIOService::SetThreadCount(uint64_t count) {
  std::lock_guard lock(m_Mutex);
  const uint64_t current = m_ThreadCount.load();
  // A stopped pool has no work guard: new workers would leave at once and
  // stay joinable in the list, so a stopped pool keeps no workers.
  if (count == current || count == 0 || m_Stopped.load()) {
    return;
  }
  if (count > current) {
    StartThreads(count - current);
    m_ThreadCount.store(count);
    return;
  }
  m_ThreadCount.store(count);
  const uint64_t leaving =
      std::min<uint64_t>(current - count, std::numeric_limits<int32_t>::max());
  m_RetireCount.store(static_cast<int32_t>(leaving));
  // Idle workers block in the io_context; an empty handler each wakes them
  // up to look at the retire counter.
  for (uint64_t i = 0; i < leaving; ++i) {
    boost::asio::post(*m_IOContext, [] {});
  }
  OnThreadsLeaving();
}

bool BasicIOService::RunOne(uint64_t /*threadIndex*/) { return m_IOContext->run_one() != 0; }

void BasicIOService::StartThreads(uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t index = m_Threads.size();
    m_Threads.push_back(std::make_unique<boost::thread>([this, index] { WorkerLoop(index); }));
  }
}

void BasicIOService::JoinThreads(const std::chrono::nanoseconds& timeout) {
  ThrowIfCalledFromWorker();
  OnThreadsLeaving();
  if (timeout > std::chrono::nanoseconds::zero()) {
    const auto perThread = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    for (auto& thread : m_Threads) {
      // Both steady clocks read CLOCK_MONOTONIC; taking the time from the
      // standard one keeps Boost.Chrono's library out of the link.
      const auto deadline = boost::chrono::steady_clock::time_point(boost::chrono::nanoseconds(
          std::chrono::duration_cast<std::chrono::nanoseconds>(
              (std::chrono::steady_clock::now() + perThread).time_since_epoch())
              .count()));
      if (!thread->try_join_until(deadline)) {
        // Queued handlers will not run any more; running ones finish.
        m_IOContext->stop();
        break;
      }
    }
  }
  for (auto& thread : m_Threads) {
    if (thread->joinable()) {
      thread->join();
    }
  }
  m_Threads.clear();
}

void BasicIOService::WorkerLoop(uint64_t threadIndex) {
  t_CurrentPool = this;
  m_ThreadStartHook(threadIndex);
  while (RunOne(threadIndex)) {
    // Exactly as many workers leave as the counter held, however many race.
    int32_t retire = m_RetireCount.load();
    bool leave = false;
    while (retire > 0) {
      if (m_RetireCount.compare_exchange_weak(retire, retire - 1)) {
        leave = true;
        break;
      }
    }
    if (leave) {
      break;
    }
  }
  t_CurrentPool = nullptr;
}

// --- the shared pool ---------------------------------------------------------

namespace {

std::atomic<IIOServiceImpl*> g_SharedPool{nullptr};
std::once_flag g_SharedPoolCreated;
std::once_flag g_SharedPoolDestroyed;

}  // namespace

uint64_t GetDefaultWorkerThreadCount() {
  if (const char* text = std::getenv("KS_WORKERTHREADS")) {
    const int32_t count = ksstd::StringToInt(text, 0);
    if (count >= 1 && count <= 1024) {
      return static_cast<uint64_t>(count);
    }
  }
  return static_cast<uint64_t>(std::max(2, get_nprocs()));
}

IIOServiceImpl& GetBasicIOService() {
  std::call_once(g_SharedPoolCreated, [] {
    g_SharedPool.store(
        BasicIOService::Create(GetDefaultWorkerThreadCount(), [](uint64_t) {}, std::string())
            .release());
  });
  IIOServiceImpl* pool = g_SharedPool.load();
  if (pool == nullptr) {
    // Only after ShutdownSharedIOService: the pool never comes back.
    throw std::logic_error("the shared worker pool has been shut down");
  }
  return *pool;
}

boost::asio::io_context& GetIOService() { return GetBasicIOService().GetIOService(); }

bool HasSharedIOService() { return g_SharedPool.load() != nullptr; }

uint64_t GetSharedWorkerThreadCount() {
  if (IIOServiceImpl* pool = g_SharedPool.load()) {
    return pool->GetThreadCount();
  }
  return GetDefaultWorkerThreadCount();
}

void StopSharedIOService(const std::chrono::nanoseconds& timeout) {
  if (IIOServiceImpl* pool = g_SharedPool.load()) {
    pool->Stop(timeout);
  }
}

void ShutdownSharedIOService() {
  std::call_once(g_SharedPoolDestroyed, [] {
    // Spend the creation flag too, so that a pool shut down before it was
    // ever used cannot be created afterwards either.
    std::call_once(g_SharedPoolCreated, [] {});
    if (IIOServiceImpl* pool = g_SharedPool.exchange(nullptr)) {
      pool->DestroyIOService();
      delete pool;
    }
  });
}

// --- AsioIOServiceRef --------------------------------------------------------

std::unique_ptr<AsioIOServiceRef> AsioIOServiceRef::GetDefault() {
  return std::make_unique<AsioIOServiceRef>(GetBasicIOService());
}

void AsioIOServiceRef::Post(ksstd::DispatcherFunction&& function) {
  boost::asio::post(m_Pool->GetIOService(), std::move(function).as_nullable());
  m_Pool->OnWorkPosted();
}

void AsioIOServiceRef::Post(const ksstd::DispatcherFunction& function) {
  boost::asio::post(m_Pool->GetIOService(), function.as_nullable());
  m_Pool->OnWorkPosted();
}

void AsioIOServiceRef::Dispatch(ksstd::DispatcherFunction&& function) {
  boost::asio::dispatch(m_Pool->GetIOService(), std::move(function).as_nullable());
  m_Pool->OnWorkPosted();
}

void AsioIOServiceRef::Dispatch(const ksstd::DispatcherFunction& function) {
  boost::asio::dispatch(m_Pool->GetIOService(), function.as_nullable());
  m_Pool->OnWorkPosted();
}

bool AsioIOServiceRef::RunningInThisThread() const { return m_Pool->RunningInWorkerThread(); }

}  // namespace ksasyncwrapper
