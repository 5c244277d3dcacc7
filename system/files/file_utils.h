#pragma once

// Whole-file reads and the desktop's opener. The appending and truncating
// writers are ksfileutils::FileUtils (base/file_utils.h), which this header
// brings along.

#include "base/file_utils.h"

#include <string>

namespace ksfileutils {

// True with the whole file in out. A missing path (logged at Info), an
// empty file, a directory and an unreadable file are failures (logged at
// Error); callers treat an empty file like a missing one.
bool ReadFileToString(const std::string& path, std::string& out);

// Runs "xdg-open" with path as its single argument, without a shell, so
// the path is never interpreted. With background set it returns 0 once the
// program started (the process-wide SIGCHLD handling reaps it); otherwise it
// waits and returns the program's exit status. -1 when the program could not
// be started (or, waiting, when it did not exit normally).
int OpenWithDefaultApplication(const std::string& path, bool background);

}  // namespace ksfileutils
