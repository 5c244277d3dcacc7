#pragma once

// A non-null wrapper for nullable handles (shared_ptr, unique_ptr,
// std::function). Construction checks once, so every later use may assume a
// value. Making one from an empty handle throws std::logic_error.

#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace ksstd {

struct i_promise_i_checked_for_null_t {};
inline constexpr i_promise_i_checked_for_null_t i_promise_i_checked_for_null{};

template <typename PtrType>
class nn {
 public:
  // Takes a handle that is already known to hold a value.
  nn(i_promise_i_checked_for_null_t, PtrType&& value) : m_Ptr(std::move(value)) {}
  nn(i_promise_i_checked_for_null_t, const PtrType& value) : m_Ptr(value) {}

  // Converts from a non-null wrapper of a compatible handle
  // (for example nn<shared_ptr<Derived>> to nn<shared_ptr<Base>>).
  template <typename Other,
            typename = std::enable_if_t<std::is_convertible_v<Other, PtrType>>>
  nn(const nn<Other>& other) : m_Ptr(other.as_nullable()) {}
  template <typename Other,
            typename = std::enable_if_t<std::is_convertible_v<Other, PtrType>>>
  nn(nn<Other>&& other) : m_Ptr(std::move(other).as_nullable()) {}

  nn(const nn&) = default;
  nn& operator=(const nn&) = default;
  // Moving leaves the source empty; it must not be used afterwards except to
  // be destroyed or assigned.
  nn(nn&&) = default;
  nn& operator=(nn&&) = default;

  nn(std::nullptr_t) = delete;
  nn& operator=(std::nullptr_t) = delete;

  decltype(auto) operator*() const { return *m_Ptr; }
  auto operator->() const { return get_raw(); }
  template <typename... Args>
  decltype(auto) operator()(Args&&... args) const {
    return m_Ptr(std::forward<Args>(args)...);
  }

  auto get() const { return get_raw(); }
  const PtrType& as_nullable() const& { return m_Ptr; }
  PtrType&& as_nullable() && { return std::move(m_Ptr); }
  operator const PtrType&() const& { return m_Ptr; }
  operator PtrType&&() && { return std::move(m_Ptr); }

  template <typename Other>
  bool operator==(const nn<Other>& other) const {
    return m_Ptr == other.as_nullable();
  }

 private:
  auto get_raw() const {
    if constexpr (requires { m_Ptr.get(); }) {
      return m_Ptr.get();
    } else {
      return &m_Ptr;
    }
  }

  PtrType m_Ptr;
};

[[noreturn]] void ThrowNullNn();

// Wraps a handle, throwing std::logic_error("nn_checked nullable is null")
// when it is empty.
template <typename PtrType>
nn<std::decay_t<PtrType>> nn_checked(PtrType&& value) {
  if (!value) {
    ThrowNullNn();
  }
  return nn<std::decay_t<PtrType>>(i_promise_i_checked_for_null,
                                   std::forward<PtrType>(value));
}

template <typename T>
using nn_shared_ptr = nn<std::shared_ptr<T>>;
template <typename T>
using nn_unique_ptr = nn<std::unique_ptr<T>>;

template <typename T, typename... Args>
nn_shared_ptr<T> nn_make_shared(Args&&... args) {
  return nn_shared_ptr<T>(i_promise_i_checked_for_null,
                          std::make_shared<T>(std::forward<Args>(args)...));
}

template <typename T, typename... Args>
nn_unique_ptr<T> nn_make_unique(Args&&... args) {
  return nn_unique_ptr<T>(i_promise_i_checked_for_null,
                          std::make_unique<T>(std::forward<Args>(args)...));
}

}  // namespace ksstd
