#pragma once

// Runs a short Python program through base/testing/run_tool.h and returns
// what it printed, without the final line end. The programs are the tests'
// own fixed texts; they use double quotes only, since the shell sees them in
// single quotes.

#include "base/testing/run_tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace ksmidhandling::testing {

inline std::string PythonOutput(const std::string& program) {
  const auto output = ksstd::testing::ToolOutput("python3 -c '" + program + "'");
  EXPECT_TRUE(output.has_value()) << "python3 failed: " << program;
  std::string text = output.value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// A Python string literal with every character escaped, so that any text
// passes the shell unchanged and Python sees the same code points.
inline std::string PythonLiteral(const std::wstring& text) {
  std::string literal = "\"";
  for (wchar_t c : text) {
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(c));
    literal += escape;
  }
  return literal + "\"";
}

}  // namespace ksmidhandling::testing
