#pragma once

// The daemon's runtime-info files: its process ID (".pid") and the loopback
// port of its IPC accept server (".ipc"), one unsigned decimal number each.
//
// The daemon holds a POSIX write lock on each file for as long as the value
// is valid. A reader trusts a file only while another process holds that
// lock, so files left behind by a daemon that died (the kernel dropped its
// locks) read as "not running". A process never sees its own lock, which is
// why a daemon asks its writer, and everyone else a reader.
//
// Writer file states: absent/unlocked -> (first successful write) created,
// locked and filled -> (later writes) rewritten in place under the same lock
// -> (RemoveIpcFile, a failed write, or destruction) unlinked and unlocked.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ksstd {

// The whole file; empty when it cannot be opened.
std::string ReadFileContents(const std::filesystem::path& path);
bool PathExists(const std::filesystem::path& path);
// Sets owner and group to the user's UID and primary GID. A symbolic link is
// refused rather than followed, so nobody can redirect the change of owner
// to a file of their choosing.
bool ChangeOwner(const std::filesystem::path& path, const std::string& userName);
// Creates the directory and the missing ones above it. Each directory this
// call creates gets exactly `mode`, whatever the process's umask: a loose
// umask must not leave a folder others can write to (and so swap the files
// in it), a strict one must not lock out the readers the mode is meant for.
// Existing directories are left as they are. False when a part of the path
// could not be created.
bool CreateDirectories(const std::filesystem::path& path, mode_t mode);
// Creates the directory (mode 0744 whatever the umask; an existing directory
// is accepted) and hands it to the user. A symbolic link in its place is
// refused, and group or others lose write permission on it, so that no other
// account can plant files the daemon then trusts. A directory this call
// created is removed again when it cannot be handed over.
bool CreateDirectoryForUser(const std::filesystem::path& path, const std::string& userName);

}  // namespace ksstd

namespace kshelper::DaemonRuntimeInfo {

class IWriter {
 public:
  virtual ~IWriter() = default;
  virtual std::filesystem::path GetPidFilePath() const = 0;
  virtual std::filesystem::path GetIpcFilePath() const = 0;
  // The last process ID written successfully; 0 before.
  virtual uint32_t GetPid() const = 0;
  // The last port written successfully; the default before and after
  // RemoveIpcFile.
  virtual uint16_t GetIpcPort() const = 0;
  virtual bool WritePid(uint32_t pid) = 0;
  virtual bool WriteIpcPort(uint16_t port) = 0;
  virtual bool RemoveIpcFile() = 0;
  virtual bool IsPidWritten() const = 0;
};

class IReader {
 public:
  virtual ~IReader() = default;
  virtual std::filesystem::path GetPidFilePath() const = 0;
  virtual std::filesystem::path GetIpcFilePath() const = 0;
  // 0 unless a running daemon holds the file.
  virtual uint32_t ReadPid() const = 0;
  // The default port unless a running daemon holds the file.
  virtual uint32_t ReadIpcPort() const = 0;
  virtual bool IsDaemonRunning() const = 0;
};

// What a process knows about the daemon: the daemon has a writer, other
// processes a reader.
struct Provider {
  std::shared_ptr<IReader> reader;
  std::shared_ptr<IWriter> writer;
};

// The process-wide provider is held weakly: its owner decides its lifetime.
void SetProvider(const std::shared_ptr<Provider>& provider);
std::shared_ptr<Provider> GetProvider();

}  // namespace kshelper::DaemonRuntimeInfo

namespace ksdaemonruntime {

// Where the files live, from the storage layout.
struct RuntimeInfoPaths {
  std::filesystem::path pidFile;
  std::filesystem::path ipcFile;
};

// The PID of another process holding a write lock on the whole file behind
// the descriptor, 0 when there is none; -1 (errno set) when the test fails.
pid_t GetLockHolder(int fd);

class DaemonRuntimeInfo {
 public:
  // One file of the writer and the lock on it.
  class LockedFile {
   public:
    explicit LockedFile(std::filesystem::path requestedPath);
    // Removes the file when this object created it; logs nothing.
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // Takes the lock on first use, then replaces the content with the
    // number. On failure the file is released and removed.
    bool WriteNumber(uint32_t number);
    // Removes the file and drops the lock; false (logged) when no lock is held.
    bool Unlink();

    bool IsLocked() const { return m_Fd >= 0; }
    const std::filesystem::path& GetRequestedPath() const { return m_RequestedPath; }
    // From the last failed lock attempt.
    pid_t GetLockHolder() const { return m_LockHolder; }
    int GetLockError() const { return m_LockError; }

