#include "system/crash/process_facts.h"

#include "base/string_conversion.h"

#include <cstdio>
#include <filesystem>

namespace kssystem {

namespace {

constexpr std::size_t kMaxOsNameLength = 20;

void ReplaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

namespace detail {

std::wstring GetExecutableDirectoryWideFrom(const std::string& link) {
  const std::string executable = GetExecutablePathFrom(link);
  if (executable.empty()) {
    return std::wstring();
  }
  std::filesystem::path directory = std::filesystem::path(executable).parent_path();
  if (directory.filename() == "ks_bin") {
    directory = directory.parent_path();
  }
  std::string text = directory.string();
  if (text.empty() || text.back() != '/') {
    text += '/';
  }
  return ksstd::Utf8ToWideChecked(text, false);
}

std::string ReadFirstLine(const std::string& path, const std::string& prefix) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    return std::string();
  }
  std::string taken;
  bool found = false;
  char buffer[255];
  // A line longer than the buffer arrives in pieces, each taken as a line.
  while (std::fgets(buffer, sizeof(buffer), file) != nullptr) {
    const std::string line(buffer);
    if (prefix.empty()) {
      taken = line;
      found = true;
      break;
    }
    if (line.compare(0, prefix.size(), prefix) == 0) {
      taken = line.substr(prefix.size());
      found = true;
      break;
    }
  }
  std::fclose(file);
  if (!found) {
    return std::string();
  }
  std::string result;
  for (char c : taken) {
    if (c != '\n' && c != '"' && c != '(' && c != ')' && c != '\\') {
      result += c;
    }
  }
  return result;
}

std::string ShortenOsName(std::string name) {
  static const std::pair<const char*, const char*> kReplacements[] = {
      {"Red Hat Enterprise Linux", "RHEL"},
      {"SUSE Linux Enterprise Desktop", "SLED"},
      {"SUSE Linux Enterprise Server", "SLES"},
      {"SUSE Linux Enterprise", "SLE"},
      {"Enterprise ", "ep"},
      {"Desktop", "dt"},
      {"Client", "cl"},
      {"Server", "sv"},
      {"Basisclient", "bc"},
  };
  static const char* const kRemovals[] = {"GNU/Linux ", "Linux ",   "-release", "release ", "Release ",
                                          "-version",   "-Version", "version ", "Version "};
  for (const auto& [from, to] : kReplacements) {
    if (name.size() <= kMaxOsNameLength) {
      break;
    }
    ReplaceFirst(name, from, to);
  }
  for (const char* removal : kRemovals) {
    if (name.size() <= kMaxOsNameLength) {
      break;
    }
    ReplaceFirst(name, removal, "");
  }
  return name.substr(0, kMaxOsNameLength);
}

std::wstring GetOsNameFrom(const std::string& root) {
  const std::string issue = ReadFirstLine(root + "/etc/issue", "");
  std::string name = ReadFirstLine(root + "/etc/os-release", "PRETTY_NAME=");
  if (!name.empty()) {
    if (issue.rfind("LiMux", 0) == 0 || issue.rfind("Linux Mint", 0) == 0) {
      name = issue;
    }
  } else {
    name = issue;
  }
  if (name.empty()) {
    const std::string debian = ReadFirstLine(root + "/etc/debian_version", "");
    if (!debian.empty()) {
      name = "Debian Version " + debian;
    }
  }
  if (name.empty()) {
    name = ReadFirstLine(root + "/etc/system-release", "");
  }
  if (name.empty()) {
    name = ReadFirstLine(root + "/etc/SuSE-release", "");
  }
  if (name.empty()) {
    name = "i:" + issue;
  }
  // The cut may split a multi-byte character; the lenient conversion drops
  // the broken rest.
  return ksstd::Utf8ToWide(ShortenOsName("Lx " + name));
}

}  // namespace detail

std::wstring GetExecutableDirectoryWide() { return detail::GetExecutableDirectoryWideFrom("/proc/self/exe"); }

const std::string& GetExecutableFileName() {
  static const std::string name = std::filesystem::path(GetExecutablePath()).filename().string();
  return name;
}

std::wstring GetOsFamilyName() { return L"Linux"; }

std::wstring GetOsName() { return detail::GetOsNameFrom(std::string()); }

}  // namespace kssystem
