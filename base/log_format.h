#pragma once

// Levelled, formatted logging in one call: the level is tested before the
// message is built, so a filtered call costs one level query.
//   kslogging::Log(kslogging::Warning, L"Foo::Bar(): value %1% out of range", value);
// The format syntax and the accepted arguments are those of ksstd::Format
// (base/text_format.h); narrow texts are taken as UTF-8.

#include "base/logging.h"
#include "base/text_format.h"

namespace kslogging {

template <typename... Args>
void Log(LogLevel level, const wchar_t* format, const Args&... args) {
  if (!ShouldLog(level)) {
    return;
  }
  WriteLog(ksstd::Format(format, args...), level);
}

}  // namespace kslogging
