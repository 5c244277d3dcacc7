#pragma once

// The table behind the logging front end. Only a logging back end (and test
// fakes of one) fill it; everybody else uses base/logging.h.

#include "base/logging.h"

namespace kslogging {

struct LoggingEntryPoints {
  void (*writeLog)(const std::wstring& message, int level) = nullptr;
  void (*writeLogThrottled)(int level, const boost::uuids::uuid& key,
                            const std::wstring& message) = nullptr;
  void (*setLoggingEnabled)(bool on) = nullptr;
  void (*setLogLevel)(int level) = nullptr;
  int (*getLogLevel)() = nullptr;
  std::wstring (*getLogDirectory)() = nullptr;
  void (*setLogDirectory)(const std::wstring& directory) = nullptr;
  void (*setLogLineMark)(int mark) = nullptr;
  void (*setLoggingPaused)(bool paused) = nullptr;
  void (*setStartupInfo)(const std::shared_ptr<IStartupInfo>& provider) = nullptr;
  void (*stopLogRotation)() = nullptr;
};

// Fills every entry in one step. Called during start-up before other threads
// log; entries are never cleared by the program (tests may install an empty
// table again to return to the state before start).
void InstallEntryPoints(const LoggingEntryPoints& entries);

}  // namespace kslogging
