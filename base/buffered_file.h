#pragma once

// A stdio stream with a path, for files that are appended to line by line
// (the log files). Not thread-safe: owners serialise access.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ksfileutils {

// fopen with the modes and flags below (the numbers both stream owners use):
// null with errno EINVAL for an unknown mode, otherwise what fopen gives.
// Unless kInheritable is given the descriptor is close-on-exec from the
// start, so a child forked by another thread never inherits it.
std::FILE* OpenStream(const std::string& path, int mode, unsigned flags);

class BufferedFile {
 public:
  // fopen modes by number.
  enum Mode : int {
    kRead = 0,         // "r"
    kReadUpdate = 1,   // "r+"
    kWrite = 2,        // "w"
    kWriteUpdate = 3,  // "w+"
    kAppend = 4,       // "a"
    kAppendUpdate = 5  // "a+"
  };
  enum Flags : unsigned {
    kBinary = 1,       // adds "b" (no effect on Linux, kept for callers that pass it)
    kInheritable = 2,  // leave the descriptor open across exec
  };

  BufferedFile() = default;
  ~BufferedFile();
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Closes a stream that is already open first. Unless kInheritable is
  // given the descriptor is close-on-exec from the start, so a child forked
  // by another thread never inherits it. False for an unknown mode.
  bool Open(const std::string& path, int mode, unsigned flags);
  bool IsOpen() const { return m_File != nullptr; }
  bool SeekToEnd();
  // True only when the whole block went into the stream.
  bool Write(const void* data, std::size_t length);
  bool Flush();
  // The stream position; 0 when closed, -1 when it cannot be determined.
  std::int64_t Position() const;
  // Forgets the path. True when nothing was open or the final flush worked.
  bool Close();
  // The path of the open stream; empty when closed.
  const std::string& Path() const { return m_Path; }

 private:
  std::FILE* m_File = nullptr;
  std::string m_Path;
};

}  // namespace ksfileutils
