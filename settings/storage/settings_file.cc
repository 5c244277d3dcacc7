#include "settings/storage/settings_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/exception.h"
#include "base/file_descriptor.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"

namespace kssettings {

namespace {

// Settings files hold hundreds of lines; anything this large is not one and
// is not read into memory.
constexpr off_t kMaxSettingsFileSize = 16 * 1024 * 1024;

constexpr const char* kCommentLine = "# It is not recommended to edit this file manually";
constexpr std::string_view kTrimmed = " \t\n\v\f\r";
constexpr std::string_view kLeadingBlanks = " \t\n";

struct TypeTag {
  const char* tag;
  PropertyFlags kind;
};

// In the order the reader tries them.
constexpr TypeTag kTypeTags[] = {
    {"[int32]", flags::kKindInt},  {"[strng]", flags::kKindString},    {"[bool ]", flags::kKindBool},
    {"[bin  ]", flags::kKindByteArray}, {"[int64]", flags::kKindInt64}, {"[float]", flags::kKindDouble},
};

const char* TagOf(PropertyFlags entryFlags) {
  const PropertyFlags kind = entryFlags & flags::kKindMask;
  for (const TypeTag& t : kTypeTags) {
    if (t.kind == kind) {
      return t.tag;
    }
  }
  return "[_____]";
}

bool IsSingleKnownKind(PropertyFlags entryFlags) { return std::string_view(TagOf(entryFlags)) != "[_____]"; }

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kTrimmed);
  return text.substr(first, last - first + 1);
}

std::wstring Wide(const std::string& text) { return ksstd::Utf8ToWide(text); }

// Identifies one version of the file: every writer replaces the file by a
// rename, so a changed file has another inode or other times.
struct FileSignature {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileSignature Of(const struct stat& st) {
    FileSignature s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = st.st_mtim;
    s.changed = st.st_ctim;
    return s;
  }
  static FileSignature OfPath(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? Of(st) : FileSignature{};
  }
  bool operator==(const FileSignature& o) const {
    if (!exists || !o.exists) {
      return exists == o.exists;
    }
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

using ksstd::FileDescriptor;

// Exclusive advisory lock on "<file>.lock" for one read-modify-write. flock
// locks belong to the open file, so they also separate two independent
// images inside one process. Without a usable lock file (a directory the
// process may not write to) the write goes on unlocked and fails there.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path)
      : m_fd(::open((path + ".lock").c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (m_fd.Valid()) {
      int result = 0;
      while ((result = ::flock(m_fd.Get(), LOCK_EX)) != 0 && errno == EINTR) {
      }
      m_held = result == 0;
    }
  }

  bool Held() const { return m_held; }

 private:
  FileDescriptor m_fd;
  bool m_held = false;
};

// The process ID a temporary file name "<file>.<pid>" carries, or nullopt
// when `name` is not one.
std::optional<pid_t> TemporaryFileProcess(std::string_view name, std::string_view fileName) {
  if (name.size() <= fileName.size() + 1 || name.substr(0, fileName.size()) != fileName ||
      name[fileName.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(fileName.size() + 1);
  if (digits.size() > 10 || digits.front() == '0' || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  long long pid = 0;
  for (const char c : digits) {
    pid = pid * 10 + (c - '0');
  }
  if (pid > std::numeric_limits<pid_t>::max()) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// Removes the temporary files of writers that died between creating and
// renaming them. Runs under the write lock, so no writer that took the lock
// is between those steps; the process check on top spares a writer that
// could not take the lock (a lock file it may not open) and is still at
// work. A process of another user answers EPERM and counts as alive.
void RemoveStaleTemporaryFiles(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) {
    return;
  }
  const pid_t self = ::getpid();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(stream)) {
    const std::optional<pid_t> pid = TemporaryFileProcess(entry->d_name, fileName);
    if (pid && *pid != self && ::kill(*pid, 0) != 0 && errno == ESRCH) {
      stale.emplace_back(entry->d_name);
    }
  }
  const int directoryFd = ::dirfd(stream);
  for (const std::string& name : stale) {
    // Removes a planted link itself, never its target.
    ::unlinkat(directoryFd, name.c_str(), 0);
  }
  ::closedir(stream);
}

void SyncDirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) {
    ::fsync(fd.Get());
  }
}

std::wstring ErrorText(int error) { return Wide(std::strerror(error)); }

}  // namespace

const char* StorageTextfileHeader(int32_t kind) {
  switch (kind) {
    case kStorageMachineSettings:
    case kStorageMachineFormat:
      return "Kestrune Global Settings";
    case kStorageUserSettings:
    case kStorageUserFormat:
      return "Kestrune User Settings";
    default:
      return "Kestrune settings file";
  }
}

// --- Backend ---

class StorageTextfileBackend {
 public:
  StorageTextfileBackend(std::string path, int32_t kind) : m_path(std::move(path)), m_kind(kind) {}

