#pragma once

// The file a logger writes to.

#include "base/buffered_file.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace ksapplog {

class ILogfile {
 public:
  virtual ~ILogfile() = default;
  // Opens only when no file is open; true when a file is open afterwards.
  // The flag's meaning belongs to the implementation.
  virtual bool Open(const std::wstring& path, int flag) = 0;
  virtual void Close() = 0;
  // Appends UTF-8 text; true only when all of it reached the file.
  virtual bool WriteLine(const std::string& text) = 0;
  // Bytes in the file; 0 when not open, -1 on error.
  virtual std::int64_t GetSize() = 0;
  // The path of the open file; empty after Close.
  virtual std::wstring GetPath() = 0;
  virtual void OnOpened() = 0;
};

// Appends through a stdio stream; every operation holds the file's own lock,
// so one object may be shared by threads.
class LogfilePosix final : public ILogfile {
 public:
  bool Open(const std::wstring& path, int flag) override;
  void Close() override;
  bool WriteLine(const std::string& text) override;
  std::int64_t GetSize() override;
  std::wstring GetPath() override;
  void OnOpened() override {}

 private:
  std::recursive_mutex m_Mutex;
  ksfileutils::BufferedFile m_File;
  std::wstring m_Path;
};

}  // namespace ksapplog
