#pragma once

// Runs the openssl command-line tool inside a private temporary directory so
// certificate tests can check interoperation both ways. Paths come from
// mkdtemp and fixed file names only, so the shell never sees outside input.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kslowlevelx509::testing {

struct CommandResult {
  int exitCode = -1;
  // Standard output and standard error together.
  std::string output;
};

class OpenSslDir {
 public:
  OpenSslDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ks-x509-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    m_Path = pattern;
  }
  ~OpenSslDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
  }
  OpenSslDir(const OpenSslDir&) = delete;
  OpenSslDir& operator=(const OpenSslDir&) = delete;

  std::string PathOf(const std::string& name) const { return (m_Path / name).string(); }

  void Write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    std::ofstream out(PathOf(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      throw std::runtime_error("cannot write " + name);
    }
  }
  void WriteText(const std::string& name, const std::string& text) const {
    Write(name, std::vector<unsigned char>(text.begin(), text.end()));
  }

  std::vector<unsigned char> Read(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    if (!in) {
      throw std::runtime_error("cannot read " + name);
    }
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs `openssl <arguments>` with this directory as working directory.
  CommandResult OpenSsl(const std::string& arguments) const {
    const std::string command = "cd '" + m_Path.string() + "' && openssl " + arguments + " 2>&1";
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      return result;
    }
    char buffer[4096];
    std::size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      result.output.append(buffer, count);
    }
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // DER file -> PEM file, for the tools that want PEM.
  CommandResult DerToPem(const std::string& derName, const std::string& pemName) const {
    return OpenSsl("x509 -inform DER -in " + derName + " -outform PEM -out " + pemName);
  }
  CommandResult PemToDer(const std::string& pemName, const std::string& derName) const {
    return OpenSsl("x509 -in " + pemName + " -outform DER -out " + derName);
  }

 private:
  std::filesystem::path m_Path;
};

}  // namespace kslowlevelx509::testing
