#pragma once

// Running the openssl command-line tool from tests, on files in a private
// temporary directory that is removed afterwards.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kslegacytest {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ks_legacy_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    m_path = made;
  }
  ~TempDir() {
    if (!m_path.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(m_path, ignored);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

struct CommandResult {
  int status = -1;
  std::string output;
};

// `arguments` are appended to "openssl "; standard error is folded into the
// output so that a failing command explains itself in the test log.
inline CommandResult RunOpenssl(const std::string& arguments) {
  CommandResult result;
  const std::string command = "openssl " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char chunk[512];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
    result.output.append(chunk, n);
  }
  result.status = ::pclose(pipe);
  return result;
}

inline void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<unsigned char> Reversed(std::vector<unsigned char> bytes) {
  return std::vector<unsigned char>(bytes.rbegin(), bytes.rend());
}

}  // namespace kslegacytest
