#pragma once

// Small helpers for the DER tests: byte concatenation, the decoding error
// every malformed input gives, and a run of the openssl tool over bytes we
// encoded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/bytes.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"
#include "crypto/x509/x509_error.h"

namespace kslowlevelx509::dertest {

using ksstd::testing::Concat;

// What the library's BER decoder reports for any malformed encoding.
inline const std::string kBerError = "asn1 decode error: BER decode error";

inline void ExpectDecodeError(const ksresult::Error& error, const std::string& message) {
  EXPECT_EQ(error.Code(), ErrorCode::ASN1DecodingError);
  EXPECT_EQ(error.Message(), message);
}

// Runs `openssl <arguments> -in <file holding der>`, collecting standard
// output and standard error.
inline ksstd::testing::ToolResult RunOpenSsl(const std::vector<unsigned char>& der, const std::string& arguments) {
  ksstd::testing::TempDir directory("ksx509");
  directory.WriteFile("input.der", der);
  return ksstd::testing::RunOpenSsl(arguments + " -in '" + directory.PathOf("input.der") + "'");
}

}  // namespace kslowlevelx509::dertest
