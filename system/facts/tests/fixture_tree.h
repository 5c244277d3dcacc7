#pragma once

// A root folder of fixture files standing for /proc, /sys and /etc.

#include "base/testing/temp_dir.h"

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace kssystem::testing {

class FixtureTree {
 public:
  FixtureTree() = default;
  explicit FixtureTree(const std::map<std::string, std::string>& files) { WriteAll(files); }
  FixtureTree(std::initializer_list<std::pair<const std::string, std::string>> files) { WriteAll(files); }
  // `path` is absolute, as on the machine ("/proc/stat").
  void Write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(m_Dir.Path() + path).parent_path());
    m_Dir.WriteText(path.substr(1), text);
  }
  const std::string& Root() const { return m_Dir.Path(); }

 private:
  template <typename Files>
  void WriteAll(const Files& files) const {
    for (const auto& [path, text] : files) {
      Write(path, text);
    }
  }

  ksstd::testing::TempDir m_Dir{"ks-facts"};
};

}  // namespace kssystem::testing
