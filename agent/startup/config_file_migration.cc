#include "agent/startup/config_file_migration.h"

#include "base/file_descriptor.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "settings/agent/client_settings_keys.h"
#include "settings/agent/machine_settings_registrations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <random>
#include <string_view>

namespace ksvornick {

namespace {

using ksstd::FileDescriptor;

// The new names are the keys of the settings tables, so a rename can never
// drift from the key the settings layer reads.
std::string Key(const wchar_t* key) { return ksstd::WideToUtf8(key); }

std::vector<RenameRule> MakeRenameRules() {
  const std::string accessGatewayLines = "[int32] " + Key(MachineSettings::kAccessGatewayConfigDataAllocated) +
                                         " = 1\n[int32] " +
                                         Key(MachineSettings::kAccessGatewayEndpointDataAllocated) + " = 1";
  const std::string fileTransferAccess = Key(ksclientsettings::kAccessControl_AC_Server_Custom_FileTransferAccess);
  return {
      {"WebControlPort", Key(ksclientsettings::kAppControlPort)},
      {"EnableWebControl", Key(ksclientsettings::kEnableAppControl)},
      {"WebControlUrlSuffix", Key(ksclientsettings::kAppControlUrlSuffix)},
      {"WebControlEnableNavigationPanel", Key(ksclientsettings::kAppControlEnableNavigationPanel)},
      // The old switch allowed the transfer; the new access value says how.
      {"EnableFileTransfer = 1", fileTransferAccess + " = 0"},
      {"EnableFileTransfer = 0", fileTransferAccess + " = 2"},
      {"EnableJumpGate", Key(MachineSettings::kEnableAgentlessAccess)},
      {"JumpGateEnrolled", Key(MachineSettings::kAccessGatewayEnrolled)},
      // One allocation flag became two.
      {"[int32] JumpGateDataAllocated = 1", accessGatewayLines},
      {"[int32] AccessGatewayDataAllocated = 1", accessGatewayLines},
  };
}

enum class ReadOutcome { kMissing, kRead, kFailed };

using LineVisitor = std::function<void(std::string_view line)>;

// Hands every line of the file, without its line feed, to `visit`; a last
// line without one counts too. `info` receives the file's status.
ReadOutcome ReadLines(const std::string& path, struct stat& info, const LineVisitor& visit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like every other file that is not a regular one.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    return errno == ENOENT ? ReadOutcome::kMissing : ReadOutcome::kFailed;
  }
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > ConfigFileMigration::kMaxFileBytes) {
    return ReadOutcome::kFailed;
  }
  std::string line;
  std::size_t total = 0;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd.Get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return ReadOutcome::kFailed;
    }
    if (count == 0) {
      break;
    }
    // The file may have grown since fstat.
    total += static_cast<std::size_t>(count);
    if (total > ConfigFileMigration::kMaxFileBytes) {
      return ReadOutcome::kFailed;
    }
    std::string_view chunk(buffer, static_cast<std::size_t>(count));
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view segment = chunk.substr(0, end);
      if (line.size() + segment.size() > ConfigFileMigration::kMaxLineBytes) {
        return ReadOutcome::kFailed;
      }
      line.append(segment);
      if (end == std::string_view::npos) {
        break;
      }
      visit(line);
      line.clear();
      chunk.remove_prefix(end + 1);
    }
  }
  if (!line.empty()) {
    visit(line);
  }
  return ReadOutcome::kRead;
}

struct Match {
  const RenameRule* rule;
  std::size_t position;
};

std::optional<Match> FirstMatch(std::string_view line, const std::vector<RenameRule>& rules) {
  for (const RenameRule& rule : rules) {
    // An empty old text would "occur" in every line.
    if (rule.oldText.empty()) {
      continue;
    }
    if (const std::size_t position = line.find(rule.oldText); position != std::string_view::npos) {
      return Match{&rule, position};
    }
  }
  return std::nullopt;
}

struct Migrated {
  ReadOutcome outcome = ReadOutcome::kFailed;
  struct stat info {};
  std::string text;
  bool changed = false;
};

Migrated ApplyRules(const std::string& path, const std::vector<RenameRule>& rules) {
  Migrated result;
  result.outcome = ReadLines(path, result.info, [&](std::string_view line) {
    if (const std::optional<Match> match = FirstMatch(line, rules)) {
      result.text.append(line.substr(0, match->position));
      result.text.append(match->rule->newText);
      result.text.append(line.substr(match->position + match->rule->oldText.size()));
      result.changed = true;
    } else {
      result.text.append(line);
    }
    result.text.push_back('\n');
  });
  return result;
}

