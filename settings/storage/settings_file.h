#pragma once

// The typed text settings file behind IStorage.
//
//   Kestrune Global Settings
//   # It is not recommended to edit this file manually
//
//
//   [int32] Always_Online = 1
//   [strng] Name = "text"
//
// Storage kinds: 1 machine settings (global.conf), 2 user settings, 3 and 4
// other files in those formats, anything else a generic header. Access
// modes: 0 read-write, 1 read-only.
//
// Inside one process all storage objects on the machine settings file (kind
// 1), and all on the user settings file (kind 2), share one in-memory image
// (the backend): the file is read once, every accepted change rewrites the
// whole file at once, and the image goes with the last object that uses it.
//
// Between processes (the daemon and a command-line process both write
// global.conf) each rewrite is a read-modify-write under an advisory lock on
// "<file>.lock": the file is read again, only the names this image changed
// since its last write are applied over it, and the result is written. So
// neither process loses the other's change, and the image takes over what
// the other process wrote. Whether a set or a delete has anything to do is
// decided against the file as read under that lock, not against the image:
// setting a name back to a value another process has since changed writes
// it again, and a name another process created can be deleted.
//
// Every write goes to "<file>.<pid>", created exclusively (never through a
// symbolic link) with mode 0600 by the writing user, is flushed to disk and
// renamed over the file; a failed write removes it again. Such files left by
// a writer that was killed before its rename are removed at the next write:
// under the lock, and only those whose process no longer exists. Loading in
// read-write mode rewrites a file that is not mode 0600 or not owned by the
// process's user.
//
// Only entries the reader accepts are written: names and texts that the
// line format cannot hold are refused and logged. An empty text is stored
// ("[bin  ] Name = ") and read back as empty.

#include "settings/storage/string_storage.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kssettings {

inline constexpr int32_t kStorageMachineSettings = 1;
inline constexpr int32_t kStorageUserSettings = 2;
inline constexpr int32_t kStorageMachineFormat = 3;
inline constexpr int32_t kStorageUserFormat = 4;

inline constexpr int32_t kAccessReadWrite = 0;
inline constexpr int32_t kAccessReadOnly = 1;

// Where a storage kind's file lives.
class IStorageTextfileConfiguration {
 public:
  virtual ~IStorageTextfileConfiguration() = default;
  virtual int32_t GetStorageType() = 0;
  virtual std::string GetStoragePath() = 0;
};

// A configuration with a fixed kind and path.
class StorageTextfilePathConfiguration : public IStorageTextfileConfiguration {
 public:
  StorageTextfilePathConfiguration(int32_t kind, std::string path) : m_kind(kind), m_path(std::move(path)) {}
  int32_t GetStorageType() override { return m_kind; }
  std::string GetStoragePath() override { return m_path; }

 private:
  int32_t m_kind;
  std::string m_path;
};

// The header line a kind's file starts with.
const char* StorageTextfileHeader(int32_t kind);

class StorageTextfileBackend;

class StorageTextfile : public StorageStringBased {
 public:
  // Attaches to (or makes) the kind's backend and loads the file. Throws
  // ksstd::CException when the configuration gives no path.
  StorageTextfile(IStorageTextfileConfiguration& configuration, int32_t mode, std::wstring prefix);
  ~StorageTextfile() override;

  void Load() override;
  void EndLoad() override {}
  bool IsAccessible() override;

  std::vector<std::wstring> GetValueNames() override;
  bool DeleteValue(const std::wstring& name) override;
  void Flush() override {}
  bool ValueExists(const std::wstring& name) override;
  int32_t GetStorageType() override;
  bool QuotesStrings() override { return true; }
  void SaveRawValue(const std::wstring& name, const std::string& text, PropertyFlags flags) override;
  StoredText LoadRawValue(const std::wstring& name) override;

  // Stores `text` under `name` unless the file, read again under the write
  // lock, already holds a text that `keep` accepts. Returns the text the name
  // holds afterwards, or nullopt when nothing could be stored (a read-only
  // object, an entry the file cannot hold). Processes that start together
  // use it to agree on a value that only the first of them may create.
  // `keep` runs under the backend's locks and must not use any storage.
  std::optional<std::string> CreateRawValue(const std::wstring& name, const std::string& text, PropertyFlags flags,
                                            const std::function<bool(const std::string&)>& keep);

 private:
  const std::wstring m_prefix;
  const int32_t m_mode;
  std::shared_ptr<StorageTextfileBackend> m_backend;
};

// Convenience: a storage object on the file at `path`.
std::unique_ptr<IStorage> CreateStorageTextfile(int32_t kind, const std::string& path, int32_t mode,
                                                const std::wstring& prefix);

}  // namespace kssettings
