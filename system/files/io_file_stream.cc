#include "system/files/io_file_stream.h"

#include "base/log_format.h"
#include "crypto/encrypt/crc32.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace {

constexpr std::uint64_t kCrcBlockSize = 65536;

}  // namespace

IOFileStream::~IOFileStream() { Close(); }

bool IOFileStream::Open(const std::string& path, std::ios_base::openmode mode) {
  Close();
  if (m_File.open(path, mode | std::ios_base::binary) != nullptr) {
    m_Path = path;
  }
  return IsOpen();
}

void IOFileStream::Close() {
  if (m_File.is_open()) {
    m_File.close();
  }
  m_Path.clear();
  m_Position = 0;
}

std::uint64_t IOFileStream::Read(char* buffer, std::uint64_t count) {
  if (!m_File.is_open() || count == 0) {
    return 0;
  }
  const std::streamsize limit = static_cast<std::streamsize>(
      std::min<std::uint64_t>(count, static_cast<std::uint64_t>(std::numeric_limits<std::streamsize>::max())));
  const std::streamsize read = m_File.sgetn(buffer, limit);
  if (read <= 0) {
    return 0;
  }
  m_Position += read;
  return static_cast<std::uint64_t>(read);
}

void IOFileStream::Seek(std::int64_t offset, std::ios_base::seekdir origin) {
  m_Position = static_cast<std::int64_t>(m_File.pubseekoff(offset, origin));
}

std::int64_t IOFileStream::GetSize() {
  const std::int64_t position = m_Position;
  SeekToEnd();
  const std::int64_t size = m_Position;
  Seek(position, std::ios_base::beg);
  return size;
}

std::optional<std::uint32_t> IOFileStream::CRC32(std::uint64_t count, const AbortTest& abort) {
  if (!IsOpen()) {
    return std::nullopt;
  }
  const std::int64_t position = m_Position;
  SeekToStart();
  const bool wholeFile = count == 0;
  if (wholeFile) {
    // A file that cannot tell its length (a pipe) has no checksum: 0 would
    // pass for the CRC-32 of an empty file.
    const std::int64_t size = GetSize();
    if (size < 0) {
      Seek(position, std::ios_base::beg);
      return std::nullopt;
    }
    count = static_cast<std::uint64_t>(size);
  }

  const auto buffer = std::make_unique_for_overwrite<char[]>(kCrcBlockSize);
  std::uint32_t crc = 0;
  std::uint64_t done = 0;
  bool aborted = false;
  while (done < count) {
    if (abort && abort()) {
      kslogging::Log(kslogging::Info, L"IOFileStream::CRC32: aborted after %1% bytes (total %2% bytes)", done, count);
      aborted = true;
      break;
    }
    const std::uint64_t read = Read(buffer.get(), std::min(count - done, kCrcBlockSize));
    if (read == 0) {
      break;
    }
    crc = ksencrypt::UpdateCrc32(crc, buffer.get(), read);
    done += read;
  }

  Seek(position, std::ios_base::beg);
  if (aborted || (wholeFile && done < count)) {
    return std::nullopt;
  }
  return crc;
}
