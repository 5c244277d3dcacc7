#include "base/buffered_file.h"

#include "base/file_utils.h"
#include "base/log_format.h"
#include "base/string_conversion.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace ksfileutils {

namespace {

const char* ModeText(int mode) {
  switch (mode) {
    case BufferedFile::kRead:
      return "r";
    case BufferedFile::kReadUpdate:
      return "r+";
    case BufferedFile::kWrite:
      return "w";
    case BufferedFile::kWriteUpdate:
      return "w+";
    case BufferedFile::kAppend:
      return "a";
    case BufferedFile::kAppendUpdate:
      return "a+";
    default:
      return nullptr;
  }
}

}  // namespace

std::FILE* OpenStream(const std::string& path, int mode, unsigned flags) {
  const char* base = ModeText(mode);
  if (base == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::string text = base;
  if ((flags & BufferedFile::kBinary) != 0) {
    text += 'b';
  }
  // glibc's "e" opens with O_CLOEXEC: setting the flag afterwards would
  // leave a window in which a concurrent fork and exec inherits the file.
  if ((flags & BufferedFile::kInheritable) == 0) {
    text += 'e';
  }
  return std::fopen(path.c_str(), text.c_str());
}

BufferedFile::~BufferedFile() { Close(); }

bool BufferedFile::Open(const std::string& path, int mode, unsigned flags) {
  Close();
  m_File = OpenStream(path, mode, flags);
  if (m_File == nullptr) {
    return false;
  }
  m_Path = path;
  return true;
}

bool BufferedFile::SeekToEnd() { return m_File != nullptr && std::fseek(m_File, 0, SEEK_END) == 0; }

bool BufferedFile::Write(const void* data, std::size_t length) {
  if (m_File == nullptr) {
    return false;
  }
  if (length == 0) {
    return true;
  }
  return std::fwrite(data, 1, length, m_File) == length;
}

bool BufferedFile::Flush() { return m_File != nullptr && std::fflush(m_File) == 0; }

std::int64_t BufferedFile::Position() const {
  if (m_File == nullptr) {
    return 0;
  }
  const long position = std::ftell(m_File);
  return position < 0 ? -1 : static_cast<std::int64_t>(position);
}

bool BufferedFile::Close() {
  m_Path.clear();
  if (m_File == nullptr) {
    return true;
  }
  const bool ok = std::fclose(m_File) == 0;
  m_File = nullptr;
  return ok;
}

void FileUtils::WriteToFile(const std::wstring& directory, const std::wstring& fileName, const std::wstring& text) {
  std::error_code error;
  const std::filesystem::path folder(ksstd::WideToUtf8(directory));
  // A failed status query is treated like a missing folder: creating it
  // then reports the real problem.
  if (!std::filesystem::exists(folder, error)) {
    std::filesystem::create_directories(folder, error);
    if (error) {
      kslogging::WriteLogSystemError(L"FileUtils::WriteToFile()", error);
      return;
    }
  }
  const std::string path = (folder / ksstd::WideToUtf8(fileName)).string();
  BufferedFile file;
  if (!file.Open(path, BufferedFile::kAppend, BufferedFile::kBinary)) {
    kslogging::Log(kslogging::Error, L"FileUtils::WriteToFile() : Could not open file");
    return;
  }
  const std::string bytes = ksstd::WideToUtf8(text);
  const bool written = file.Write(bytes.data(), bytes.size());
  if (!file.Close() || !written) {
    kslogging::Log(kslogging::Error, L"FileUtils::WriteToFile() : Could not write file %1%", path);
  }
}

void FileUtils::WriteToFileLocked(std::mutex& mutex, const std::wstring& directory, const std::wstring& fileName,
                                  const std::wstring& text) {
  std::lock_guard lock(mutex);
  WriteToFile(directory, fileName, text);
}

bool FileUtils::TruncateWriteToFile(const std::string& path, const std::string& bytes) {
  BufferedFile file;
  bool written = file.Open(path, BufferedFile::kWrite, BufferedFile::kBinary);
  written = written && file.Write(bytes.data(), bytes.size());
  // The final flush is where a full disk shows up.
  written = file.Close() && written;
  if (!written) {
    kslogging::Log(kslogging::Error, L"FileUtils::TruncateWriteToFile(): Error writing file %1%, size is %2%.", path,
                   bytes.size());
  }
  return written;
}

}  // namespace ksfileutils
