#pragma once

// Small helpers for the DER tests: byte concatenation and a run of the
// openssl tool over bytes we encoded.

#include <string>
#include <vector>

#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"

namespace kslowlevelx509::dertest {

inline std::vector<unsigned char> Concat(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs `openssl <arguments> -in <file holding der>`, collecting standard
// output and standard error.
inline ksstd::testing::ToolResult RunOpenSsl(const std::vector<unsigned char>& der, const std::string& arguments) {
  ksstd::testing::TempDir directory("ksx509");
  directory.WriteFile("input.der", der);
  return ksstd::testing::RunOpenSsl(arguments + " -in '" + directory.PathOf("input.der") + "'");
}

}  // namespace kslowlevelx509::dertest
