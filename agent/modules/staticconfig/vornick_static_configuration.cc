#include "agent/modules/staticconfig/vornick_static_configuration.h"

#include "base/file_descriptor.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/uuid_text.h"
#include "settings/core/settings_domain.h"
#include "settings/core/settings_object.h"

#include <boost/lexical_cast.hpp>
#include <boost/tokenizer.hpp>
#include <toml.hpp>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

namespace ksvornick::VornickConfiguration {
namespace {

constexpr char kDomainName[] = "ReadOnlyVornickSettings";
constexpr std::uint32_t kDomainPriority = 777;
constexpr wchar_t kHiddenValue[] = L"*****";

// Leaves directly inside these sections are named by their key alone.
constexpr std::array<const char*, 4> kFlatSections = {"General", "AppControl", "PortForwarding",
                                                      "RemoteScreen"};

struct KeyRename {
  const wchar_t* nameInFile;
  const wchar_t* key;
};
constexpr std::array<KeyRename, 5> kKeyRenames = {{
    {L"RemoteTerminal\\EnableRemoteShell", L"EnableRemoteShell"},
    {L"RemoteTerminal\\RemoteShellLoginShell", L"RemoteShellLoginShell"},
    {L"AccessControlType", L"AccessControl\\AC_Server_AccessControlType"},
    {L"FileTransferAccessControl", L"AccessControl\\AC_Server_Custom_FileTransferAccess"},
    {L"RecordSessionAccessControl", L"AccessControl\\AC_Server_Custom_AllowSessionRecording"},
}};

// ---------------------------------------------------------------------------
// Reading the file

enum class FileState { kRead, kMissing, kRefused, kTooLong };

struct FileText {
  FileState state = FileState::kRefused;
  std::string text;
};

void LogRefused(const std::string& path, const std::string& reason) {
  kslogging::Log(kslogging::Error, L"[VornickStaticConfiguration] Error opening INI file %1%", path);
  kslogging::Log(kslogging::Error, L"[VornickStaticConfiguration] INI file %1% refused: %2%", path,
                 reason);
}

FileText ReadConfigurationFile(const std::string& path) {
  struct stat linkInfo {};
  if (::lstat(path.c_str(), &linkInfo) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      return {FileState::kMissing, {}};
    }
    LogRefused(path, ::strerror(error));
    return {};
  }
  if (S_ISLNK(linkInfo.st_mode)) {
    // An administrator writes the file in place; a link there points the
    // daemon's pinned settings at a file nobody vetted.
    LogRefused(path, "it is a symbolic link");
    return {};
  }
  // O_NOFOLLOW closes the gap between lstat and open; O_NONBLOCK keeps a FIFO
  // put in the file's place from stalling the daemon's start.
  ksstd::FileDescriptor fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.IsValid()) {
    LogRefused(path, ::strerror(errno));
    return {};
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    LogRefused(path, ::strerror(errno));
    return {};
  }
  if (!S_ISREG(info.st_mode)) {
    LogRefused(path, "it is not a regular file");
    return {};
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    LogRefused(path, "it is writable by group or others");
    return {};
  }
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > kMaxStaticConfigurationBytes) {
    kslogging::Log(kslogging::Error,
                   L"[VornickStaticConfiguration] INI file %1% is longer than %2% bytes", path,
                   kMaxStaticConfigurationBytes);
    return {FileState::kTooLong, {}};
  }
  // The size is checked again while reading: the file may grow meanwhile.
  std::string text;
  text.resize(kMaxStaticConfigurationBytes + 1);
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = ::read(fd.Get(), text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      LogRefused(path, ::strerror(errno));
      return {};
    }
    if (got == 0) {
      break;
    }
    length += static_cast<std::size_t>(got);
  }
  if (length > kMaxStaticConfigurationBytes) {
    kslogging::Log(kslogging::Error,
                   L"[VornickStaticConfiguration] INI file %1% is longer than %2% bytes", path,
                   kMaxStaticConfigurationBytes);
    return {FileState::kTooLong, {}};
  }
  text.resize(length);
  return {FileState::kRead, std::move(text)};
}

// ---------------------------------------------------------------------------
// Walking the document

struct Leaf {
  std::wstring nameInFile;
  std::wstring key;
  std::string valueText;
  std::uint_least32_t line = 0;
  std::uint_least32_t column = 0;
};

std::string Notation(const toml::value& value) {
  return toml::format(value, 80u, std::numeric_limits<toml::floating>::max_digits10,
                      /*no_comment=*/true, /*force_inline=*/true);
}

std::string ValueText(const toml::value& value) {
  if (value.is_string()) {
    return value.as_string().str;
  }
  if (value.is_array()) {
    std::string text;
    for (const toml::value& element : value.as_array()) {
      if (!text.empty()) {
        text += ' ';
      }
      text += Notation(element);
    }
    return text;
  }
  return Notation(value);
}

