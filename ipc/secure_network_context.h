#pragma once

// Per-message context of the secure network: typed values stored under keys.
// A key is a global object created once at start-up; its ID comes from a
// process-wide counter, so two key objects never share an ID even when they
// carry the same value type.
//
//   const kssecurenetwork::ContextKey<int> kRetries;      // at namespace scope
//   context.SetValue(kRetries, 3);
//   if (const int* n = context.GetValue(kRetries)) { ... }

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace boost::posix_time {
class time_duration;
}

namespace kssecurenetwork {

class ContextKeyBase {
 public:
  ContextKeyBase();
  virtual ~ContextKeyBase() = default;
  ContextKeyBase(const ContextKeyBase&) = delete;
  ContextKeyBase& operator=(const ContextKeyBase&) = delete;

  uint64_t GetId() const { return m_Id; }

 private:
  const uint64_t m_Id;
};

template <typename T>
class ContextKey : public ContextKeyBase {
 public:
  using ValueType = T;
};

// The time-out a sender asks for instead of the secure network's default.
extern const ContextKey<boost::posix_time::time_duration> CustomTimeoutKey;

class Context {
 public:
  bool HasValue(const ContextKeyBase& key) const { return m_Values.count(key.GetId()) != 0; }
  void RemoveValue(const ContextKeyBase& key) { m_Values.erase(key.GetId()); }

  template <typename T>
  void SetValue(const ContextKey<T>& key, T value) {
    m_Values[key.GetId()] = std::make_shared<T>(std::move(value));
  }
  // Null when the context holds no value under the key.
  template <typename T>
  const T* GetValue(const ContextKey<T>& key) const {
    auto it = m_Values.find(key.GetId());
    return it == m_Values.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  // The key's type fixes the value's type, so the cast back in GetValue is
  // safe as long as values only go in through SetValue.
  std::map<uint64_t, std::shared_ptr<const void>> m_Values;
};

}  // namespace kssecurenetwork
