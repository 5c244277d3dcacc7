#include "system/file_handles.h"

#include "base/buffered_file.h"
#include "base/string_conversion.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <utility>

namespace kssystem {

// Both stream owners open through the same table.
static_assert(int{StdioFile::kAppendUpdate} == int{ksfileutils::BufferedFile::kAppendUpdate} &&
              int{StdioFile::kBinary} == int{ksfileutils::BufferedFile::kBinary} &&
              int{StdioFile::kInheritable} == int{ksfileutils::BufferedFile::kInheritable});

StdioFile::StdioFile(const std::string& path, int mode, int flags) { Open(path, mode, flags); }

StdioFile::StdioFile(const std::wstring& path, int mode, int flags) { Open(path, mode, flags); }

StdioFile::~StdioFile() { Close(); }

StdioFile::StdioFile(StdioFile&& other) noexcept
    : m_Path(std::move(other.m_Path)),
      m_Stream(std::exchange(other.m_Stream, nullptr)),
      m_LastError(other.m_LastError) {
  other.m_Path.clear();
}

StdioFile& StdioFile::operator=(StdioFile&& other) noexcept {
  if (this != &other) {
    Close();
    m_Path = std::move(other.m_Path);
    other.m_Path.clear();
    m_Stream = std::exchange(other.m_Stream, nullptr);
    m_LastError = other.m_LastError;
  }
  return *this;
}

bool StdioFile::Open(const std::wstring& path, int mode, int flags) {
  return Open(ksstd::WideToUtf8(path), mode, flags);
}

bool StdioFile::Open(const std::string& path, int mode, int flags) {
  if (m_Stream != nullptr) {
    return false;
  }
  std::FILE* stream = ksfileutils::OpenStream(path, mode, static_cast<unsigned>(flags));
  if (stream == nullptr) {
    m_LastError = errno;
    return false;
  }
  m_Stream = stream;
  m_Path = ksstd::Utf8ToWide(path);
  return true;
}

std::string StdioFile::GetPath() const { return ksstd::WideToUtf8(m_Path); }

bool StdioFile::IsEof() const { return m_Stream != nullptr && std::feof(m_Stream) != 0; }

bool StdioFile::HasError() const { return m_Stream != nullptr && std::ferror(m_Stream) != 0; }

bool StdioFile::Flush() { return m_Stream != nullptr && std::fflush(m_Stream) == 0; }

std::size_t StdioFile::Write(const void* data, std::size_t elementSize, std::size_t count) {
  if (m_Stream == nullptr) {
    return 0;
  }
  return std::fwrite(data, elementSize, count, m_Stream);
}

bool StdioFile::WriteText(const std::string& text) {
  if (m_Stream == nullptr) {
    return false;
  }
  if (text.empty()) {
    return true;
  }
  return std::fwrite(text.data(), text.size(), 1, m_Stream) == 1;
}

bool StdioFile::SeekToEnd() { return m_Stream != nullptr && ::fseeko(m_Stream, 0, SEEK_END) == 0; }

std::int64_t StdioFile::Tell() const {
  if (m_Stream == nullptr) {
    return 0;
  }
  return static_cast<std::int64_t>(::ftello(m_Stream));
}

bool StdioFile::Close() {
  m_Path.clear();
  if (m_Stream == nullptr) {
    return true;
  }
  return std::fclose(std::exchange(m_Stream, nullptr)) == 0;
}

ShellCommandResult RunShellCommand(const std::string& commandLine) {
  ShellCommandResult result;
  // Grouped, so that every command of a list sends its errors along, not
  // only the last one; the newline ends a trailing comment.
  const std::string line = "{ " + commandLine + "\n} 2>&1";
  std::FILE* pipe = ::popen(line.c_str(), "re");
  if (pipe == nullptr) {
    result.exitCode = 1;
    return result;
  }
  // fread rather than fgets: output that holds NUL bytes arrives whole.
  char buffer[4096];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.output.append(buffer, count);
  }
  const int status = ::pclose(pipe);
  if (status == -1) {
    result.exitCode = -1;
  } else if (WIFSIGNALED(status)) {
    // A killed command is no success: report it as a shell would.
    result.exitCode = 128 + WTERMSIG(status);
  } else {
    result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace kssystem
