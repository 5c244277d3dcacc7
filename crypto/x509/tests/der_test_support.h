#pragma once

// Small helpers for the DER tests: hex literals and a run of the openssl tool
// over bytes we encoded, in a private temporary directory.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kslowlevelx509::dertest {

// "30 0E 31 0C" or "300e310c"; blanks are ignored.
inline std::vector<unsigned char> Hex(std::string_view text) {
  std::vector<unsigned char> bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n') {
      continue;
    }
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      throw std::invalid_argument("bad hex digit");
    }
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<unsigned char>(high * 16 + nibble));
      high = -1;
    }
  }
  if (high >= 0) {
    throw std::invalid_argument("odd number of hex digits");
  }
  return bytes;
}

inline std::vector<unsigned char> Concat(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ToolRun {
  int exitCode = -1;
  std::string output;
};

// Writes `der` to a file in a fresh directory under the system's temporary
// folder and runs `openssl <arguments> -in <file>`, collecting stdout and
// stderr. The directory is removed afterwards.
inline ToolRun RunOpenSsl(const std::vector<unsigned char>& der, const std::string& arguments) {
  std::string pattern = (std::filesystem::temp_directory_path() / "ksx509-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  const std::filesystem::path directory(pattern);
  const std::filesystem::path input = directory / "input.der";
  {
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  ToolRun run;
  const std::string command = "openssl " + arguments + " -in '" + input.string() + "' 2>&1";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t count;
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
      run.output.append(buffer, count);
    }
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::filesystem::remove_all(directory);
  return run;
}

}  // namespace kslowlevelx509::dertest
