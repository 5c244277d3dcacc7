#include "ipc/ipc_secret.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ksinterprocessbase {
namespace {

class IpcSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ipc_secret_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_Directory = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_Directory); }

  std::filesystem::path m_Directory;
};

TEST_F(IpcSecretTest, FirstStartCreatesOwnerOnlyFileOfFixedSize) {
  const IpcSecret secret = LoadOrCreateIpcSecret(m_Directory);

  const std::filesystem::path path = GetIpcSecretPath(m_Directory);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(info.st_size), kIpcSecretFileSize);
  EXPECT_EQ(secret.serviceKey.size(), kIpcSecretKeySize);
  EXPECT_EQ(secret.clientKey.size(), kIpcSecretKeySize);
  EXPECT_NE(secret.serviceKey, secret.clientKey);
  EXPECT_FALSE(secret.id.is_nil());

  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_Directory)) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(IpcSecretTest, SecondStartReusesTheSecretAndClientsReadTheSame) {
  const IpcSecret first = LoadOrCreateIpcSecret(m_Directory);
  const IpcSecret second = LoadOrCreateIpcSecret(m_Directory);
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(first.serviceKey, second.serviceKey);
  EXPECT_EQ(first.clientKey, second.clientKey);

  const std::optional<IpcSecret> read = ReadIpcSecret(m_Directory);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->id, first.id);
  EXPECT_EQ(read->clientKey, first.clientKey);
}

TEST_F(IpcSecretTest, EverySecretIsNew) {
  const IpcSecret a = GenerateIpcSecret();
  const IpcSecret b = GenerateIpcSecret();
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.serviceKey, b.serviceKey);
}

TEST_F(IpcSecretTest, ClientWithoutFileGetsNothing) {
  EXPECT_FALSE(ReadIpcSecret(m_Directory).has_value());
  EXPECT_FALSE(std::filesystem::exists(GetIpcSecretPath(m_Directory)));
}

// A damaged file must never be taken as a secret: a short one would give
// keys partly made of nothing.
TEST_F(IpcSecretTest, MalformedFileIsRefusedByClientsAndReplacedByTheDaemon) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"short", std::string(kIpcSecretFileSize - 1, 'x')},
      {"long", std::string(kIpcSecretFileSize + 1, 'x')},
      {"zero", std::string(kIpcSecretFileSize, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = GetIpcSecretPath(m_Directory);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.content;
    }
    EXPECT_FALSE(ReadIpcSecret(m_Directory).has_value());
    const IpcSecret made = LoadOrCreateIpcSecret(m_Directory);
    EXPECT_EQ(std::filesystem::file_size(path), kIpcSecretFileSize);
    const std::optional<IpcSecret> read = ReadIpcSecret(m_Directory);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->serviceKey, made.serviceKey);
  }
}

TEST_F(IpcSecretTest, SymbolicLinkIsNotFollowed) {
  const std::filesystem::path target = m_Directory / "elsewhere";
  {
    std::ofstream out(target, std::ios::binary);
    out << std::string(kIpcSecretFileSize, 'k');
  }
  std::filesystem::create_symlink(target, GetIpcSecretPath(m_Directory));
  EXPECT_FALSE(ReadIpcSecret(m_Directory).has_value());
}

}  // namespace
}  // namespace ksinterprocessbase
