#pragma once

// A file of raw bytes with a byte position and a CRC-32 over its content,
// for the file sources and sinks of the data transfer and the file manager.
// No lock: one thread uses an instance at a time.

#include <cstdint>
#include <fstream>
#include <functional>
#include <ios>
#include <optional>
#include <string>

class IOFileStream {
 public:
  using AbortTest = std::function<bool()>;

  IOFileStream() = default;
  ~IOFileStream();
  IOFileStream(const IOFileStream&) = delete;
  IOFileStream& operator=(const IOFileStream&) = delete;

  // Closes an open file first; binary is added to mode. Whether the path is
  // open now.
  bool Open(const std::string& path, std::ios_base::openmode mode);
  // Forgets the path and resets the position to 0.
  void Close();
  bool IsOpen() const { return m_File.is_open(); }
  // The path as opened; empty when closed.
  const std::string& GetPath() const { return m_Path; }

  // Up to count bytes; the number read (0 at the end, on error or closed).
  std::uint64_t Read(char* buffer, std::uint64_t count);
  // The position becomes what the file reports after the move: -1 when the
  // move failed or nothing is open.
  void Seek(std::int64_t offset, std::ios_base::seekdir origin);
  void SeekToStart() { Seek(0, std::ios_base::beg); }
  void SeekToEnd() { Seek(0, std::ios_base::end); }
  // The file's length; the position is kept.
  std::int64_t GetSize();
  std::int64_t GetPosition() const { return m_Position; }

  // The CRC-32 (as zlib's crc32) of the first count bytes, or of the whole
  // file when count is 0; the position is kept. Nothing when the abort test
  // (asked before every block) answered true, or when the whole file was
  // asked for and could not be read to its end. For an explicit count a
  // shorter file gives the CRC-32 of the bytes it has.
  std::optional<std::uint32_t> CRC32(std::uint64_t count = 0, const AbortTest& abort = AbortTest());

 private:
  std::filebuf m_File;
  std::string m_Path;
  std::int64_t m_Position = 0;
};
