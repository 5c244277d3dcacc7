#pragma once

// Owners of open files and descriptors, and the output of a shell command.
//
// StdioFile keeps a C stream with the path it was opened from and the error
// number of the last failed open; it closes the stream when it goes. It is
// not thread-safe: one owner uses it at a time.

#include "base/file_descriptor.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kssystem {

// The project's one descriptor owner; Close() returns 0 or the error number.
using UniqueFd = ksstd::FileDescriptor;

class StdioFile {
 public:
  // Open modes and their C modes.
  enum Mode : int {
    kRead = 0,          // "r"
    kReadUpdate = 1,    // "r+"
    kWrite = 2,         // "w"
    kWriteUpdate = 3,   // "w+"
    kAppend = 4,        // "a"
    kAppendUpdate = 5,  // "a+"
  };
  // Open flags (bits).
  enum Flags : int {
    kBinary = 1,       // appends "b"
    kInheritable = 2,  // the descriptor stays open across exec
  };

  StdioFile() = default;
  explicit StdioFile(const std::string& path, int mode = kRead, int flags = 0);
  explicit StdioFile(const std::wstring& path, int mode = kRead, int flags = 0);
  ~StdioFile();

  StdioFile(const StdioFile&) = delete;
  StdioFile& operator=(const StdioFile&) = delete;
  StdioFile(StdioFile&& other) noexcept;
  StdioFile& operator=(StdioFile&& other) noexcept;

  // False when a stream is already open (that stream stays), or when fopen
  // fails (GetLastError() then holds its error number and the path stays
  // empty). Unless kInheritable is given the descriptor is close-on-exec from
  // the moment it exists, so a child forked by another thread never gets it.
  // A mode outside 0..5 makes the open fail with EINVAL.
  bool Open(const std::string& path, int mode = kRead, int flags = 0);
  bool Open(const std::wstring& path, int mode = kRead, int flags = 0);

  bool IsOpen() const { return m_Stream != nullptr; }
  bool IsClosed() const { return m_Stream == nullptr; }
  std::FILE* GetStream() const { return m_Stream; }
  int GetLastError() const { return m_LastError; }
  // UTF-8; empty when closed.
  std::string GetPath() const;

  // The stream's end-of-file and error indicators; false when closed.
  bool IsEof() const;
  bool HasError() const;
  // False when closed or fflush fails.
  bool Flush();
  // Elements written; 0 when closed.
  std::size_t Write(const void* data, std::size_t elementSize, std::size_t count);
  // True when the whole text went into the stream (an empty text trivially
  // does, when a stream is open).
  bool WriteText(const std::string& text);
  bool SeekToEnd();
  // The stream position; 0 when closed, -1 when it cannot be determined.
  std::int64_t Tell() const;

  // True when nothing was open or fclose succeeded; the path is cleared
  // either way.
  bool Close();

 private:
  std::wstring m_Path;
  std::FILE* m_Stream = nullptr;
  int m_LastError = 0;
};

struct ShellCommandResult {
  // Standard output and standard error together, in the order written.
  std::string output;
  // The command's exit status; 1 when the shell could not be started,
  // 128 + the signal number when the command was killed by a signal (as a
  // shell reports it), -1 when its status could not be collected.
  int exitCode = 1;
};

// Runs `commandLine` through /bin/sh and waits for its end. The line is
// interpreted by the shell: callers build it from fixed words only and
// quote anything else themselves; never pass outside input in it.
ShellCommandResult RunShellCommand(const std::string& commandLine);

}  // namespace kssystem