// The lock the settings layer takes for each read-modify-write of the file.
// Without a usable lock file the rewrite goes on unlocked, as theirs does.
class SettingsWriteLock {
 public:
  explicit SettingsWriteLock(const std::string& path)
      : m_Fd(::open((path + ".lock").c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (m_Fd.Valid()) {
      while (::flock(m_Fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  FileDescriptor m_Fd;
};

std::string UniqueSuffix() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string suffix = "%%%%-%%%%-%%%%-%%%%";
  for (char& c : suffix) {
    if (c == '%') {
      c = kDigits[random() & 0xf];
    }
  }
  return suffix;
}

std::string ParentFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes `text` to a new file beside `path` with the mode and owner of
// `original` and renames it over `path`. Nothing, or the error code.
std::optional<std::int32_t> ReplaceFile(const std::string& path, const struct stat& original,
                                        const std::string& text) {
  const std::string temporary = path + "_" + UniqueSuffix();
  // Exclusive and without following links: nobody can have prepared the name.
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.Valid()) {
    return kMigrationWriteFailed;
  }
  struct stat created {};
  // The owner first: changing it may clear mode bits. A process that may
  // not give the file to its owner (not root) fails here rather than take
  // the settings file over. Only the permission bits are carried over.
  bool written = ::fstat(file.Get(), &created) == 0 &&
                 ((created.st_uid == original.st_uid && created.st_gid == original.st_gid) ||
                  ::fchown(file.Get(), original.st_uid, original.st_gid) == 0) &&
                 ::fchmod(file.Get(), original.st_mode & 0777) == 0 &&
                 ksstd::WriteAll(file.Get(), text.data(), text.size()) && ::fsync(file.Get()) == 0;
  written = file.Close() == 0 && written;
  if (!written) {
    ::unlink(temporary.c_str());
    return kMigrationWriteFailed;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return kMigrationReplaceFailed;
  }
  // The new name has to survive a crash as well as the content. The file is
  // in place by now, so a failure here is only reported.
  const std::string folder = ParentFolder(path);
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.Valid() || ::fsync(directory.Get()) != 0) {
    const int error = errno;
    kslogging::Log(kslogging::Warning, L"[Vornick] config file migration: could not sync folder %1%: %2%", folder,
                   error);
  }
  return std::nullopt;
}

}  // namespace

const char* MigrationErrorText(std::int32_t errorCode) {
  switch (errorCode) {
    case kMigrationReadFailed:
      return "Failed to read original config file";
    case kMigrationWriteFailed:
      return "Failed to write migrated settings to a temp file";
    case kMigrationReplaceFailed:
      return "Failed to move temp config in place of original one";
    default:
      return "";
  }
}

const std::vector<RenameRule>& ConfigFileMigration::GetRenameRules() {
  static const std::vector<RenameRule> rules = MakeRenameRules();
  return rules;
}

bool ConfigFileMigration::Migrate(const std::string& path, const std::vector<RenameRule>& rules,
                                  std::int32_t& errorCode) {
  // A first pass without the lock: the usual file needs nothing, and then
  // nothing is created beside it.
  Migrated migrated = ApplyRules(path, rules);
  if (migrated.outcome == ReadOutcome::kRead && migrated.changed) {
    const SettingsWriteLock lock(path);
    // Under the lock the file may have changed since the first pass.
    migrated = ApplyRules(path, rules);
    if (migrated.outcome == ReadOutcome::kRead && migrated.changed) {
      if (const std::optional<std::int32_t> error = ReplaceFile(path, migrated.info, migrated.text)) {
        errorCode = *error;
        return false;
      }
      return true;
    }
  }
  if (migrated.outcome == ReadOutcome::kFailed) {
    errorCode = kMigrationReadFailed;
    return false;
  }
  return true;
}

bool ConfigFileMigration::Check(const std::string& path, const std::vector<RenameRule>& rules,
                                std::vector<RenameFinding>& findings, std::int32_t& errorCode) {
  findings.clear();
  std::uint64_t lineNumber = 0;
  struct stat info {};
  const ReadOutcome outcome = ReadLines(path, info, [&](std::string_view line) {
    ++lineNumber;
    if (const std::optional<Match> match = FirstMatch(line, rules)) {
      findings.push_back({match->rule->oldText, match->rule->newText, lineNumber, match->position + 1});
    }
  });
  if (outcome == ReadOutcome::kFailed) {
    findings.clear();
    errorCode = kMigrationReadFailed;
    return false;
  }
  return true;
}

}  // namespace ksvornick