std::wstring NameOf(const std::vector<std::string>& path) {
  if (path.size() == 2 && std::find(kFlatSections.begin(), kFlatSections.end(), path.front()) !=
                              kFlatSections.end()) {
    return ksstd::Utf8ToWide(path.back());
  }
  std::string name;
  for (const std::string& part : path) {
    if (!name.empty()) {
      name += '\\';
    }
    name += part;
  }
  return ksstd::Utf8ToWide(name);
}

std::wstring KeyOf(const std::wstring& nameInFile) {
  for (const KeyRename& rename : kKeyRenames) {
    if (nameInFile == rename.nameInFile) {
      return rename.key;
    }
  }
  return nameInFile;
}

void CollectLeaves(const toml::value& table, std::vector<std::string>& path,
                   std::vector<Leaf>& leaves) {
  for (const auto& [name, value] : table.as_table()) {
    path.push_back(name);
    if (value.is_table()) {
      CollectLeaves(value, path, leaves);
    } else {
      Leaf leaf;
      leaf.nameInFile = NameOf(path);
      leaf.key = KeyOf(leaf.nameInFile);
      leaf.valueText = ValueText(value);
      const toml::source_location location = value.location();
      leaf.line = location.line();
      leaf.column = location.column();
      leaves.push_back(std::move(leaf));
    }
    path.pop_back();
  }
}

// ---------------------------------------------------------------------------
// Converting values

