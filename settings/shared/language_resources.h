#pragma once

// The resource loader: chooses the language, builds the resource file name,
// finds the file and checks that it was built together with the running
// program before its texts go into the process-wide string table
// (system/strings/string_table.h). Files are named "KSResource.so" (default
// resources) or "KSResource_<code>.so". A file is accepted only when its
// revision equals the program's own, so texts always match the program they
// were built with.
//
// Resource files are loaded only from the installation directory given by the
// caller or from the directory that holds the running executable; language
// codes are checked before they become part of a file name.

#include <cstdint>
#include <functional>
#include <string>

namespace ksversion {
class BuildVersion;
}

namespace ksshared {

// The code that names the default (international) resources.
inline constexpr wchar_t kDefaultResourcesCode[] = L"KS_INTL";

// Letters, digits, '-' and '_', 1 to 16 characters.
bool IsValidLanguageCode(const std::wstring& code);

// "KSResource.so" for an empty code or "KS_INTL", else
// "KSResource_<code as UTF-8>.so"; empty when the code is not valid.
std::string BuildResourceFileName(const std::wstring& code);

// Where the loader looks besides the caller's directory, and which language
// the environment asks for. Defaults: the running executable's own directory
// and the environment's language (kslanguageutils::GetEnvironmentLanguage).
struct LanguageResourceSources {
  std::function<std::wstring()> userLanguage;
  std::string executableFolder;  // with or without a trailing '/'
};
LanguageResourceSources DefaultLanguageResourceSources();

// Loads the environment's language, else English, else the default
// resources. Returns the code that was loaded, empty when none could be.
std::wstring LoadLanguageResources(const ksversion::BuildVersion& version, const std::string& resourceDirectory);
std::wstring LoadLanguageResources(const ksversion::BuildVersion& version, const std::string& resourceDirectory,
                                   const LanguageResourceSources& sources);

// Tries the resource directory, then the executable's folder.
bool LoadLanguage(const ksversion::BuildVersion& version, const std::string& resourceDirectory,
                  const std::wstring& code);
bool LoadLanguage(const ksversion::BuildVersion& version, const std::string& resourceDirectory,
                  const std::wstring& code, const std::string& executableFolder);

// Loads one file; the string table changes only when the file's revision
// matches the program's. A bare file name (no '/') is refused so that the
// dynamic loader never searches its library path.
bool LoadResourceFile(const ksversion::BuildVersion& version, const std::string& path);

}  // namespace ksshared

namespace kslanguageutils {

// The language a Linux program would use: the first entry of LANGUAGE, else
// LC_ALL, LC_MESSAGES, LANG (the first that is set and not empty). Encoding
// and modifier ("de_DE.UTF-8@euro") and the territory are dropped and the
// result is lower case ("de"); "C", "POSIX" and unset give an empty code.
std::wstring GetEnvironmentLanguage();
// The same with an injected environment lookup (null for unset).
std::wstring GetEnvironmentLanguage(const std::function<const char*(const char*)>& getEnv);

}  // namespace kslanguageutils
