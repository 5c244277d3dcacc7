#include "ipc/ipc_secret.h"

#include "base/testing/capturing_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The file form of a secret, for planting files the daemon finds.
std::string FileBytes(const IpcSecret& secret) {
  std::string bytes(secret.id.begin(), secret.id.end());
  bytes.append(secret.serviceKey.begin(), secret.serviceKey.end());
  bytes.append(secret.clientKey.begin(), secret.clientKey.end());
  return bytes;
}

// A secret that others could read, or that someone else could have written,
// is not the daemon's: it gets a fresh one in a file of its own, and nothing
// the planted file pointed at is touched.
TEST_F(IpcSecretTest, DaemonReplacesASecretFileThatIsNotItsPrivateFile) {
  const std::filesystem::path path = GetIpcSecretPath(m_Directory);
  const std::filesystem::path elsewhere = m_Directory / "elsewhere";
  const IpcSecret planted = GenerateIpcSecret();
  auto plantFile = [&](mode_t mode, std::optional<uid_t> owner) {
    return [&path, &planted, mode, owner] {
      {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << FileBytes(planted);
      }
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      if (owner) {
        ASSERT_EQ(::chown(path.c_str(), *owner, static_cast<gid_t>(-1)), 0);
      }
    };
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {"readable by everyone", plantFile(0644, std::nullopt)},
      {"readable by the group", plantFile(0640, std::nullopt)},
      {"executable", plantFile(0700, std::nullopt)},
      {"symbolic link to a private file",
       [&] {
         {
           std::ofstream out(elsewhere, std::ios::binary | std::ios::trunc);
           out << FileBytes(planted);
         }
         ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
         std::filesystem::create_symlink(elsewhere, path);
       }},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  // Giving a file away needs root, which CI and developers have.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user", plantFile(0600, 65534)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    c.plant();
    ksstd::testing::CapturingLog log;
    const IpcSecret made = LoadOrCreateIpcSecret(m_Directory);
    EXPECT_TRUE(log.Contains(L"IPC secret file", kslogging::Warning));
    EXPECT_NE(made.id, planted.id);

    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::optional<IpcSecret> read = ReadIpcSecret(m_Directory);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->id, made.id);
    // And it is taken as it is from now on.
    EXPECT_EQ(LoadOrCreateIpcSecret(m_Directory).id, made.id);
  }
  std::ifstream target(elsewhere, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), FileBytes(planted));
}

// The umask of whoever starts the daemon decides nothing: a loose one must
// not leave a folder others can write to, where they could swap the secret.
TEST_F(IpcSecretTest, SecretFoldersGetTheirModeWhateverTheUmask) {
  struct RestoreUmask {
    mode_t saved = ::umask(0);
    ~RestoreUmask() { ::umask(saved); }
  } restore;
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    const std::filesystem::path library = m_Directory / ("umask" + std::to_string(mask)) / "agent";
    LoadOrCreateIpcSecret(library);
    for (const auto& [path, mode] : {std::pair{library.parent_path(), 0755u}, std::pair{library, 0755u},
                                     std::pair{GetIpcSecretPath(library), 0600u}}) {
      struct stat info {};
      ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
      EXPECT_EQ(info.st_mode & 07777, mode) << path;
    }
  }
}

}  // namespace
}  // namespace ksinterprocessbase
