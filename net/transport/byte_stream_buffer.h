#pragma once

// A growable byte stream: writers prepare room at the end and commit what
// they wrote, readers look at the readable bytes and consume them from the
// front. The transport's output and input stream buffer, kept free of the
// I/O library's headers.

#include <cstddef>
#include <vector>

namespace ksasiolib {

class ByteStreamBuffer {
 public:
  ByteStreamBuffer() = default;
  explicit ByteStreamBuffer(std::size_t capacityHint) { m_Storage.reserve(capacityHint); }

  // Writable room of exactly `count` bytes after the readable bytes; valid
  // until the next non-const call. Replaces an earlier prepared area.
  unsigned char* Prepare(std::size_t count);
  // Makes min(count, prepared) bytes readable and returns that number.
  std::size_t Commit(std::size_t count);
  // Prepare, copy and commit in one.
  void Append(const void* data, std::size_t count);

  const unsigned char* Data() const { return m_Storage.data() + m_ReadOffset; }
  std::size_t Size() const { return m_WriteOffset - m_ReadOffset; }
  // Drops up to `count` bytes from the front and returns how many it dropped.
  std::size_t Consume(std::size_t count);
  void Clear();

 private:
  std::vector<unsigned char> m_Storage;
  std::size_t m_ReadOffset = 0;
  std::size_t m_WriteOffset = 0;
  std::size_t m_Prepared = 0;
};

}  // namespace ksasiolib
