#include "ipc/daemon_runtime_info.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ksdaemonruntime::DaemonRuntimeInfo;
using ksdaemonruntime::RuntimeInfoPaths;

constexpr uint16_t kDefaultPort = 5938;

// A second process, because a process never sees its own record locks. The
// child runs `setup`, keeps what it returns alive and reports; it lets go
// and leaves with _exit when Release() closes its pipe, or dies by Kill().
// It never returns into the test runner.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<std::shared_ptr<void>()>& setup) {
    int toParent[2];
    int toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    m_Pid = ::fork();
    if (m_Pid == 0) {
      ::close(toParent[0]);
      ::close(toChild[1]);
      std::shared_ptr<void> held = setup();
      const char status = held ? 'y' : 'n';
      ssize_t ignored = ::write(toParent[1], &status, 1);
      char c = 0;
      ignored = ::read(toChild[0], &c, 1);
      (void)ignored;
      held.reset();
      ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    m_Control = toChild[1];
    char status = 0;
    m_Ready = ::read(toParent[0], &status, 1) == 1 && status == 'y';
    ::close(toParent[0]);
  }
  ~ChildProcess() {
    if (m_Pid > 0) {
      Kill();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Ready() const { return m_Ready; }
  pid_t Pid() const { return m_Pid; }

  // Lets the child destroy what it holds, then reaps it.
  void Release() {
    ::close(m_Control);
    Reap();
  }
  // What a crashed daemon looks like: nothing of it runs its clean-up.
  void Kill() {
    ::kill(m_Pid, SIGKILL);
    ::close(m_Control);
    Reap();
  }

 private:
  void Reap() {
    int status = 0;
    ::waitpid(m_Pid, &status, 0);
    m_Pid = -1;
  }

  pid_t m_Pid = -1;
  int m_Control = -1;
  bool m_Ready = false;
};

class RuntimeInfoTest : public ::testing::Test {
 protected:
  RuntimeInfoTest() : m_Dir("ks-runtime") {
    m_Paths.pidFile = m_Dir.PathOf("run/agent.pid");
    m_Paths.ipcFile = m_Dir.PathOf("run/agent.ipc");
  }

  // The daemon's side, in a child, through the factory the daemon uses.
  std::unique_ptr<ChildProcess> StartDaemon(uint16_t port) {
    const RuntimeInfoPaths paths = m_Paths;
    auto child = std::make_unique<ChildProcess>([paths, port]() -> std::shared_ptr<void> {
      auto writer = ksdaemonruntime::CreateRuntimeInfoWriter(paths, true, 0);
      if (!writer->WritePid(static_cast<uint32_t>(::getpid())) || !writer->WriteIpcPort(port)) {
        return nullptr;
      }
      return writer;
    });
    EXPECT_TRUE(child->Ready());
    return child;
  }

  std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader> Reader() const {
    return ksdaemonruntime::CreateRuntimeInfoReader(m_Paths, true, kDefaultPort);
  }

  ksstd::testing::CapturingLog m_Log;
  ksstd::testing::TempDir m_Dir;
  RuntimeInfoPaths m_Paths;
};

TEST_F(RuntimeInfoTest, NoDaemonReadsDefaults) {
  auto reader = Reader();
  EXPECT_FALSE(reader->IsDaemonRunning());
  EXPECT_EQ(reader->ReadIpcPort(), kDefaultPort);
  EXPECT_TRUE(m_Log.Contains(L"DaemonRuntimeInfo::Reader: error opening \"" + fs::path(m_Paths.pidFile).wstring() +
                                 L"\"",
                             300));
}

TEST_F(RuntimeInfoTest, RunningDaemonIsSeenAndCleanExitRemovesFiles) {
  auto daemon = StartDaemon(6039);
  auto reader = Reader();
  EXPECT_TRUE(reader->IsDaemonRunning());
  EXPECT_EQ(reader->ReadPid(), static_cast<uint32_t>(daemon->Pid()));
  EXPECT_EQ(reader->ReadIpcPort(), 6039u);
  EXPECT_EQ(ksstd::ReadFileContents(m_Paths.ipcFile), "6039");

  daemon->Release();
  EXPECT_FALSE(ksstd::PathExists(m_Paths.pidFile));
  EXPECT_FALSE(ksstd::PathExists(m_Paths.ipcFile));
  EXPECT_FALSE(reader->IsDaemonRunning());
}

TEST_F(RuntimeInfoTest, SecondDaemonCannotTakeTheFiles) {
  auto daemon = StartDaemon(6039);
  const std::string before = ksstd::ReadFileContents(m_Paths.pidFile);

  DaemonRuntimeInfo::Writer second(m_Paths.pidFile, m_Paths.ipcFile, 0);
  EXPECT_FALSE(second.WritePid(12345));
  EXPECT_FALSE(second.IsPidWritten());
  EXPECT_TRUE(m_Log.Contains(L"DaemonRuntimeInfo::Writer: failed to lock the file \"" +
                                 fs::path(m_Paths.pidFile).wstring() + L"\" - locked by other process (" +
                                 std::to_wstring(daemon->Pid()) + L")",
                             400));
  EXPECT_FALSE(second.WriteIpcPort(7000));
  EXPECT_EQ(second.GetIpcPort(), 0);
  EXPECT_EQ(ksstd::ReadFileContents(m_Paths.pidFile), before);
  EXPECT_EQ(ksstd::ReadFileContents(m_Paths.ipcFile), "6039");
  EXPECT_EQ(Reader()->ReadIpcPort(), 6039u);
}

TEST_F(RuntimeInfoTest, KilledDaemonLeavesFilesThatReadAsNotRunning) {
  auto daemon = StartDaemon(6039);
  daemon->Kill();
  ASSERT_TRUE(ksstd::PathExists(m_Paths.pidFile));
  ASSERT_TRUE(ksstd::PathExists(m_Paths.ipcFile));

  auto reader = Reader();
  EXPECT_EQ(reader->ReadPid(), 0u);
  EXPECT_FALSE(reader->IsDaemonRunning());
  EXPECT_EQ(reader->ReadIpcPort(), kDefaultPort);
  EXPECT_TRUE(m_Log.Contains(L"DaemonRuntimeInfo::Reader: no lock for \"" + fs::path(m_Paths.ipcFile).wstring() +
                                 L"\" set, assuming daemon is not running",
                             300));

  // The leftovers do not block the next daemon, and its shorter value
  // replaces the old one completely.
  DaemonRuntimeInfo::Writer next(m_Paths.pidFile, m_Paths.ipcFile, 0);
  EXPECT_TRUE(next.WritePid(7));
  EXPECT_TRUE(next.WriteIpcPort(80));
  EXPECT_EQ(ksstd::ReadFileContents(m_Paths.pidFile), "7");
  EXPECT_EQ(ksstd::ReadFileContents(m_Paths.ipcFile), "80");
}

// A locked file that the reader must not believe.
TEST_F(RuntimeInfoTest, LockedFileWithoutAValidNumberReadsAsDefault) {
  struct Case {
    const char* content;
    bool ipcFile;
  };
  const Case cases[] = {
      {"daemon", false}, {"", false}, {"-1", false}, {"12x", false}, {" 42", false},
      {"99999999999", false}, {"65536", true},
  };
  fs::create_directories(fs::path(m_Paths.pidFile).parent_path());
  for (const Case& c : cases) {
    m_Log.Clear();
    const fs::path path = c.ipcFile ? m_Paths.ipcFile : m_Paths.pidFile;
    const std::string content = c.content;
    ChildProcess holder([path, content]() -> std::shared_ptr<void> {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
          ::fcntl(fd, F_SETLK, &lock) != 0) {
        return nullptr;
      }
      return std::shared_ptr<int>(new int(fd), [](int* held) {
        ::close(*held);
        delete held;
      });
    });
    ASSERT_TRUE(holder.Ready()) << c.content;
    auto reader = Reader();
    const uint32_t value = c.ipcFile ? reader->ReadIpcPort() : reader->ReadPid();
    EXPECT_EQ(value, c.ipcFile ? kDefaultPort : 0u) << c.content;
    EXPECT_TRUE(m_Log.Contains(L"DaemonRuntimeInfo::Reader: error reading from \"" + path.wstring() +
                                   L"\", assuming daemon is not running",
                               300))
        << c.content;
    holder.Release();
  }
}

