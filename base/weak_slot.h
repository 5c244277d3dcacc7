#pragma once

// A process-wide reference to an object that someone else owns: the slot
// holds it weakly, so a reader that comes after the owner let go finds
// nothing instead of keeping the object alive or reaching a dead one.
// Thread-safe; the previous reference is released outside the lock.

#include <memory>
#include <mutex>
#include <utility>

namespace ksstd {

template <typename T>
class WeakSlot {
 public:
  // Replaces what the slot holds; an empty pointer clears it.
  void Set(std::weak_ptr<T> object) {
    std::weak_ptr<T> previous;
    std::lock_guard lock(m_Mutex);
    previous = std::exchange(m_Object, std::move(object));
  }

  // Stores the object unless a live one is stored already; true when it was
  // stored. Check and store are one step, so of two callers at once only one
  // wins.
  bool SetIfEmpty(std::weak_ptr<T> object) {
    std::weak_ptr<T> previous;
    std::lock_guard lock(m_Mutex);
    if (!m_Object.expired()) {
      return false;
    }
    previous = std::exchange(m_Object, std::move(object));
    return true;
  }

  std::weak_ptr<T> Get() const {
    std::lock_guard lock(m_Mutex);
    return m_Object;
  }

  // The object while it lives, else null.
  std::shared_ptr<T> Lock() const { return Get().lock(); }

 private:
  mutable std::mutex m_Mutex;
  std::weak_ptr<T> m_Object;
};

}  // namespace ksstd
