#pragma once

// Positional text formatting for log lines and error texts, in the syntax the
// call sites use: "%1%" is the first argument, "%%" a percent sign, and the
// printf-style directives "%d", "%5.2f", "%08x", "%2$s" and "%|-10|" are read
// too (a directive's type letter only chooses the base or the floating-point
// style; the argument's own type decides the rest).
//
// A directive without an argument stays in the text as it was written and
// extra arguments are ignored: a malformed log format never throws out of the
// code that logs.
//
// Arguments: integers, floating-point numbers, bool (1/0), characters, wide
// and narrow (UTF-8) texts, pointers, enumerations, and any other type with
// an operator<< for std::wostream. This header is meant to be cheap to
// include: everything but the argument capture is compiled once, in
// text_format.cc.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

namespace ksstd {
namespace textformat {

// One captured argument. It refers to the caller's value, which outlives the
// formatting call because the call is one full expression.
struct Arg {
  enum class Kind : unsigned char {
    kSigned,
    kUnsigned,
    kFloating,
    kCharacter,
    kWideText,
    kNarrowText,
    kPointer,
    kStreamed,
  };
  using StreamFunction = void (*)(std::wostream&, const void*);

  Kind kind = Kind::kSigned;
  union {
    long long s;
    unsigned long long u;
    double f;
    wchar_t c;
    const void* p;
  };
  std::size_t size = 0;             // characters of a text
  StreamFunction stream = nullptr;  // kStreamed only
};

template <typename T>
concept WideStreamable = requires(std::wostream& os, const T& value) { os << value; };

template <typename T>
void StreamInto(std::wostream& os, const void* value) {
  os << *static_cast<const T*>(value);
}

template <typename T>
Arg MakeArg(const T& value) {
  using D = std::remove_cv_t<T>;
  Arg arg;
  if constexpr (std::is_same_v<D, bool>) {
    arg.kind = Arg::Kind::kUnsigned;
    arg.u = value ? 1 : 0;
  } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, wchar_t>) {
    arg.kind = Arg::Kind::kCharacter;
    arg.c = static_cast<wchar_t>(static_cast<std::make_unsigned_t<D>>(value));
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_signed_v<D>) {
      arg.kind = Arg::Kind::kSigned;
      arg.s = value;
    } else {
      arg.kind = Arg::Kind::kUnsigned;
      arg.u = value;
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    arg.kind = Arg::Kind::kFloating;
    arg.f = static_cast<double>(value);
  } else if constexpr (std::is_enum_v<D> && !WideStreamable<D>) {
    return MakeArg(static_cast<std::underlying_type_t<D>>(value));
  } else if constexpr (std::is_convertible_v<const D&, const wchar_t*>) {
    const wchar_t* text = value;
    arg.kind = Arg::Kind::kWideText;
    arg.p = text;
    arg.size = text ? std::char_traits<wchar_t>::length(text) : 0;
  } else if constexpr (std::is_convertible_v<const D&, const char*>) {
    const char* text = value;
    arg.kind = Arg::Kind::kNarrowText;
    arg.p = text;
    arg.size = text ? std::char_traits<char>::length(text) : 0;
  } else if constexpr (std::is_convertible_v<const D&, std::wstring_view>) {
    const std::wstring_view text = value;
    arg.kind = Arg::Kind::kWideText;
    arg.p = text.data();
    arg.size = text.size();
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    const std::string_view text = value;
    arg.kind = Arg::Kind::kNarrowText;
    arg.p = text.data();
    arg.size = text.size();
  } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
    arg.kind = Arg::Kind::kPointer;
    arg.p = value;
  } else {
    static_assert(WideStreamable<D>, "no way to format this type: give it an operator<< for std::wostream");
    arg.kind = Arg::Kind::kStreamed;
    arg.p = &value;
    arg.stream = &StreamInto<D>;
  }
  return arg;
}

std::wstring FormatWide(std::wstring_view format, const Arg* args, std::size_t count);
std::string FormatNarrow(std::string_view format, const Arg* args, std::size_t count);

}  // namespace textformat

// Format(L"took %1% ms for %2%", ms, name)
template <typename... Args>
std::wstring Format(std::wstring_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return textformat::FormatWide(format, nullptr, 0);
  } else {
    const textformat::Arg list[] = {textformat::MakeArg(args)...};
    return textformat::FormatWide(format, list, sizeof...(Args));
  }
}

// The same for UTF-8 texts: wide arguments are written as UTF-8, narrow ones
// byte for byte.
template <typename... Args>
std::string FormatUtf8(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return textformat::FormatNarrow(format, nullptr, 0);
  } else {
    const textformat::Arg list[] = {textformat::MakeArg(args)...};
    return textformat::FormatNarrow(format, list, sizeof...(Args));
  }
}

}  // namespace ksstd