TEST_F(RuntimeInfoTest, WriterRewritesInPlaceAndRemovesTheIpcFile) {
  DaemonRuntimeInfo::WriterSynchronizer<DaemonRuntimeInfo::Writer> writer(m_Paths.pidFile, m_Paths.ipcFile,
                                                                          kDefaultPort);
  EXPECT_EQ(writer.GetIpcPort(), kDefaultPort);
  EXPECT_FALSE(writer.RemoveIpcFile());
  EXPECT_TRUE(m_Log.Contains(L"DaemonRuntimeInfo::Writer: unlink file \"" + fs::path(m_Paths.ipcFile).wstring() +
                                 L"\" failed - err not holding file lock",
                             400));

  EXPECT_TRUE(writer.WritePid(4242));
  EXPECT_TRUE(writer.IsPidWritten());
  EXPECT_TRUE(writer.WriteIpcPort(5939));
  EXPECT_TRUE(writer.WriteIpcPort(65535));
  EXPECT_TRUE(writer.WriteIpcPort(7));
  EXPECT_EQ(writer.GetIpcPort(), 7);
  EXPECT_EQ(ksstd::ReadFileContents(m_Paths.ipcFile), "7");
  struct stat info {};
  ASSERT_EQ(::stat(fs::path(m_Paths.ipcFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777 & ~0644, 0u);

  EXPECT_TRUE(writer.RemoveIpcFile());
  EXPECT_FALSE(ksstd::PathExists(m_Paths.ipcFile));
  EXPECT_EQ(writer.GetIpcPort(), kDefaultPort);
  EXPECT_EQ(ksstd::ReadFileContents(m_Paths.pidFile), "4242");

  // The lock is taken again for a restarted accept server.
  EXPECT_TRUE(writer.WriteIpcPort(6000));
  EXPECT_EQ(ksstd::ReadFileContents(m_Paths.ipcFile), "6000");
}

TEST_F(RuntimeInfoTest, WriterLockIsVisibleToOtherProcesses) {
  DaemonRuntimeInfo::Writer writer(m_Paths.pidFile, m_Paths.ipcFile, 0);
  ASSERT_TRUE(writer.WritePid(static_cast<uint32_t>(::getpid())));
  const fs::path pidFile = m_Paths.pidFile;
  const pid_t self = ::getpid();
  // The child reports success only when it sees this process as the holder.
  ChildProcess child([pidFile, self]() -> std::shared_ptr<void> {
    const int fd = ::open(pidFile.c_str(), O_RDONLY);
    const bool seen = fd >= 0 && ksdaemonruntime::GetLockHolder(fd) == self;
    ::close(fd);
    return seen ? std::make_shared<int>(0) : nullptr;
  });
  EXPECT_TRUE(child.Ready());
  child.Release();
}

TEST_F(RuntimeInfoTest, DestroyedWriterRemovesBothFiles) {
  {
    auto writer = ksdaemonruntime::CreateRuntimeInfoWriter(m_Paths, true, 0);
    EXPECT_EQ(writer->GetPidFilePath(), m_Paths.pidFile);
    EXPECT_EQ(writer->GetIpcFilePath(), m_Paths.ipcFile);
    ASSERT_TRUE(writer->WritePid(1));
    ASSERT_TRUE(writer->WriteIpcPort(2));
  }
  EXPECT_FALSE(ksstd::PathExists(m_Paths.pidFile));
  EXPECT_FALSE(ksstd::PathExists(m_Paths.ipcFile));
}

// A link planted where the daemon keeps its files must not make it create,
// lock or overwrite anything elsewhere.
TEST_F(RuntimeInfoTest, PlantedLinksAreRefused) {
  const std::string victim = m_Dir.PathOf("victim");
  m_Dir.WriteText("victim", "precious");
  fs::create_directory(m_Dir.PathOf("elsewhere"));

  struct Case {
    const char* name;
    std::function<void()> plant;
    RuntimeInfoPaths paths;
  };
  const Case cases[] = {
      {"link at the file",
       [&] {
         fs::create_directories(m_Dir.PathOf("run1"));
         fs::create_symlink(victim, m_Dir.PathOf("run1/agent.pid"));
       },
       {m_Dir.PathOf("run1/agent.pid"), m_Dir.PathOf("run1/agent.ipc")}},
      {"link at the run directory",
       [&] { fs::create_directory_symlink(m_Dir.PathOf("elsewhere"), m_Dir.PathOf("run2")); },
       {m_Dir.PathOf("run2/agent.pid"), m_Dir.PathOf("run2/agent.ipc")}},
      {"dangling link at the file",
       [&] {
         fs::create_directories(m_Dir.PathOf("run3"));
         fs::create_symlink(m_Dir.PathOf("elsewhere/created"), m_Dir.PathOf("run3/agent.pid"));
       },
       {m_Dir.PathOf("run3/agent.pid"), m_Dir.PathOf("run3/agent.ipc")}},
  };
  for (const Case& c : cases) {
    c.plant();
    DaemonRuntimeInfo::Writer writer(c.paths.pidFile, c.paths.ipcFile, 0);
    EXPECT_FALSE(writer.WritePid(4242)) << c.name;
    EXPECT_FALSE(writer.IsPidWritten()) << c.name;
  }
  EXPECT_EQ(m_Dir.ReadText("victim"), "precious");
  EXPECT_TRUE(fs::is_empty(m_Dir.PathOf("elsewhere")));
}

// The umask of whoever starts the daemon decides nothing: a loose one must
// not leave a run folder others can write to (where they could swap the
// files), a strict one must not hide the files from the readers.
TEST_F(RuntimeInfoTest, FoldersGetTheirModesWhateverTheUmask) {
  struct RestoreUmask {
    mode_t saved = ::umask(0);
    ~RestoreUmask() { ::umask(saved); }
  } restore;
  auto modeOf = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    const std::string root = m_Dir.PathOf("umask" + std::to_string(mask));
    DaemonRuntimeInfo::Writer writer(root + "/run/agent.pid", root + "/run/agent.ipc", 0);
    ASSERT_TRUE(writer.WritePid(42));
    EXPECT_EQ(modeOf(root), 0755u);
    EXPECT_EQ(modeOf(root + "/run"), 0755u);

    const struct passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(ksstd::CreateDirectoryForUser(root + "/owned", self->pw_name));
    EXPECT_EQ(modeOf(root + "/owned"), 0744u);

    // Only what the call creates: a folder that exists keeps its mode.
    ASSERT_EQ(::mkdir((root + "/kept").c_str(), 0711), 0);
    ASSERT_EQ(::chmod((root + "/kept").c_str(), 0711), 0);
    EXPECT_TRUE(ksstd::CreateDirectories(root + "/kept/new", 0750));
    EXPECT_EQ(modeOf(root + "/kept"), 0711u);
    EXPECT_EQ(modeOf(root + "/kept/new"), 0750u);
  }
}

TEST_F(RuntimeInfoTest, LinkAtTheFileIsNotReadEither) {
  auto daemon = StartDaemon(6039);
  const fs::path link = m_Dir.PathOf("link.pid");
  fs::create_symlink(m_Paths.pidFile, link);
  auto reader = ksdaemonruntime::CreateRuntimeInfoReader({link, m_Paths.ipcFile}, true, kDefaultPort);
  EXPECT_FALSE(reader->IsDaemonRunning());
}

TEST(ProviderTest, HeldWeakly) {
  auto provider = std::make_shared<kshelper::DaemonRuntimeInfo::Provider>();
  kshelper::DaemonRuntimeInfo::SetProvider(provider);
  EXPECT_EQ(kshelper::DaemonRuntimeInfo::GetProvider(), provider);
  provider.reset();
  EXPECT_EQ(kshelper::DaemonRuntimeInfo::GetProvider(), nullptr);
}

// ---- file helpers ----

TEST(FileHelpersTest, ReadFileContentsReadsEverythingOrNothing) {
  ksstd::testing::TempDir dir("ks-files");
  const std::string big(3000, 'x');
  dir.WriteText("big", big + "end");
  EXPECT_EQ(ksstd::ReadFileContents(dir.PathOf("big")), big + "end");
  EXPECT_EQ(ksstd::ReadFileContents(dir.PathOf("missing")), "");
  EXPECT_TRUE(ksstd::PathExists(dir.PathOf("big")));
  EXPECT_FALSE(ksstd::PathExists(dir.PathOf("missing")));
}

class DirectoryForUserTest : public ::testing::Test {
 protected:
  DirectoryForUserTest() : m_Dir("ks-owner") {
    // Handing a directory to another account needs root; without it the
    // process can still hand it to itself.
    if (::geteuid() == 0) {
      m_User = "nobody";
    } else if (const struct passwd* self = ::getpwuid(::geteuid())) {
      m_User = self->pw_name;
    }
    const struct passwd* entry = ::getpwnam(m_User.c_str());
    if (entry != nullptr) {
      m_Uid = entry->pw_uid;
      m_Gid = entry->pw_gid;
    }
  }

  static struct stat StatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
  }

  ksstd::testing::TempDir m_Dir;
  std::string m_User;
  uid_t m_Uid = 0;
  gid_t m_Gid = 0;
};

