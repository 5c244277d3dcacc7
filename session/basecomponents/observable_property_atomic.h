#pragma once

// A value that tells its observers about every Set, with the previous and the
// new value. Get and Set may be called from any thread; observers run on the
// setting thread after the lock is released, so they may read or set the
// property themselves.

#include "base/signal.h"

#include <functional>
#include <mutex>
#include <utility>

namespace ksobservables {

template <typename T>
class ObservablePropertyAtomic {
 public:
  using ChangeSignal = ksstd::DirectSignal<std::function<void(const T& oldValue, const T& newValue)>>;

  explicit ObservablePropertyAtomic(T initial = T()) : m_Value(std::move(initial)) {}
  ObservablePropertyAtomic(const ObservablePropertyAtomic&) = delete;
  ObservablePropertyAtomic& operator=(const ObservablePropertyAtomic&) = delete;

  T Get() const {
    std::lock_guard lock(m_Mutex);
    return m_Value;
  }

  // Emits on every call, also when the value stays the same.
  void Set(T value) {
    T previous;
    {
      std::lock_guard lock(m_Mutex);
      previous = std::exchange(m_Value, value);
    }
    m_Changed(previous, value);
  }

  [[nodiscard]] ksstd::SignalConnection SubscribeChanged(std::function<void(const T&, const T&)> observer) {
    return m_Changed.Connect(std::move(observer));
  }

 private:
  mutable std::mutex m_Mutex;
  T m_Value;
  ChangeSignal m_Changed;
};

}  // namespace ksobservables