  ~StorageTextfileBackend() {
    try {
      std::lock_guard lock(m_lock);
      WriteFile(false);
    } catch (...) {
      // Nothing may leave a destructor; the change stays lost only if the
      // last write also failed.
    }
  }

  StorageTextfileBackend(const StorageTextfileBackend&) = delete;
  StorageTextfileBackend& operator=(const StorageTextfileBackend&) = delete;

  const std::string& Path() const { return m_path; }
  int32_t GetStorageType() const { return m_kind; }

  void Open() {
    std::lock_guard lock(m_lock);
    if (m_loaded) {
      return;
    }
    m_loaded = true;
    EntryMap entries;
    const ReadResult result = ReadFile(entries, m_fileSeen, true);
    if (result != ReadResult::kMissing) {
      m_entries = std::move(entries);
    }
    m_fileSeenParsed = result == ReadResult::kParsed;
  }

  StoredText GetEntry(const std::wstring& name) {
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(name);
    if (!m_loaded || it == m_entries.end()) {
      return {};
    }
    return {it->second.text, it->second.flags};
  }

  void SetEntry(const std::wstring& name, const std::string& text, PropertyFlags entryFlags) {
    std::lock_guard lock(m_lock);
    if (!m_loaded) {
      return;
    }
    if (!IsStorable(name, text, entryFlags)) {
      kslogging::Log(kslogging::Error, L"StorageTextfileBackend: the settings file cannot hold the value of '%1%'",
                     name);
      return;
    }
    WriteLock fileLock(m_path);
    // Skipped only when the file itself holds the text: this image's copy
    // may be stale, and a set back to a value another process has since
    // changed must still reach the file.
    const bool fileRead = MergeFileChanges();
    auto it = m_entries.find(name);
    // An absent entry differs from an empty text: an empty vector or byte
    // array saved by the user must come back as empty, not as missing.
    if (fileRead && m_pending.count(name) == 0 && it != m_entries.end() && it->second.text == text) {
      return;
    }
    Store(name, text, entryFlags);
    WriteMerged(fileLock, true);
  }

  // See StorageTextfile::CreateRawValue.
  std::optional<std::string> CreateEntry(const std::wstring& name, const std::string& text, PropertyFlags entryFlags,
                                         const std::function<bool(const std::string&)>& keep) {
    std::lock_guard lock(m_lock);
    if (!m_loaded) {
      return std::nullopt;
    }
    if (!IsStorable(name, text, entryFlags)) {
      kslogging::Log(kslogging::Error, L"StorageTextfileBackend: the settings file cannot hold the value of '%1%'",
                     name);
      return std::nullopt;
    }
    WriteLock fileLock(m_path);
    MergeFileChanges();
    if (auto it = m_entries.find(name); it != m_entries.end() && keep(it->second.text)) {
      return it->second.text;
    }
    Store(name, text, entryFlags);
    WriteMerged(fileLock, true);
    return text;
  }

  bool RemoveEntry(const std::wstring& name) {
    std::lock_guard lock(m_lock);
    WriteLock fileLock(m_path);
    // A name another process created since this image last saw the file is
    // there to delete; one it deleted is not.
    MergeFileChanges();
    if (m_entries.erase(name) == 0) {
      return false;
    }
    m_pending[name] = std::nullopt;
    m_dirty = true;
    WriteMerged(fileLock, true);
    return true;
  }

  bool HasEntry(const std::wstring& name) {
    std::lock_guard lock(m_lock);
    return m_entries.count(name) != 0;
  }

  std::vector<std::wstring> GetEntryNames() {
    std::lock_guard lock(m_lock);
    std::vector<std::wstring> names;
    names.reserve(m_entries.size());
    for (const auto& [name, entry] : m_entries) {
      names.push_back(name);
    }
    return names;
  }

  void EnsureFilePermissions() {
    std::lock_guard lock(m_lock);
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0) {
      return;
    }
    if ((st.st_mode & 0777) == 0600 && st.st_uid == ::geteuid()) {
      return;
    }
    m_dirty = true;
    WriteFile(true);
  }