TEST_F(DirectoryForUserTest, CreatesOrTakesOverTheDirectory) {
  ASSERT_FALSE(m_User.empty());
  const std::string fresh = m_Dir.PathOf("fresh");
  EXPECT_TRUE(ksstd::CreateDirectoryForUser(fresh, m_User));
  EXPECT_EQ(StatOf(fresh).st_uid, m_Uid);
  EXPECT_EQ(StatOf(fresh).st_gid, m_Gid);

  // An existing directory is taken over, and nobody else may write into it.
  const std::string existing = m_Dir.PathOf("existing");
  ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(existing.c_str(), 0777), 0);
  EXPECT_TRUE(ksstd::CreateDirectoryForUser(existing, m_User));
  const struct stat info = StatOf(existing);
  EXPECT_EQ(info.st_uid, m_Uid);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(DirectoryForUserTest, UnknownUserUndoesOnlyWhatItCreated) {
  const std::string fresh = m_Dir.PathOf("fresh");
  EXPECT_FALSE(ksstd::CreateDirectoryForUser(fresh, "ks-no-such-user"));
  EXPECT_FALSE(ksstd::PathExists(fresh));

  const std::string existing = m_Dir.PathOf("existing");
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  EXPECT_FALSE(ksstd::CreateDirectoryForUser(existing, "ks-no-such-user"));
  EXPECT_TRUE(ksstd::PathExists(existing));
  EXPECT_FALSE(ksstd::ChangeOwner(existing, "ks-no-such-user"));
}

TEST_F(DirectoryForUserTest, LinksAreNotFollowed) {
  ASSERT_FALSE(m_User.empty());
  const std::string target = m_Dir.PathOf("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  const struct stat before = StatOf(target);
  const std::string link = m_Dir.PathOf("link");
  fs::create_directory_symlink(target, link);

  EXPECT_FALSE(ksstd::CreateDirectoryForUser(link, m_User));
  EXPECT_FALSE(ksstd::ChangeOwner(link, m_User));
  const struct stat after = StatOf(target);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
