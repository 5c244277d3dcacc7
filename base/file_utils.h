#pragma once

#include <mutex>
#include <string>

namespace ksfileutils {

class FileUtils {
 public:
  // Reads the whole file into out. On failure returns false, logs why and
  // leaves out empty.
  static bool ReadFileToString(const std::string& path, std::string& out);

  // Appends the UTF-8 form of text to directory/fileName, creating the
  // directory (with its parents) and the file when missing. Failures are
  // logged at Error; nothing is thrown.
  static void WriteToFile(const std::wstring& directory, const std::wstring& fileName, const std::wstring& text);
  // The same while holding the caller's mutex, for writers that share a file.
  static void WriteToFileLocked(std::mutex& mutex, const std::wstring& directory, const std::wstring& fileName,
                                const std::wstring& text);

  // Replaces the file's content with bytes, in place. False (logged) when
  // the file cannot be opened or not every byte reached it.
  static bool TruncateWriteToFile(const std::string& path, const std::string& bytes);
};

}  // namespace ksfileutils
