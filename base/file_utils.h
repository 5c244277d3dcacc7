#pragma once

#include <string>

namespace ksfileutils {

class FileUtils {
 public:
  // Reads the whole file into out. On failure returns false, logs why and
  // leaves out empty.
  static bool ReadFileToString(const std::string& path, std::string& out);
};

}  // namespace ksfileutils