std::optional<std::int32_t> ConvertScalar(const std::string& text) {
  try {
    return boost::lexical_cast<std::int32_t>(text);
  } catch (const boost::bad_lexical_cast& error) {
    if (kslogging::ShouldLog(kslogging::Error)) {
      kslogging::WriteLogException(L"VornickConfiguration -> ConvertScalar", error);
    }
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> ConvertToVector(const std::string& text) {
  try {
    using Separator = boost::escaped_list_separator<char>;
    const boost::tokenizer<Separator> tokens(text, Separator('\\', ' ', '"'));
    return std::vector<std::string>(tokens.begin(), tokens.end());
  } catch (const boost::escaped_list_error& error) {
    if (kslogging::ShouldLog(kslogging::Error)) {
      kslogging::WriteLogException(L"VornickConfiguration -> ConvertToVector", error);
    }
    return std::nullopt;
  }
}

bool IsSecretProperty(kssettings::Settings& settings, const std::wstring& key) {
  using namespace kssettings::flags;
  return settings.IsPropertyRegistered(key) &&
         (settings.GetPropertyFlags(key) & (kEncryptedLegacy | kEncryptedPadded | kPlatformProtected)) != 0;
}

std::shared_ptr<kssettings::SettingsDomainBase> BuildDomain(
    kssettings::Settings& settings, const std::vector<StaticConfigurationEntry>& entries) {
  auto domain = std::make_shared<kssettings::SettingsDomainBase>(
      kssettings::Enforced, kDomainName, kDomainPriority, ksstd::CreateRandomUuid());
  for (const StaticConfigurationEntry& entry : entries) {
    if (!settings.IsPropertyRegistered(entry.key)) {
      kslogging::Log(kslogging::Error,
                     L"[VornickStaticConfiguration] No property with this name %1% found.",
                     entry.key);
      continue;
    }
    std::optional<kssettings::PropertyValue> value =
        ConvertStaticConfigurationValue(entry.valueText, settings.GetPropertyFlags(entry.key));
    if (!value) {
      kslogging::Log(kslogging::Error,
                     L"[VornickStaticConfiguration] Could not convert value from %1%", entry.key);
      continue;
    }
    kslogging::Log(kslogging::Verbose, L"[VornickStaticConfiguration] SetPropertyValue %1%",
                   entry.key);
    domain->SetValue(entry.key, *value);
  }
  if (domain->IsEmpty()) {
    kslogging::Log(kslogging::Error, L"[VornickStaticConfiguration] Settings domain is empty.");
    return nullptr;
  }
  return domain;
}

}  // namespace

std::optional<std::vector<StaticConfigurationEntry>> ParseStaticConfiguration(
    const std::string& text, const std::string& fileName, const SecretKeyTest& isSecret) {
  std::vector<Leaf> leaves;
  try {
    std::istringstream stream(text, std::ios::in | std::ios::binary);
    const toml::value document = toml::parse(stream, fileName);
    std::vector<std::string> path;
    CollectLeaves(document, path, leaves);
  } catch (const std::exception& error) {
    // toml11's message names the file and line and shows the offending line.
    kslogging::Log(kslogging::Error, L"[ConfigurationFileParser] Error parsing INI file %1%: %2%",
                   fileName, std::string(error.what()));
    return std::nullopt;
  }

  // The parser hands out a table's keys in hash order; file order makes the
  // choice between two leaves naming one key predictable.
  std::stable_sort(leaves.begin(), leaves.end(), [](const Leaf& a, const Leaf& b) {
    return std::tie(a.line, a.column) < std::tie(b.line, b.column);
  });

  std::vector<StaticConfigurationEntry> entries;
  std::set<std::wstring> seen;
  for (Leaf& leaf : leaves) {
    if (!seen.insert(leaf.key).second) {
      continue;
    }
    if (kslogging::ShouldLog(kslogging::Verbose)) {
      const std::wstring shownName = leaf.key == leaf.nameInFile
                                         ? leaf.nameInFile
                                         : leaf.nameInFile + L"(=>" + leaf.key + L")";
      const std::wstring shownValue = isSecret && isSecret(leaf.key)
                                          ? std::wstring(kHiddenValue)
                                          : ksstd::Utf8ToWide(leaf.valueText);
      kslogging::Log(kslogging::Verbose, L"[ConfigurationFileParser] Property %1% Value '%2%'",
                     shownName, shownValue);
    }
    entries.push_back({std::move(leaf.nameInFile), std::move(leaf.key), std::move(leaf.valueText)});
  }
  return entries;
}

std::optional<kssettings::PropertyValue> ConvertStaticConfigurationValue(
    const std::string& text, kssettings::PropertyFlags flags) {
  if (text.empty()) {
    return std::nullopt;
  }
  const std::optional<std::size_t> kind = kssettings::ExpectedValueIndex(flags);
  if (!kind) {
    return std::nullopt;
  }
  switch (*kind) {
    case kssettings::kValueInt:
      if (const std::optional<std::int32_t> number = ConvertScalar(text)) {
        return kssettings::PropertyValue(*number);
      }
      return std::nullopt;
    case kssettings::kValueBool:
      if (text == "true" || text == "1") {
        return kssettings::PropertyValue(true);
      }
      if (text == "false" || text == "0") {
        return kssettings::PropertyValue(false);
      }
      return std::nullopt;
    case kssettings::kValueString:
      return kssettings::PropertyValue(ksstd::Utf8ToWide(text));
    case kssettings::kValueIntVector: {
      const std::optional<std::vector<std::string>> tokens = ConvertToVector(text);
      if (!tokens) {
        return std::nullopt;
      }
      TIntVector numbers;
      for (const std::string& token : *tokens) {
        if (const std::optional<std::int32_t> number = ConvertScalar(token)) {
          numbers.push_back(*number);
        }
      }
      if (numbers.empty()) {
        return std::nullopt;
      }
      return kssettings::PropertyValue(std::move(numbers));
    }
    case kssettings::kValueStringVector: {
      const std::optional<std::vector<std::string>> tokens = ConvertToVector(text);
      if (!tokens || tokens->empty()) {
        return std::nullopt;
      }
      kssettings::TStringVector strings;
      strings.reserve(tokens->size());
      for (const std::string& token : *tokens) {
        strings.push_back(ksstd::Utf8ToWide(token));
      }
      return kssettings::PropertyValue(std::move(strings));
    }
    default:
      return std::nullopt;
  }
}

VornickStaticConfiguration::VornickStaticConfiguration(std::weak_ptr<kssettings::Settings> settings,
                                                       std::string path)
    : m_Settings(std::move(settings)), m_Path(std::move(path)) {}

VornickStaticConfiguration::~VornickStaticConfiguration() = default;

std::int32_t VornickStaticConfiguration::Load() {
  const FileText file = ReadConfigurationFile(m_Path);
  switch (file.state) {
    case FileState::kMissing:
    case FileState::kRefused:
      return kLoadFileNotFound;
    case FileState::kTooLong:
      return kLoadInternalError;
    case FileState::kRead:
      break;
  }

  const std::weak_ptr<kssettings::Settings> weakSettings = m_Settings;
  const SecretKeyTest isSecret = [weakSettings](const std::wstring& key) {
    const std::shared_ptr<kssettings::Settings> settings = weakSettings.lock();
    return settings && IsSecretProperty(*settings, key);
  };
  const std::optional<std::vector<StaticConfigurationEntry>> entries =
      ParseStaticConfiguration(file.text, m_Path, isSecret);
  if (!entries) {
    return kLoadInternalError;
  }
  if (entries->empty()) {
    kslogging::Log(kslogging::Warning, L"[VornickStaticConfiguration] No properties recognized.");
    return kLoadSucceeded;
  }

  const std::shared_ptr<kssettings::Settings> settings = m_Settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Error, L"[VornickStaticConfiguration]: Settings not found.");
    return kLoadInternalError;
  }
  const std::shared_ptr<kssettings::SettingsDomainBase> domain = BuildDomain(*settings, *entries);
  if (!domain) {
    return kLoadNothingWritten;
  }
  settings->AddDomains({domain});
  return kLoadSucceeded;
}

std::int32_t RunStaticConfiguration(const std::string& path,
                                    const std::shared_ptr<kssettings::ISettings>& settings) {
  VornickStaticConfiguration configuration(std::dynamic_pointer_cast<kssettings::Settings>(settings),
                                           path);
  return configuration.Load();
}

}  // namespace ksvornick::VornickConfiguration