   private:
    bool EnsureLocked();
    bool TryLock(int directoryFd);
    // Returns false with errno set when the release did not fully succeed.
    bool Release();
    void Clear();

    std::string m_LockedPath;
    int m_Fd = -1;
    pid_t m_LockHolder = 0;
    int m_LockError = 0;
    bool m_Created = false;
    std::filesystem::path m_RequestedPath;
    // The directory the file was opened in, so that removing it cannot be
    // redirected by a link planted later.
    int m_DirectoryFd = -1;
    // One stream per lock: closing a stream would close the locked
    // descriptor, and opening a new one per write would leak.
    FILE* m_Stream = nullptr;
  };

  class Writer : public kshelper::DaemonRuntimeInfo::IWriter {
   public:
    Writer(std::filesystem::path pidFile, std::filesystem::path ipcFile, uint16_t defaultIpcPort);

    std::filesystem::path GetPidFilePath() const override { return m_PidFile.GetRequestedPath(); }
    std::filesystem::path GetIpcFilePath() const override { return m_IpcFile.GetRequestedPath(); }
    uint32_t GetPid() const override { return m_Pid; }
    uint16_t GetIpcPort() const override { return m_IpcPort; }
    bool WritePid(uint32_t pid) override;
    bool WriteIpcPort(uint16_t port) override;
    bool RemoveIpcFile() override;
    bool IsPidWritten() const override { return m_Pid != 0; }

   private:
    LockedFile m_PidFile;
    LockedFile m_IpcFile;
    uint32_t m_Pid = 0;
    uint16_t m_IpcPort;
    uint16_t m_DefaultIpcPort;
  };

  // Serialises the process-ID operations among themselves and the IPC-port
  // operations among themselves; the two files are independent.
  template <typename W>
  class WriterSynchronizer : public kshelper::DaemonRuntimeInfo::IWriter {
   public:
    template <typename... Args>
    explicit WriterSynchronizer(Args&&... args) : m_Writer(std::forward<Args>(args)...) {}

    std::filesystem::path GetPidFilePath() const override { return m_Writer.GetPidFilePath(); }
    std::filesystem::path GetIpcFilePath() const override { return m_Writer.GetIpcFilePath(); }
    uint32_t GetPid() const override {
      std::lock_guard lock(m_PidMutex);
      return m_Writer.GetPid();
    }
    uint16_t GetIpcPort() const override {
      std::lock_guard lock(m_IpcMutex);
      return m_Writer.GetIpcPort();
    }
    bool WritePid(uint32_t pid) override {
      std::lock_guard lock(m_PidMutex);
      return m_Writer.WritePid(pid);
    }
    bool WriteIpcPort(uint16_t port) override {
      std::lock_guard lock(m_IpcMutex);
      return m_Writer.WriteIpcPort(port);
    }
    bool RemoveIpcFile() override {
      std::lock_guard lock(m_IpcMutex);
      return m_Writer.RemoveIpcFile();
    }
    bool IsPidWritten() const override {
      std::lock_guard lock(m_PidMutex);
      return m_Writer.IsPidWritten();
    }

   private:
    W m_Writer;
    mutable std::mutex m_PidMutex;
    mutable std::mutex m_IpcMutex;
  };

  class Reader : public kshelper::DaemonRuntimeInfo::IReader {
   public:
    Reader(std::filesystem::path pidFile, std::filesystem::path ipcFile, uint16_t defaultIpcPort);

    std::filesystem::path GetPidFilePath() const override { return m_PidFile.path; }
    std::filesystem::path GetIpcFilePath() const override { return m_IpcFile.path; }
    uint32_t ReadPid() const override;
    uint32_t ReadIpcPort() const override;
    bool IsDaemonRunning() const override { return ReadPid() != 0; }

   private:
    struct FileRecord {
      std::filesystem::path path;
      uint32_t defaultValue;
      // The largest value that makes sense for the file.
      uint32_t maximum;
    };
    static uint32_t Read(const FileRecord& file);

    FileRecord m_PidFile;
    FileRecord m_IpcFile;
  };
};

// The selector chooses the layout of other application types; for this
// agent both files come from the storage layout's run directory.
std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> CreateRuntimeInfoWriter(const RuntimeInfoPaths& paths,
                                                                               bool selector,
                                                                               uint16_t defaultIpcPort);
std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader> CreateRuntimeInfoReader(const RuntimeInfoPaths& paths,
                                                                               bool selector,
                                                                               uint16_t defaultIpcPort);

}  // namespace ksdaemonruntime
