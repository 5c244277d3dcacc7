#include "system/services/main_thread_dispatcher.h"

#include <mutex>
#include <utility>

#include "base/log_format.h"

namespace ksshared {
namespace {

struct MainThreadCallSlot {
  std::mutex mutex;
  std::shared_ptr<IMainThreadCallTarget> target;
};

MainThreadCallSlot& Slot() {
  static MainThreadCallSlot slot;
  return slot;
}

std::shared_ptr<IMainThreadCallTarget> CurrentTarget() {
  MainThreadCallSlot& slot = Slot();
  std::lock_guard lock(slot.mutex);
  return slot.target;
}

}  // namespace

namespace MainThreadCall {

void Post(ksstd::DispatcherFunction function) {
  if (const auto target = CurrentTarget()) {
    target->Post(std::move(function));
    return;
  }
  kslogging::Log(kslogging::Warning, L"MainThreadCall::Post: The instance is already gone.");
}

void Dispatch(ksstd::DispatcherFunction function) {
  if (const auto target = CurrentTarget()) {
    target->Dispatch(std::move(function));
    return;
  }
  kslogging::Log(kslogging::Warning, L"MainThreadCall::Dispatch: The instance is already gone.");
}

bool IsMainThreadCurrent() {
  if (const auto target = CurrentTarget()) {
    return target->IsMainThreadCurrent();
  }
  kslogging::Log(kslogging::Warning, L"MainThreadCall::IsMainThreadCurrent: The instance is already gone.");
  return false;
}

std::shared_ptr<IMainThreadCallTarget> SetTarget(std::shared_ptr<IMainThreadCallTarget> target) {
  std::shared_ptr<IMainThreadCallTarget> previous;
  {
    MainThreadCallSlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    previous = std::exchange(slot.target, std::move(target));
  }
  // The previous target may be released by the caller, outside the lock.
  return previous;
}

}  // namespace MainThreadCall

ksstd::nn_shared_ptr<MainThreadDispatcher> MainThreadDispatcher::GetInstance() {
  static std::once_flag once;
  static std::shared_ptr<MainThreadDispatcher> instance;
  std::call_once(once, [] { instance = std::make_shared<MainThreadDispatcher>(Passkey{}); });
  return ksstd::nn_shared_ptr<MainThreadDispatcher>(ksstd::i_promise_i_checked_for_null, instance);
}

void MainThreadDispatcher::Post(ksstd::DispatcherFunction&& function) { MainThreadCall::Post(std::move(function)); }

void MainThreadDispatcher::Post(const ksstd::DispatcherFunction& function) { MainThreadCall::Post(function); }

void MainThreadDispatcher::Dispatch(ksstd::DispatcherFunction&& function) {
  MainThreadCall::Dispatch(std::move(function));
}

void MainThreadDispatcher::Dispatch(const ksstd::DispatcherFunction& function) {
  MainThreadCall::Dispatch(function);
}

bool MainThreadDispatcher::RunningInThisThread() const { return MainThreadCall::IsMainThreadCurrent(); }

}  // namespace ksshared
