#include "agent/discovery/serial_runner.h"

#include "base/log_format.h"
#include "base/string_conversion.h"

#include <exception>
#include <utility>

namespace ksdiscovery {

void SerialRunner::Run(Action action) { Submit(std::move(action), false); }

void SerialRunner::RunAndWait(Action action) { Submit(std::move(action), true); }

bool SerialRunner::RunningHere() const {
  std::lock_guard lock(m_Mutex);
  return m_Runner == std::this_thread::get_id();
}

void SerialRunner::Submit(Action action, bool wait) {
  if (!action) {
    return;
  }
  std::unique_lock lock(m_Mutex);
  if (m_Runner == std::this_thread::get_id()) {
    lock.unlock();
    action();
    return;
  }
  std::shared_ptr<bool> done = wait ? std::make_shared<bool>(false) : nullptr;
  m_Queue.push_back({std::move(action), done});
  if (!m_Runner) {
    m_Runner = std::this_thread::get_id();
    Drain(lock);
    return;
  }
  if (done) {
    m_Done.wait(lock, [&done] { return *done; });
  }
}

void SerialRunner::Drain(std::unique_lock<std::mutex>& lock) {
  while (!m_Queue.empty()) {
    Item item = std::move(m_Queue.front());
    m_Queue.pop_front();
    lock.unlock();
    // Work runs on timer, settings and hooks threads, which must not see an
    // exception.
    try {
      item.action();
    } catch (const std::exception& error) {
      kslogging::Log(kslogging::Error, L"[Vornick] Discovery: unexpected error: %1%", ksstd::Utf8ToWide(error.what()));
    } catch (...) {
      kslogging::Log(kslogging::Error, L"[Vornick] Discovery: unexpected error");
    }
    item.action = nullptr;
    lock.lock();
    if (item.done) {
      *item.done = true;
      m_Done.notify_all();
    }
  }
  m_Runner.reset();
}

}  // namespace ksdiscovery
