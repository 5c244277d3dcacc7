#pragma once

// A private directory for a test's files, made with mkdtemp under the
// system's temporary folder and removed with everything in it when the
// object goes. Its path holds no characters the shell would interpret, so
// tests may put PathOf() results into command lines.
//
//   ksstd::testing::TempDir dir("ks-cipher");
//   dir.WriteFile("plain", bytes);
//   ... RunOpenSsl("enc ... -in " + dir.PathOf("plain") ...) ...

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace ksstd::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ks-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    m_Path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Without a trailing separator.
  const std::string& Path() const { return m_Path; }
  std::string PathOf(const std::string& name) const { return m_Path + "/" + name; }

  // Both throw on failure, so a missing file fails the test where it is read
  // rather than as a confusing comparison with nothing.
  void WriteFile(const std::string& name, const std::vector<unsigned char>& bytes) const {
    std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      throw std::runtime_error("cannot write " + PathOf(name));
    }
  }
  void WriteText(const std::string& name, const std::string& text) const {
    WriteFile(name, std::vector<unsigned char>(text.begin(), text.end()));
  }
  std::vector<unsigned char> ReadFile(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    if (!in) {
      throw std::runtime_error("cannot read " + PathOf(name));
    }
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string ReadText(const std::string& name) const {
    const std::vector<unsigned char> bytes = ReadFile(name);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  std::string m_Path;
};

}  // namespace ksstd::testing
