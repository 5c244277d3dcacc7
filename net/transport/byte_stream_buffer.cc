#include "net/transport/byte_stream_buffer.h"

#include <algorithm>
#include <cstring>

namespace ksasiolib {

unsigned char* ByteStreamBuffer::Prepare(std::size_t count) {
  // Move the readable bytes to the front before growing, so a stream that is
  // read as fast as it is written keeps a small buffer.
  if (m_ReadOffset > 0 && m_WriteOffset + count > m_Storage.size()) {
    std::memmove(m_Storage.data(), m_Storage.data() + m_ReadOffset, Size());
    m_WriteOffset -= m_ReadOffset;
    m_ReadOffset = 0;
  }
  if (m_WriteOffset + count > m_Storage.size()) {
    m_Storage.resize(m_WriteOffset + count);
  }
  m_Prepared = count;
  return m_Storage.data() + m_WriteOffset;
}

std::size_t ByteStreamBuffer::Commit(std::size_t count) {
  const std::size_t committed = std::min(count, m_Prepared);
  m_WriteOffset += committed;
  m_Prepared = 0;
  return committed;
}

void ByteStreamBuffer::Append(const void* data, std::size_t count) {
  if (count == 0) {
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (m_ReadOffset > 0 && m_WriteOffset + count > m_Storage.size()) {
    std::memmove(m_Storage.data(), m_Storage.data() + m_ReadOffset, Size());
    m_WriteOffset -= m_ReadOffset;
    m_ReadOffset = 0;
  }
  if (m_WriteOffset + count > m_Storage.size()) {
    // Grown by copying the bytes in: resizing first would write every new
    // byte twice (zeros, then the data), which shows in bulk transfers.
    m_Storage.resize(m_WriteOffset);
    m_Storage.insert(m_Storage.end(), bytes, bytes + count);
  } else {
    std::memcpy(m_Storage.data() + m_WriteOffset, bytes, count);
  }
  m_WriteOffset += count;
  m_Prepared = 0;
}

std::size_t ByteStreamBuffer::Consume(std::size_t count) {
  const std::size_t dropped = std::min(count, Size());
  m_ReadOffset += dropped;
  if (m_ReadOffset == m_WriteOffset) {
    m_ReadOffset = m_WriteOffset = 0;
  }
  m_Prepared = 0;
  return dropped;
}

void ByteStreamBuffer::Clear() {
  m_ReadOffset = m_WriteOffset = m_Prepared = 0;
}

}  // namespace ksasiolib
