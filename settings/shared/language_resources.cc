#include "settings/shared/language_resources.h"

#include "base/build_version.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/process_info.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace ksshared {

namespace {

constexpr std::size_t kMaxLanguageCodeLength = 16;
// Bounds on what a resource file may export, so that a table without its
// end marker or an unterminated revision is not read without limit.
constexpr std::size_t kMaxStringTableEntries = 1u << 20;
constexpr std::size_t kMaxRevisionLength = 256;

struct StringTableState {
  std::mutex mutex;
  std::map<std::int32_t, std::string> table;
};

StringTableState& TableState() {
  // Never destroyed: texts may be looked up while static objects go away.
  static StringTableState* state = new StringTableState();
  return *state;
}

void ReplaceStringTable(std::map<std::int32_t, std::string> table) {
  std::map<std::int32_t, std::string> previous;
  {
    std::lock_guard lock(TableState().mutex);
    previous.swap(TableState().table);
    TableState().table = std::move(table);
  }
}

// The program's revision, fixed by the first caller for the whole process.
const std::string& ApplicationVersionText(const ksversion::BuildVersion& version) {
  static const std::string text = version.GetRevision();
  return text;
}

struct LibraryCloser {
  void* handle;
  ~LibraryCloser() { ::dlclose(handle); }
};

// Reads the string table and revision of one resource library; the library
// is closed again before returning, so everything is copied out.
bool ReadStringTableFile(const std::string& path, std::map<std::int32_t, std::string>& table,
                         std::string& revision) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return false;
  }
  LibraryCloser closer{handle};
  const auto* entries = static_cast<const StringTableEntry*>(::dlsym(handle, "ksStringTable"));
  if (entries == nullptr) {
    return false;
  }
  std::map<std::int32_t, std::string> read;
  std::size_t i = 0;
  for (; i < kMaxStringTableEntries && entries[i].text != nullptr; ++i) {
    read[entries[i].id] = entries[i].text;
  }
  if (i == kMaxStringTableEntries) {
    return false;
  }
  const auto* revisionText = static_cast<const char*>(::dlsym(handle, "VERSIONING_GIT_SHORTHASH"));
  revision = revisionText != nullptr ? std::string(revisionText, ::strnlen(revisionText, kMaxRevisionLength))
                                     : std::string();
  table = std::move(read);
  return true;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return (std::filesystem::path(directory) / name).string();
}

}  // namespace

bool IsValidLanguageCode(const std::wstring& code) {
  if (code.empty() || code.size() > kMaxLanguageCodeLength) {
    return false;
  }
  return std::all_of(code.begin(), code.end(), [](wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
           c == L'_';
  });
}

std::string BuildResourceFileName(const std::wstring& code) {
  if (code.empty() || code == kDefaultResourcesCode) {
    return "KSResource.so";
  }
  if (!IsValidLanguageCode(code)) {
    return std::string();
  }
  return "KSResource_" + ksstd::WideToUtf8(code) + ".so";
}

LanguageResourceSources DefaultLanguageResourceSources() {
  LanguageResourceSources sources;
  sources.userLanguage = [] { return kslanguageutils::GetEnvironmentLanguage(); };
  sources.executableFolder = kssystem::GetExecutableDirectory();
  return sources;
}

std::wstring LoadLanguageResources(const ksversion::BuildVersion& version, const std::string& resourceDirectory) {
  return LoadLanguageResources(version, resourceDirectory, DefaultLanguageResourceSources());
}

std::wstring LoadLanguageResources(const ksversion::BuildVersion& version, const std::string& resourceDirectory,
                                   const LanguageResourceSources& sources) {
  const std::wstring code = sources.userLanguage ? sources.userLanguage() : std::wstring();
  const std::string& exeFolder = sources.executableFolder;
  if (!code.empty() && LoadLanguage(version, resourceDirectory, code, exeFolder)) {
    return code;
  }
  if (code != L"en" && LoadLanguage(version, resourceDirectory, L"en", exeFolder)) {
    kslogging::Log(kslogging::Warning,
                   L"Failed to load language setting from environment. English language is loaded instead.");
    return L"en";
  }
  if (LoadLanguage(version, resourceDirectory, kDefaultResourcesCode, exeFolder)) {
    kslogging::Log(kslogging::Warning,
                   L"Failed to load language setting from environment and English language resources. Default "
                   L"resources are loaded.");
    return kDefaultResourcesCode;
  }
  kslogging::Log(kslogging::Critical, L"Failed to load resources.");
  return std::wstring();
}

