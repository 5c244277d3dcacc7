#include "system/process_environment.h"

#include "base/log_format.h"
#include "system/file_handles.h"

#include <stdlib.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kssystem {

namespace {

// getdelim's buffer, freed on every way out.
struct LineBuffer {
  char* data = nullptr;
  std::size_t capacity = 0;
  ~LineBuffer() { std::free(data); }
};

}  // namespace

ProcessEnvironment::ProcessEnvironment(const char* const* entries) { AddEntries(entries, true); }

ProcessEnvironment::ProcessEnvironment(pid_t pid) { ReadFromProcess(pid, true); }

ProcessEnvironment ProcessEnvironment::FromCurrentProcess() { return ProcessEnvironment(environ); }

bool ProcessEnvironment::AddEntry(const char* entry) {
  if (entry == nullptr) {
    return false;
  }
  return AddEntry(std::string(entry));
}

bool ProcessEnvironment::AddEntry(const std::string& entry) {
  const std::size_t equals = entry.find('=');
  if (entry.empty() || equals == std::string::npos) {
    return false;
  }
  std::string name = entry.substr(0, equals);
  if (name == "_") {
    return false;
  }
  std::string value = entry.substr(equals + 1);
  if (!value.empty() && value.back() == '\n') {
    value.pop_back();
  }
  m_Variables[std::move(name)] = std::move(value);
  return true;
}

void ProcessEnvironment::AddEntries(const char* const* entries, bool clear) {
  if (clear) {
    Clear();
  }
  if (entries == nullptr) {
    return;
  }
  for (; *entries != nullptr; ++entries) {
    AddEntry(*entries);
  }
}

bool ProcessEnvironment::ReadFromFile(std::FILE* stream, char separator, bool clear) {
  if (stream == nullptr) {
    return false;
  }
  if (clear) {
    Clear();
  }
  LineBuffer line;
  ssize_t length;
  while ((length = ::getdelim(&line.data, &line.capacity, separator, stream)) > 0) {
    std::string entry(line.data, static_cast<std::size_t>(length));
    // The separator ends the entry; a newline separator is what AddEntry
    // removes itself, any other one is cut here.
    if (separator != '\n' && entry.back() == separator) {
      entry.pop_back();
    }
    AddEntry(entry);
  }
  return true;
}

bool ProcessEnvironment::ReadFromProcess(pid_t pid, bool clear) {
  StdioFile file("/proc/" + std::to_string(pid) + "/environ", StdioFile::kRead);
  if (!file.IsOpen()) {
    return false;
  }
  return ReadFromFile(file.GetStream(), '\0', clear);
}

std::string ProcessEnvironment::Get(const std::string& name) const {
  const auto it = m_Variables.find(name);
  return it == m_Variables.end() ? std::string() : it->second;
}

bool ProcessEnvironment::Contains(const std::string& name) const { return m_Variables.count(name) != 0; }

std::string& ProcessEnvironment::Set(const std::string& name) { return m_Variables[name]; }

void ProcessEnvironment::Merge(const Variables& other) {
  for (const auto& [name, value] : other) {
    m_Variables[name] = value;
  }
}

void ProcessEnvironment::VisitAll(
    const std::function<void(const std::string&, const std::string&)>& visitor) const {
  for (const auto& [name, value] : m_Variables) {
    visitor(name, value);
  }
}

const char* GetEnv(const char* name) { return std::getenv(name); }

int SetEnv(const char* name, const char* value, bool overwrite) {
  if (IsMultiThreaded()) {
    kslogging::Log(kslogging::Error,
                   L"Unsafe call to kssystem::SetEnv to set environment variable %1%: setenv is not thread-safe "
                   L"and must not be called when multiple threads are executing.",
                   name != nullptr ? name : "");
  }
  return ::setenv(name, value, overwrite ? 1 : 0);
}

bool IsMultiThreaded() {
  StdioFile status("/proc/self/status", StdioFile::kRead);
  if (!status.IsOpen()) {
    return true;
  }
  char line[256];
  while (std::fgets(line, sizeof line, status.GetStream()) != nullptr) {
    int threads = 0;
    if (std::sscanf(line, "Threads: %d", &threads) == 1) {
      return threads != 1;
    }
  }
  return true;
}

std::string GetLocaleName() {
  for (const char* name : {"LC_CTYPE", "LC_ALL", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return "C";
}

std::string GetLocaleLanguage(const std::string& localeName) {
  return localeName.substr(0, localeName.find_first_of("_.@-"));
}

std::string GetLocaleCountry(const std::string& localeName) {
  const std::size_t underscore = localeName.find('_');
  if (underscore == std::string::npos) {
    return std::string();
  }
  const std::size_t end = localeName.find_first_of(".@-", underscore + 1);
  return localeName.substr(underscore + 1, end == std::string::npos ? std::string::npos : end - underscore - 1);
}

}  // namespace kssystem
