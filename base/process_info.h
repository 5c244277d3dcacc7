#pragma once

// Facts about the running process.

#include <cstdint>
#include <string>

namespace kssystem {

std::uint32_t GetProcessId();
// Whether the real user is root.
bool IsRunningAsRoot();
// The kernel's ID of the calling thread.
std::uint32_t GetThreadId();

// Full path of the running executable; empty (and a log line) when
// /proc/self/exe cannot be read.
std::string GetExecutablePath();
std::wstring GetExecutablePathW();
// The executable's folder with a trailing '/'; empty on failure.
std::string GetExecutableDirectory();

namespace detail {
// The same, reading the given link instead of /proc/self/exe.
std::string GetExecutablePathFrom(const std::string& link);
std::string GetExecutableDirectoryFrom(const std::string& link);
}  // namespace detail

}  // namespace kssystem
