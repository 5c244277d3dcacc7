#pragma once

// Levelled, formatted logging in one call: the level is tested before the
// message is built, so a filtered call costs one level query.
//   kslogging::Log(kslogging::Warning, L"Foo::Bar(): value %1% out of range", value);
// Narrow texts must be converted first (ksstd::Utf8ToWide).

#include "base/logging.h"

#include <boost/format.hpp>

namespace kslogging {

template <typename... Args>
void Log(LogLevel level, const wchar_t* format, const Args&... args) {
  if (!ShouldLog(level)) {
    return;
  }
  boost::wformat f(format);
  if constexpr (sizeof...(Args) > 0) {
    (f % ... % args);
  }
  WriteLogWFormat(f, level);
}

}  // namespace kslogging
