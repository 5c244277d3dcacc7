#pragma once

// Creating an empty file with fixed permissions.

#include <string>

namespace kssystem {

class FilePerms {
 public:
  enum Kind : int {
    kNone = 0,
    kOwnerReadWrite = 1,          // 0600
    kOwnerReadWriteOthersRead = 2, // 0644
  };

  // Creates or truncates the file. A new file gets the kind's mode less the
  // file-creation mask; an existing one loses any permission beyond the
  // kind's mode. False (and an Error line) when that fails; kNone and
  // unknown kinds return false without touching the file.
  static bool CreateFile(const std::string& path, int kind);
};

}  // namespace kssystem