bool LoadLanguage(const ksversion::BuildVersion& version, const std::string& resourceDirectory,
                  const std::wstring& code) {
  return LoadLanguage(version, resourceDirectory, code, kssystem::GetExecutableDirectory());
}

bool LoadLanguage(const ksversion::BuildVersion& version, const std::string& resourceDirectory,
                  const std::wstring& code, const std::string& executableFolder) {
  const std::string name = BuildResourceFileName(code);
  if (name.empty()) {
    // The code is outside input; it is not echoed into the log.
    kslogging::Log(kslogging::Error, L"ResourceLoader: invalid language code");
    return false;
  }
  kslogging::Log(kslogging::Verbose, L"ResourceLoader: loading language '%1%'", code);
  if (!resourceDirectory.empty() && LoadResourceFile(version, JoinPath(resourceDirectory, name))) {
    return true;
  }
  if (!executableFolder.empty() && LoadResourceFile(version, JoinPath(executableFolder, name))) {
    return true;
  }
  kslogging::Log(kslogging::Error, L"ResourceLoader: failed to load language '%1%'", code);
  return false;
}

bool LoadResourceFile(const ksversion::BuildVersion& version, const std::string& path) {
  const std::wstring widePath = ksstd::Utf8ToWide(path);
  kslogging::Log(kslogging::Verbose, L"ResourceLoader: loading file '%1%'", widePath);
  if (path.find('/') == std::string::npos) {
    return false;
  }
  std::map<std::int32_t, std::string> table;
  std::string revision;
  if (!ReadStringTableFile(path, table, revision)) {
    return false;
  }
  if (revision.empty()) {
    kslogging::Log(kslogging::Error, L"No version information available in resources.");
  }
  const std::string& applicationVersion = ApplicationVersionText(version);
  if (revision != applicationVersion) {
    // The rejected file's texts never reach the table: texts of another build
    // may not fit the identifiers this program uses.
    kslogging::Log(kslogging::Error,
                   L"ResourceLoader: loaded file '%1%' version (%2%) is not matching with application version (%3%)",
                   widePath, ksstd::Utf8ToWide(revision), ksstd::Utf8ToWide(applicationVersion));
    return false;
  }
  ReplaceStringTable(std::move(table));
  kslogging::Log(kslogging::Verbose, L"ResourceLoader: loaded file '%1%' (version: '%2%')", widePath,
                 ksstd::Utf8ToWide(revision));
  return true;
}

std::optional<std::string> GetResourceString(std::int32_t id) {
  std::lock_guard lock(TableState().mutex);
  const auto it = TableState().table.find(id);
  if (it == TableState().table.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::map<std::int32_t, std::string> GetStringTable() {
  std::lock_guard lock(TableState().mutex);
  return TableState().table;
}

void ClearStringTable() { ReplaceStringTable({}); }

}  // namespace ksshared

namespace kslanguageutils {

std::wstring GetEnvironmentLanguage() {
  return GetEnvironmentLanguage([](const char* name) -> const char* { return std::getenv(name); });
}

std::wstring GetEnvironmentLanguage(const std::function<const char*(const char*)>& getEnv) {
  std::string value;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* text = getEnv(name);
    if (text != nullptr && *text != '\0') {
      value = text;
      break;
    }
  }
  // "de_DE.UTF-8@euro:fr" -> "de"
  value = value.substr(0, value.find(':'));
  value = value.substr(0, value.find_first_of("_.@"));
  if (value == "C" || value == "POSIX") {
    return std::wstring();
  }
  std::wstring code;
  for (char c : value) {
    code.push_back(static_cast<wchar_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return code;
}

}  // namespace kslanguageutils