  bool IsAccessible(int32_t mode) {
    std::lock_guard lock(m_lock);
    struct stat st {};
    const bool existed = ::stat(m_path.c_str(), &st) == 0;
    if (mode == kAccessReadOnly) {
      if (!existed) {
        return true;
      }
      FileDescriptor fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
      return fd.Valid();
    }
    if (existed) {
      FileDescriptor fd(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      return fd.Valid();
    }
    // A missing file is writable when a file can be created beside it. The
    // probe has a name of its own: creating and removing the settings file
    // itself could remove one that another process renamed into place in
    // between.
    const std::string probe = m_path + ".probe." + std::to_string(::getpid());
    FileDescriptor fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid() && errno == EEXIST) {
      ::unlink(probe.c_str());
      fd.Reset(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    const bool created = fd.Valid();
    fd.Close();
    if (created) {
      ::unlink(probe.c_str());
    }
    return created;
  }

 private:
  struct Entry {
    std::string text;
    PropertyFlags flags = 0;
  };
  // std::wstring compares by code point (wchar_t holds code points), which
  // is the order the file is written in.
  using EntryMap = std::map<std::wstring, Entry>;

  enum class ReadResult { kMissing, kParsed, kUnusable };

  // The reader must give back exactly what is written, or the value would
  // change or vanish at the next start.
  static bool IsStorable(const std::wstring& name, const std::string& text, PropertyFlags entryFlags) {
    if (name.empty() || name.find_first_of(L" \t\n") != std::wstring::npos ||
        ksstd::WideToUtf8Checked(name, false).empty()) {
      return false;
    }
    if (text.find('\n') != std::string::npos || Trim(text).size() != text.size()) {
      return false;
    }
    return IsSingleKnownKind(entryFlags);
  }

  ReadResult ReadFile(EntryMap& entries, FileSignature& signature, bool log) {
    signature = FileSignature{};
    FileDescriptor fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
      return ReadResult::kMissing;
    }
    struct stat st {};
    bool readFailed = ::fstat(fd.Get(), &st) != 0 || st.st_size > kMaxSettingsFileSize;
    std::string content;
    if (!readFailed) {
      signature = FileSignature::Of(st);
      char buffer[16384];
      for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          readFailed = n < 0;
          break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > static_cast<std::size_t>(kMaxSettingsFileSize)) {
          readFailed = true;
          break;
        }
      }
    }
    const bool parsed = !content.empty() && Parse(content, entries, log);
    if (content.empty() && !readFailed && log) {
      kslogging::Log(kslogging::Error, L"ParseTextfile: Cannot read settings file.");
    }
    if (readFailed && log) {
      kslogging::Log(kslogging::Error, L"StorageTextfileBackend::Open: Unable to open configuration file '%1%' (RO)",
                     Wide(m_path));
    }
    return parsed && !readFailed ? ReadResult::kParsed : ReadResult::kUnusable;
  }

  // Fills `entries` from the lines after the header; false when the header
  // is not this kind's.
  bool Parse(const std::string& content, EntryMap& entries, bool log) const {
    std::size_t position = 0;
    auto nextLine = [&](std::string_view& line) {
      if (position >= content.size()) {
        return false;
      }
      const auto end = content.find('\n', position);
      const std::size_t stop = end == std::string::npos ? content.size() : end;
      line = std::string_view(content).substr(position, stop - position);
      position = end == std::string::npos ? content.size() : end + 1;
      return true;
    };
    auto reject = [&](const wchar_t* what, int lineNumber) {
      if (log) {
        kslogging::Log(kslogging::Error, L"ParseTextfile: '%1%' error in line %2%", what, lineNumber);
      }
    };

    std::string_view line;
    nextLine(line);
    const std::string_view header = Trim(line);
    if (header != StorageTextfileHeader(m_kind)) {
      if (log) {
        kslogging::Log(kslogging::Error, L"ParseTextfile: Unknown header in '%1%': '%2%'", Wide(m_path),
                       Wide(std::string(header)));
      }
      return false;
    }

    int lineNumber = 0;
    while (nextLine(line)) {
      ++lineNumber;
      std::size_t p = line.find_first_not_of(kLeadingBlanks);
      if (p == std::string_view::npos || line[p] == '#') {
        continue;
      }
      const std::string_view tag = line.substr(p, 7);
      PropertyFlags kind = 0;
      for (const TypeTag& t : kTypeTags) {
        if (tag == t.tag) {
          kind = t.kind;
          break;
        }
      }
      if (kind == 0) {
        reject(L"type", lineNumber);
        continue;
      }
      p = std::min(line.find_first_not_of(kLeadingBlanks, p + tag.size()), line.size());
      const std::size_t nameEnd = line.find_first_of(" \t", p);
      std::wstring name;
      if (nameEnd != std::string_view::npos) {
        name = ksstd::Utf8ToWideChecked(std::string(line.substr(p, nameEnd - p)), false);
      }
      if (name.empty()) {
        reject(L"name", lineNumber);
        continue;
      }
      p = line.find_first_not_of(kLeadingBlanks, nameEnd);
      if (p == std::string_view::npos || line[p] != '=') {
        reject(L"value", lineNumber);
        continue;
      }
      // An equals sign with nothing behind it is an empty value, as the
      // writer stores one.
      entries[name] = Entry{std::string(Trim(line.substr(p + 1))), kind};
    }
    return true;
  }

  std::string Render() const {
    std::string text;
    text.reserve(128 + m_entries.size() * 48);
    text += StorageTextfileHeader(m_kind);
    text += '\n';
    text += kCommentLine;
    text += "\n\n\n";
    for (const auto& [name, entry] : m_entries) {
      text += TagOf(entry.flags);
      text += ' ';
      text += ksstd::WideToUtf8Checked(name, false);
      text += " = ";
      text += entry.text;
      text += '\n';
    }
    return text;
  }

  void Store(const std::wstring& name, const std::string& text, PropertyFlags entryFlags) {
    const Entry entry{text, entryFlags & flags::kKindMask};
    m_entries[name] = entry;
    m_pending[name] = entry;
    m_dirty = true;
  }

  // Called under the write lock. Takes over what another writer changed
  // since this image last saw the file; this image's own unsaved changes
  // win. True when the image, apart from those changes, is what the file
  // holds now; false when the file is missing or unreadable, so that nothing
  // counts as stored already.
  bool MergeFileChanges() {
    const FileSignature now = FileSignature::OfPath(m_path);
    if (!now.exists) {
      return false;
    }
    if (now == m_fileSeen && m_fileSeenParsed) {
      return true;
    }
    EntryMap current;
    FileSignature signature;
    if (ReadFile(current, signature, false) != ReadResult::kParsed) {
      return false;
    }
    for (const auto& [name, change] : m_pending) {
      if (change) {
        current[name] = *change;
      } else {
        current.erase(name);
      }
    }
    m_entries = std::move(current);
    m_fileSeen = signature;
    m_fileSeenParsed = true;
    return true;
  }

  void WriteFile(bool log) {
    if (!m_dirty || !m_loaded) {
      return;
    }
    WriteLock fileLock(m_path);
    MergeFileChanges();
    WriteMerged(fileLock, log);
  }

  // Writes the image; the caller holds `fileLock` and has merged the file.
  void WriteMerged(const WriteLock& fileLock, bool log) {
    if (!m_dirty || !m_loaded) {
      return;
    }
    if (fileLock.Held()) {
      RemoveStaleTemporaryFiles(m_path);
    }
    const std::string temporary = m_path + "." + std::to_string(::getpid());
    const int openFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor fd(::open(temporary.c_str(), openFlags, 0600));
    if (!fd.Valid() && errno == EEXIST) {
      // Left over by a crashed writer with this process ID; unlink removes a
      // planted link itself, never its target.
      ::unlink(temporary.c_str());
      fd.Reset(::open(temporary.c_str(), openFlags, 0600));
    }
    if (!fd.Valid()) {
      if (log) {
        kslogging::Log(kslogging::Info, L"StorageTextfileBackend: file '%1%' is not accessible for writing",
                       Wide(m_path));
      }
      return;
    }
    // The file is new and ours; the mode is set before any byte is in it so
    // that the umask cannot leave it unreadable to its owner.
    if (::fchmod(fd.Get(), 0600) != 0) {
      const int error = errno;
      kslogging::Log(kslogging::Warning, L"StorageTextfileBackend: could not set permissions for %1% (ec: %2%, message: %3%)",
                     Wide(temporary), error, ErrorText(error));
    }
    const std::string text = Render();
    const bool written = ksstd::WriteAll(fd.Get(), text.data(), text.size()) && ::fsync(fd.Get()) == 0;
    if (fd.Close() != 0 || !written) {
      ::unlink(temporary.c_str());
      return;
    }
    if (::rename(temporary.c_str(), m_path.c_str()) != 0) {
      const int error = errno;
      kslogging::Log(kslogging::Warning, L"StorageTextfileBackend: could not replace %1% (ec: %2%, message: %3%)",
                     Wide(m_path), error, ErrorText(error));
      ::unlink(temporary.c_str());
      return;
    }
    SyncDirectoryOf(m_path);
    m_dirty = false;
    m_pending.clear();
    m_fileSeen = FileSignature::OfPath(m_path);
    m_fileSeenParsed = true;
  }

  const std::string m_path;
  const int32_t m_kind;
  std::recursive_mutex m_lock;
  EntryMap m_entries;
  // Changes of this image not yet in the file: a text, or nullopt for a
  // deletion.
  std::map<std::wstring, std::optional<Entry>> m_pending;
  FileSignature m_fileSeen;
  // Whether m_fileSeen is a file this image read or wrote in full.
  bool m_fileSeenParsed = false;
  bool m_loaded = false;
  bool m_dirty = false;
};

