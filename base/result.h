#pragma once

// Failures as values: an error record (code and text), a result that holds
// either a value or an error, and an optional error for operations without a
// value. The newer protocol code (TLS, secure network, certificates, web API)
// returns these instead of throwing.

#include <boost/system/error_code.hpp>

#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ksresult {

class Error {
 public:
  // The empty error: default code (no category, no failure), empty text.
  Error() = default;
  Error(boost::system::error_code code, std::string message)
      : m_Code(code), m_Message(std::move(message)) {}
  // The new code with the printed form of `inner` as its text; reports an
  // inner error under the caller's own code.
  Error(boost::system::error_code code, const Error& inner);
  // The inner error's code; the text is the context, ": " and the inner text
  // (or the context alone when the inner text is empty).
  Error(const Error& inner, const std::string& context) : Error(WithContext(inner, context)) {}

  static Error WithContext(const Error& error, const std::string& context);

  const boost::system::error_code& Code() const { return m_Code; }
  const std::string& Message() const { return m_Message; }
  // The printed form: "<category>::<code message>[: <text>]".
  std::string ToString() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.m_Code == b.m_Code && a.m_Message == b.m_Message;
  }

 private:
  boost::system::error_code m_Code;
  std::string m_Message;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

// True when the code is not its category's success value.
inline bool failed(const boost::system::error_code& code) { return code.failed(); }

// The process-wide empty error, returned where a reference to an error is
// asked of a container that holds none.
const Error& EmptyError();

// Exactly one of an Error (alternative 0) or a T (alternative 1).
template <typename T>
class Result {
 public:
  Result(const Error& error) : m_Content(std::in_place_index<0>, error) {}
  Result(Error&& error) : m_Content(std::in_place_index<0>, std::move(error)) {}
  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : m_Content(std::in_place_index<1>, std::forward<U>(value)) {}

  bool HasValue() const { return m_Content.index() == 1; }
  bool HasError() const { return !HasValue(); }
  explicit operator bool() const { return HasValue(); }

  T& Value() & { return std::get<1>(m_Content); }
  const T& Value() const& { return std::get<1>(m_Content); }
  T&& Value() && { return std::get<1>(std::move(m_Content)); }

  // The held error, or the empty error when a value is held (or the result
  // lost its content in a failed assignment).
  const Error& GetError() const {
    if (m_Content.index() == 0) {
      return std::get<0>(m_Content);
    }
    return EmptyError();
  }
  Error&& TakeError() && { return std::get<0>(std::move(m_Content)); }

 private:
  std::variant<Error, T> m_Content;
};

// Nothing on success, one Error on failure.
class OptionalError {
 public:
  OptionalError() = default;
  OptionalError(Error error) : m_Error(std::move(error)), m_HasError(true) {}

  bool ok() const { return !m_HasError; }
  explicit operator bool() const { return m_HasError; }
  const Error& error() const { return m_HasError ? m_Error : EmptyError(); }

 private:
  Error m_Error;
  bool m_HasError = false;
};

}  // namespace ksresult
