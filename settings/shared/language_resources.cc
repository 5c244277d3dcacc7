#include "settings/shared/language_resources.h"

#include "base/build_version.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/process_info.h"
#include "system/strings/string_table.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace ksshared {

namespace {

constexpr std::size_t kMaxLanguageCodeLength = 16;

// The program's revision, fixed by the first caller for the whole process.
const std::string& ApplicationVersionText(const ksversion::BuildVersion& version) {
  static const std::string text = version.GetRevision();
  return text;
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
  std::optional<StringTableContents> contents = ReadStringTableLibrary(path);
  if (!contents) {
    return false;
  }
  const std::string& revision = contents->version;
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
  StringTable::Replace(std::move(contents->texts));
  kslogging::Log(kslogging::Verbose, L"ResourceLoader: loaded file '%1%' (version: '%2%')", widePath,
                 ksstd::Utf8ToWide(revision));
  return true;
}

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