namespace {

struct BackendRegistry {
  std::mutex mutex;
  std::weak_ptr<StorageTextfileBackend> machine;
  std::weak_ptr<StorageTextfileBackend> user;
};

BackendRegistry& Registry() {
  static BackendRegistry registry;
  return registry;
}

std::shared_ptr<StorageTextfileBackend> AttachBackend(const std::string& path, int32_t kind) {
  BackendRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  std::weak_ptr<StorageTextfileBackend>* slot = nullptr;
  bool samePathOnly = false;
  switch (kind) {
    case kStorageMachineSettings:
      slot = &registry.machine;
      break;
    case kStorageUserSettings:
      slot = &registry.user;
      break;
    case kStorageMachineFormat:
      slot = &registry.machine;
      samePathOnly = true;
      break;
    case kStorageUserFormat:
      slot = &registry.user;
      samePathOnly = true;
      break;
    default:
      break;
  }
  if (slot != nullptr) {
    if (auto backend = slot->lock(); backend && (!samePathOnly || backend->Path() == path)) {
      return backend;
    }
  }
  auto backend = std::make_shared<StorageTextfileBackend>(path, kind);
  if (slot != nullptr && !samePathOnly) {
    *slot = backend;
  }
  return backend;
}

}  // namespace

// --- StorageTextfile ---

