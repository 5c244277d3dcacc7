#pragma once

// Data makers and helpers shared by the compression tests.

#include "base/stream_data.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ksdatacompression::testing {

using Bytes = std::vector<unsigned char>;

inline Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 engine(seed);
  Bytes bytes(size);
  for (auto& b : bytes) {
    b = static_cast<unsigned char>(engine());
  }
  return bytes;
}

// Text-like data that compresses to roughly a third: words from a small
// vocabulary in random order with random numbers in between.
inline Bytes TextBytes(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"sensor ", "reading ", "value=", "temperature ", "ok\n", "state ",
                                       "device-", "alpha ", "gateway ", "uplink ", "error ", "ts="};
  std::mt19937 engine(seed);
  Bytes bytes;
  bytes.reserve(size + 32);
  while (bytes.size() < size) {
    const std::string word = kWords[engine() % (sizeof(kWords) / sizeof(kWords[0]))];
    bytes.insert(bytes.end(), word.begin(), word.end());
    if (engine() % 3 == 0) {
      const std::string number = std::to_string(engine() % 100000) + " ";
      bytes.insert(bytes.end(), number.begin(), number.end());
    }
  }
  bytes.resize(size);
  return bytes;
}

// Text that compresses to well under a fifth: words from the same small
// vocabulary without the numbers.
inline Bytes WordBytes(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"sensor ", "reading ", "value ", "ok\n"};
  std::mt19937 engine(seed);
  Bytes bytes;
  bytes.reserve(size + 32);
  while (bytes.size() < size) {
    const std::string word = kWords[engine() % (sizeof(kWords) / sizeof(kWords[0]))];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  bytes.resize(size);
  return bytes;
}

// Takes all readable output, checking that Pull agrees with GetData.
inline Bytes PullAll(IStreamData& stream) {
  const auto [data, size] = stream.GetData();
  Bytes out(data, data + size);
  Bytes pulled(size);
  EXPECT_TRUE(stream.Pull(pulled.data(), pulled.size()));
  EXPECT_EQ(out, pulled);
  EXPECT_TRUE(stream.IsEmpty());
  return out;
}

// Pushes `input` in chunks of `chunk` bytes with `flush` on every chunk and
// collects the output.
inline Bytes PushChunks(IStreamData& stream, const Bytes& input, size_t chunk, int flush) {
  Bytes out;
  for (size_t at = 0; at < input.size(); at += chunk) {
    const size_t n = std::min(chunk, input.size() - at);
    stream.Push(input.data() + at, n, flush);
    const Bytes part = PullAll(stream);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Runs "<command> <file holding input>" through the shell and returns its
// standard output; the exit status must be 0.
inline Bytes RunTool(const std::string& command, const Bytes& input) {
  ksstd::testing::TempDir dir("ks_compression_test");
  dir.WriteFile("input", input);
  const std::string line = command + " '" + dir.PathOf("input") + "'";
  const ksstd::testing::ToolResult run = ksstd::testing::RunTool(line, ksstd::testing::StandardError::kInherit);
  EXPECT_EQ(run.exitCode, 0) << line;
  return Bytes(run.output.begin(), run.output.end());
}

}  // namespace ksdatacompression::testing
