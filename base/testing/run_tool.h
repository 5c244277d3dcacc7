#pragma once

// Runs a command-line tool through the shell and collects what it printed,
// for tests that check interoperation with other implementations. Command
// lines are built by the tests themselves from fixed words, hex and TempDir
// paths, never from outside input. Standard input is /dev/null so a tool
// that unexpectedly waits for input fails instead of hanging the test.

#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>

namespace ksstd::testing {

enum class StandardError {
  kMerge,    // into the captured output, so a failing run explains itself
  kDiscard,  // when the output is parsed and warnings would spoil it
  kInherit,  // straight to the test's own log
};

struct ToolResult {
  // -1 when the tool could not be started or did not exit normally.
  int exitCode = -1;
  std::string output;
};

// `workingDirectory` empty: the test's own.
inline ToolResult RunTool(const std::string& commandLine, StandardError standardError = StandardError::kMerge,
                          const std::string& workingDirectory = std::string()) {
  std::string line = "(";
  if (!workingDirectory.empty()) {
    line += "cd '" + workingDirectory + "' && ";
  }
  line += commandLine + ") </dev/null";
  if (standardError == StandardError::kMerge) {
    line += " 2>&1";
  } else if (standardError == StandardError::kDiscard) {
    line += " 2>/dev/null";
  }
  ToolResult result;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.output.append(buffer, count);
  }
  const int status = ::pclose(pipe);
  result.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// "openssl <arguments>".
inline ToolResult RunOpenSsl(const std::string& arguments, StandardError standardError = StandardError::kMerge,
                             const std::string& workingDirectory = std::string()) {
  return RunTool("openssl " + arguments, standardError, workingDirectory);
}

// "openssl <arguments>" run inside `directory`, so the arguments can name its
// files without paths.
inline ToolResult RunOpenSslIn(const std::string& directory, const std::string& arguments) {
  return RunOpenSsl(arguments, StandardError::kMerge, directory);
}

// Standard output of a run that succeeded, or nothing; standard error is
// dropped so that warnings cannot spoil the output.
inline std::optional<std::string> ToolOutput(const std::string& commandLine) {
  ToolResult result = RunTool(commandLine, StandardError::kDiscard);
  if (result.exitCode != 0) {
    return std::nullopt;
  }
  return std::move(result.output);
}

}  // namespace ksstd::testing