StorageTextfile::StorageTextfile(IStorageTextfileConfiguration& configuration, int32_t mode, std::wstring prefix)
    : m_prefix(std::move(prefix)), m_mode(mode) {
  const std::string path = configuration.GetStoragePath();
  const int32_t kind = configuration.GetStorageType();
  if (path.empty()) {
    throw ksstd::CException("StorageTextfile: no settings file for storage kind " + std::to_string(kind));
  }
  m_backend = AttachBackend(path, kind);
  Load();
}

StorageTextfile::~StorageTextfile() = default;

void StorageTextfile::Load() {
  m_backend->Open();
  if (m_mode == kAccessReadWrite) {
    m_backend->EnsureFilePermissions();
  }
}

bool StorageTextfile::IsAccessible() { return m_backend->IsAccessible(m_mode); }

std::vector<std::wstring> StorageTextfile::GetValueNames() {
  std::vector<std::wstring> names = m_backend->GetEntryNames();
  if (m_prefix.empty()) {
    return names;
  }
  std::vector<std::wstring> result;
  for (const std::wstring& name : names) {
    if (name.compare(0, m_prefix.size(), m_prefix) == 0) {
      result.push_back(name.substr(m_prefix.size()));
    }
  }
  return result;
}

bool StorageTextfile::DeleteValue(const std::wstring& name) {
  if (m_mode == kAccessReadOnly) {
    return false;
  }
  return m_backend->RemoveEntry(m_prefix + name);
}

bool StorageTextfile::ValueExists(const std::wstring& name) { return m_backend->HasEntry(m_prefix + name); }

int32_t StorageTextfile::GetStorageType() { return m_backend->GetStorageType(); }

void StorageTextfile::SaveRawValue(const std::wstring& name, const std::string& text, PropertyFlags flags) {
  if (m_mode == kAccessReadOnly) {
    return;
  }
  m_backend->SetEntry(m_prefix + name, text, flags);
}

StoredText StorageTextfile::LoadRawValue(const std::wstring& name) { return m_backend->GetEntry(m_prefix + name); }

std::optional<std::string> StorageTextfile::CreateRawValue(const std::wstring& name, const std::string& text,
                                                           PropertyFlags flags,
                                                           const std::function<bool(const std::string&)>& keep) {
  if (m_mode == kAccessReadOnly) {
    return std::nullopt;
  }
  return m_backend->CreateEntry(m_prefix + name, text, flags, keep);
}

std::unique_ptr<IStorage> CreateStorageTextfile(int32_t kind, const std::string& path, int32_t mode,
                                                const std::wstring& prefix) {
  StorageTextfilePathConfiguration configuration(kind, path);
  return std::make_unique<StorageTextfile>(configuration, mode, prefix);
}

}  // namespace kssettings
