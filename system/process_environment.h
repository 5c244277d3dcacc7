#pragma once

// A set of environment variables (the environment a started process gets, a
// user's login environment, or that of another running process read from
// /proc), and small functions on the calling process's own environment.

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

namespace kssystem {

class ProcessEnvironment {
 public:
  // Name to value, sorted by name; both are byte strings.
  using Variables = std::map<std::string, std::string>;

  ProcessEnvironment() = default;
  // From a NULL-terminated array of "name=value" texts (null: empty).
  explicit ProcessEnvironment(const char* const* entries);
  // From /proc/<pid>/environ; empty when it cannot be read.
  explicit ProcessEnvironment(pid_t pid);

  // The calling process's own environment. Reads `environ`, which is safe
  // only while no other thread changes the environment (see SetEnv).
  static ProcessEnvironment FromCurrentProcess();

  // Adds one "name=value" text: the name is the text before the first '=',
  // the value the rest without one trailing newline. False (nothing added)
  // for a null or empty text, a text without '=' and the shell's variable
  // "_". An existing variable is overwritten.
  bool AddEntry(const char* entry);
  bool AddEntry(const std::string& entry);
  // Clears first when asked, then adds each entry of the NULL-terminated
  // array (null: none).
  void AddEntries(const char* const* entries, bool clear);
  // Entries separated by `separator` up to the end of the stream. False for
  // a null stream; the set is cleared first when asked.
  bool ReadFromFile(std::FILE* stream, char separator, bool clear);
  // /proc/<pid>/environ with NUL separators. False, leaving the set as it
  // was, when the file cannot be opened (no such process, or not ours to
  // read).
  bool ReadFromProcess(pid_t pid, bool clear);

  // The value, or an empty text when the variable is absent.
  std::string Get(const std::string& name) const;
  bool Contains(const std::string& name) const;
  // The value to change; an absent variable is inserted with an empty value.
  std::string& Set(const std::string& name);
  // Sets every variable of `other`, overwriting existing values.
  void Merge(const Variables& other);
  void Merge(const ProcessEnvironment& other) { Merge(other.m_Variables); }
  // Calls visitor(name, value) for every variable, in name order.
  void VisitAll(const std::function<void(const std::string&, const std::string&)>& visitor) const;
  const Variables& GetVariables() const { return m_Variables; }

  std::size_t Size() const { return m_Variables.size(); }
  void Clear() { m_Variables.clear(); }

  bool operator==(const ProcessEnvironment& other) const = default;

 private:
  Variables m_Variables;
};

// The calling process's variable, or null when unset.
const char* GetEnv(const char* name);
// setenv(); returns its result. Call it only while the process runs one
// thread (start-up): setenv is not thread-safe. A call made while several
// threads run is logged as an error, and the variable is set all the same.
int SetEnv(const char* name, const char* value, bool overwrite);
// False only when /proc/self/status reports exactly one thread.
bool IsMultiThreaded();

// The first non-empty value of LC_CTYPE, LC_ALL and LANG; else "C".
std::string GetLocaleName();
// "de" for "de_DE.UTF-8": the text before the first of '_', '.', '@', '-'.
std::string GetLocaleLanguage(const std::string& localeName);
// "DE" for "de_DE.UTF-8": the text after the first '_' up to the next of
// '.', '@', '-'; empty without '_'.
std::string GetLocaleCountry(const std::string& localeName);

}  // namespace kssystem
