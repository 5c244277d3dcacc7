#pragma once

// Shared libraries the agent can live without (D-Bus, systemd, X11, ...) are
// never linked: a table class derived from LateBinding opens the library by
// file name at run time and looks up, by name, every function it needs into
// one function-pointer field each.
//
//   class FooVTable : public kslatebinding::LateBinding {
//    public:
//     FooVTable() : LateBinding(std::vector<std::string>{"libfoo.so", "libfoo.so.1"}) {
//       ResolveRequired(foo_open, "foo_open");
//       ResolveRequired(foo_close, "foo_close");
//     }
//     decltype(&::foo_open) foo_open = nullptr;
//     decltype(&::foo_close) foo_close = nullptr;
//   };
//
// Every function of a table is required. A missing library or function never
// aborts: the field then holds a placeholder of the same signature that does
// nothing and returns zero, the miss is logged once (at construction) and
// IsAvailable() is false for good. Users test IsAvailable() before they rely
// on a table.
//
// Threads: the fields are written only by the table's constructor, before
// the table is published; `available` is an atomic that readers test without
// a lock. Tables are process-wide objects built once on first use.

#include <atomic>
#include <string>
#include <type_traits>
#include <vector>

namespace kslatebinding {

namespace detail {

template <typename R>
R Zero() {
  if constexpr (!std::is_void_v<R>) {
    return R{};
  }
}

template <typename F>
struct Placeholder;

template <typename R, typename... A>
struct Placeholder<R (*)(A...)> {
  static R Call(A...) { return Zero<R>(); }
};
template <typename R, typename... A>
struct Placeholder<R (*)(A...) noexcept> {
  static R Call(A...) noexcept { return Zero<R>(); }
};
// C functions with a variable argument list (dbus_set_error, printf-like).
template <typename R, typename... A>
struct Placeholder<R (*)(A..., ...)> {
  static R Call(A..., ...) { return Zero<R>(); }
};
template <typename R, typename... A>
struct Placeholder<R (*)(A..., ...) noexcept> {
  static R Call(A..., ...) noexcept { return Zero<R>(); }
};

}  // namespace detail

class LateBinding {
 public:
  // Opens the library; a failure is logged at Error.
  explicit LateBinding(const std::string& libraryName);
  // Tries the names in order and keeps the first that opens.
  explicit LateBinding(const std::vector<std::string>& libraryNames);
  // Closes the library. Function pointers taken from the table are dangling
  // afterwards.
  virtual ~LateBinding();
  LateBinding(const LateBinding&) = delete;
  LateBinding& operator=(const LateBinding&) = delete;

  // Opens the library with lazy binding unless one is open already. Returns
  // whether a library is open.
  bool TryOpen(const std::string& libraryName);

  // The address of the function, or null (also when no library is open).
  void* GetSymbol(const char* functionName) const;

  // Looks the function up into the field; stores the placeholder and marks
  // the table unavailable when it is missing.
  template <typename F>
  void ResolveRequired(F& destination, const char* functionName) {
    static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>,
                  "ResolveRequired takes a function-pointer field");
    void* address = GetSymbol(functionName);
    if (address != nullptr) {
      destination = reinterpret_cast<F>(address);
    } else {
      destination = &detail::Placeholder<F>::Call;
      ReportUnresolved(functionName);
    }
  }

  bool IsAvailable() const { return m_Library != nullptr && m_Available.load(); }
  // The file name that was opened; empty when none was.
  const std::string& GetLibraryName() const { return m_LibraryName; }

 private:
  // TryOpen that also hands back the loader's text of a failure.
  bool TryOpen(const std::string& libraryName, std::string& loaderError);
  void ReportUnresolved(const char* functionName);

  void* m_Library = nullptr;
  std::string m_LibraryName;
  std::atomic<bool> m_Available{false};
};

}  // namespace kslatebinding
