#pragma once

// Owner of one POSIX file descriptor: closes it on every path out of the
// scope that opened it. Moving hands the descriptor on; -1 means none.

#include <unistd.h>

#include <utility>

namespace ksstd {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : m_Fd(fd) {}
  ~FileDescriptor() { Close(); }

  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : m_Fd(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }

  int Get() const { return m_Fd; }
  bool Valid() const { return m_Fd >= 0; }

  // Gives up ownership without closing.
  int Release() { return std::exchange(m_Fd, -1); }

  void Reset(int fd) {
    Close();
    m_Fd = fd;
  }

  // False when close() reported an error, which for a file just written can
  // be a delayed write error; the descriptor is gone either way.
  bool Close() {
    if (m_Fd < 0) {
      return true;
    }
    return ::close(std::exchange(m_Fd, -1)) == 0;
  }

 private:
  int m_Fd;
};

}  // namespace ksstd
