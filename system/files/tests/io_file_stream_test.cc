#include "system/files/io_file_stream.h"

#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace ksfiles_testing {

using ksstd::testing::CapturingLog;
using ksstd::testing::TempDir;

class IOFileStreamTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    m_Dir.WriteText(name, content);
    return m_Dir.PathOf(name);
  }
  static std::uint32_t ZlibCrc(const std::string& bytes, std::size_t count) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(std::min(count, bytes.size()))));
  }
  TempDir m_Dir{"ks-file-stream"};
  IOFileStream m_Stream;
};

TEST_F(IOFileStreamTest, CheckValueLeavesThePositionWhereItWas) {
  ASSERT_TRUE(m_Stream.Open(Write("digits", "123456789"), std::ios_base::in));
  char head[3];
  ASSERT_EQ(m_Stream.Read(head, 3), 3u);
  EXPECT_EQ(m_Stream.CRC32(), 0xCBF43926u);
  EXPECT_EQ(m_Stream.GetPosition(), 3);
  char next = 0;
  ASSERT_EQ(m_Stream.Read(&next, 1), 1u);
  EXPECT_EQ(next, '4');
}

// Several 64 KiB blocks and a partial one, against zlib on the same bytes.
TEST_F(IOFileStreamTest, MatchesZlibAcrossBlocks) {
  std::string content(3 * 65536 + 1234, '\0');
  std::mt19937 engine(7);
  for (char& c : content) {
    c = static_cast<char>(engine());
  }
  ASSERT_TRUE(m_Stream.Open(Write("\xff\xfe-random", content), std::ios_base::in));
  EXPECT_EQ(m_Stream.GetSize(), static_cast<std::int64_t>(content.size()));

  const struct {
    std::uint64_t count;
    std::size_t expected;
  } cases[] = {{0, content.size()}, {1, 1}, {65536, 65536}, {65537, 65537}, {content.size() + 500, content.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const auto crc = m_Stream.CRC32(c.count);
    ASSERT_TRUE(crc.has_value());
    EXPECT_EQ(*crc, ZlibCrc(content, c.expected));
    EXPECT_EQ(m_Stream.GetPosition(), 0);
  }
}

TEST_F(IOFileStreamTest, AbortTestStopsWithoutAResult) {
  ASSERT_TRUE(m_Stream.Open(Write("big", std::string(3 * 65536, 'x')), std::ios_base::in));
  CapturingLog log;
  EXPECT_FALSE(m_Stream.CRC32(0, [] { return true; }).has_value());
  EXPECT_TRUE(log.Contains(L"IOFileStream::CRC32: aborted after 0 bytes (total 196608 bytes)", 100));

  int asked = 0;
  EXPECT_FALSE(m_Stream.CRC32(0, [&] { return ++asked == 3; }).has_value());
  EXPECT_TRUE(log.Contains(L"aborted after 131072 bytes"));
  EXPECT_EQ(m_Stream.GetPosition(), 0);
}

TEST_F(IOFileStreamTest, OpenSeekAndClose) {
  const std::string path = Write("text", "abcdef");
  ASSERT_TRUE(m_Stream.Open(path, std::ios_base::in));
  EXPECT_EQ(m_Stream.GetPath(), path);
  m_Stream.Seek(-2, std::ios_base::end);
  EXPECT_EQ(m_Stream.GetPosition(), 4);
  char tail[8] = {};
  EXPECT_EQ(m_Stream.Read(tail, sizeof tail), 2u);
  EXPECT_EQ(std::string(tail), "ef");
  EXPECT_EQ(m_Stream.GetPosition(), 6);
  m_Stream.SeekToStart();
  EXPECT_EQ(m_Stream.GetPosition(), 0);

  // Opening another file closes the first; a failed open leaves nothing open.
  ASSERT_TRUE(m_Stream.Open(Write("empty", ""), std::ios_base::in));
  EXPECT_EQ(m_Stream.CRC32(), 0u);
  EXPECT_FALSE(m_Stream.Open(m_Dir.PathOf("missing"), std::ios_base::in));
  EXPECT_FALSE(m_Stream.IsOpen());
  EXPECT_EQ(m_Stream.GetPath(), "");
  EXPECT_EQ(m_Stream.GetPosition(), 0);
  EXPECT_FALSE(m_Stream.CRC32().has_value());
}

}  // namespace ksfiles_testing
