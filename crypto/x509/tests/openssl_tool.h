#pragma once

// Conversions for the openssl tools that want PEM where the certificate
// tests hold DER, run inside the test's private directory.

#include <string>

#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"

namespace kslowlevelx509::testing {

inline ksstd::testing::ToolResult DerToPem(const ksstd::testing::TempDir& dir, const std::string& derName,
                                           const std::string& pemName) {
  return ksstd::testing::RunOpenSslIn(dir.Path(), "x509 -inform DER -in " + derName + " -outform PEM -out " + pemName);
}

inline ksstd::testing::ToolResult PemToDer(const ksstd::testing::TempDir& dir, const std::string& pemName,
                                           const std::string& derName) {
  return ksstd::testing::RunOpenSslIn(dir.Path(), "x509 -in " + pemName + " -outform DER -out " + derName);
}

}  // namespace kslowlevelx509::testing
