#include "base/applog/logfile_posix.h"

#include "base/string_conversion.h"

namespace ksapplog {

bool LogfilePosix::Open(const std::wstring& path, int /*flag*/) {
  std::lock_guard lock(m_Mutex);
  if (m_File.IsOpen()) {
    return true;
  }
  if (!m_File.Open(ksstd::WideToUtf8(path), ksfileutils::BufferedFile::kAppend, 0)) {
    return false;
  }
  m_Path = path;
  return true;
}

void LogfilePosix::Close() {
  std::lock_guard lock(m_Mutex);
  m_File.Close();
  m_Path.clear();
}

bool LogfilePosix::WriteLine(const std::string& text) {
  std::lock_guard lock(m_Mutex);
  if (!m_File.IsOpen()) {
    return false;
  }
  // Another process (or a rotation by hand) may have appended meanwhile.
  m_File.SeekToEnd();
  const bool written = m_File.Write(text.data(), text.size());
  return m_File.Flush() && written;
}

std::int64_t LogfilePosix::GetSize() {
  std::lock_guard lock(m_Mutex);
  return m_File.Position();
}

std::wstring LogfilePosix::GetPath() {
  std::lock_guard lock(m_Mutex);
  return m_Path;
}

}  // namespace ksapplog
