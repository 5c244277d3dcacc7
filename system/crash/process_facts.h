#pragma once

// What the running process knows about itself and the operating system,
// beyond the path, process and thread facts of base/process_info.h (which
// this header brings in): the executable's file name and installation
// directory, a short operating-system name, platform constants and the
// window-handle value of the desktop code.

#include "base/process_info.h"

#include <cstdint>
#include <string>

namespace kssystem {

// A window of the desktop, as the trackers and the tile compressor name it.
class WindowHandle {
 public:
  constexpr WindowHandle() = default;
  constexpr explicit WindowHandle(std::int64_t value) : m_Value(value) {}

  // The handle of trackers that have no window.
  static constexpr WindowHandle Invalid() { return WindowHandle(-1); }
  static constexpr WindowHandle Empty() { return WindowHandle(0); }

  constexpr std::int64_t Value() const { return m_Value; }

  friend constexpr bool operator==(WindowHandle a, WindowHandle b) { return a.m_Value == b.m_Value; }
  friend constexpr bool operator!=(WindowHandle a, WindowHandle b) { return a.m_Value != b.m_Value; }
  friend constexpr bool operator<(WindowHandle a, WindowHandle b) { return a.m_Value < b.m_Value; }

 private:
  std::int64_t m_Value = 0;
};

inline std::wstring GetExecutablePathWide() { return GetExecutablePathW(); }

// The executable's own directory with a trailing "/" (base's
// GetExecutableDirectory, no "ks_bin" step).
inline std::string GetExecutableDirectoryNarrow() { return GetExecutableDirectory(); }

// The installation directory as a wide string with a trailing "/": the
// executable's directory, or its parent when that directory is "ks_bin".
// Empty on failure or when the path is not valid UTF-8.
std::wstring GetExecutableDirectoryWide();

// The executable's file name, computed once per process.
const std::string& GetExecutableFileName();

std::wstring GetOsFamilyName();

// "Lx " and the distribution's name, at most 20 characters.
std::wstring GetOsName();

// The operating-system code the login server and the settings put into commands.
constexpr std::uint32_t GetOsTypeCode() { return 0x8000; }
constexpr bool IsServiceProcess() { return true; }
// Never elevated here: administrator rights come from IsRunningAsRoot() alone.
constexpr bool IsElevatedProcess() { return false; }

namespace detail {

std::wstring GetExecutableDirectoryWideFrom(const std::string& link);
// GetOsName with every file read below `root` ("" for the real system).
std::wstring GetOsNameFrom(const std::string& root);
// The first line of a file (empty prefix) or the rest of the first line that
// starts with prefix; line feeds, quotes, parentheses and backslashes
// dropped. Empty when the file or the line is missing.
std::string ReadFirstLine(const std::string& path, const std::string& prefix);
// Shortens "Lx <name>" to at most 20 characters.
std::string ShortenOsName(std::string name);

}  // namespace detail

}  // namespace kssystem
