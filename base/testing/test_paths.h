#pragma once

// Where a test finds the programs and data it needs. The build passes these
// locations relative to the build folder or to the source folder, never as
// absolute paths: an absolute path in a compile definition differs between
// clones, and the compiler cache then misses on every source of the test
// executable. They are made absolute here, at run time.
//
// Test executables live in <build>/tests/, so the build folder is the parent
// of the folder of the running executable (wherever it is started from).
// The source folder is recorded by the configure step in
// <build>/tests/source_root.txt.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace ksstd::testing {

namespace detail {

[[noreturn]] inline void FailTestPaths(const std::string& what) {
  std::cerr << "test paths: " << what << std::endl;
  std::abort();
}

inline std::filesystem::path ExecutableFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    FailTestPaths("cannot read /proc/self/exe: " + error.message());
  }
  return self.parent_path();
}

}  // namespace detail

// The build folder: the parent of the folder that holds the test executable.
inline const std::filesystem::path& BuildRoot() {
  static const std::filesystem::path root = detail::ExecutableFolder().parent_path();
  return root;
}

// The source folder the build was configured from.
inline const std::filesystem::path& SourceRoot() {
  static const std::filesystem::path root = [] {
    const std::filesystem::path record = detail::ExecutableFolder() / "source_root.txt";
    std::ifstream in(record);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty()) {
      detail::FailTestPaths("cannot read the source folder from " + record.string());
    }
    return std::filesystem::path(line);
  }();
  return root;
}

// `relative` to the build folder, e.g. "apps/kestrune-iot-agent/kestrune-iot-agent".
inline std::string BuildPath(const std::string& relative) {
  return (BuildRoot() / relative).lexically_normal().string();
}

// `relative` to the source folder, e.g. "statistics/proto".
inline std::string SourcePath(const std::string& relative) {
  return (SourceRoot() / relative).lexically_normal().string();
}

}  // namespace ksstd::testing
