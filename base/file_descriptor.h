#pragma once

// Owner of one POSIX file descriptor: closes it on every path out of the
// scope that opened it. Moving hands the descriptor on; -1 means none (any
// negative value given is stored as -1).

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

namespace ksstd {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : m_Fd(fd < 0 ? -1 : fd) {}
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
  bool IsValid() const { return m_Fd >= 0; }
  bool Valid() const { return IsValid(); }

  // Gives up ownership without closing.
  int Release() { return std::exchange(m_Fd, -1); }

  void Reset(int fd) {
    Close();
    m_Fd = fd < 0 ? -1 : fd;
  }

  // 0, or the error number of a failed close(), which for a file just
  // written can be a delayed write error; the descriptor is gone either way
  // (Linux releases it even when close() reports EINTR, so it is never
  // retried: the number may already belong to another thread's file).
  int Close() {
    if (m_Fd < 0) {
      return 0;
    }
    return ::close(std::exchange(m_Fd, -1)) == 0 ? 0 : errno;
  }

 private:
  int m_Fd;
};

// Writes all `length` bytes, going on after short writes and EINTR. False on
// an error (errno says which; EIO when write() took nothing). Only write() and
// errno: safe in a signal handler and between fork and exec.
inline bool WriteAll(int fd, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t count = ::write(fd, bytes, length);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      if (count == 0) {
        errno = EIO;
      }
      return false;
    }
    bytes += count;
    length -= static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace ksstd
