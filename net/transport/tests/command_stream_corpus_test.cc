// The fuzzing corpus of the command stream reader runs through the fuzz
// target in the ordinary test build, so what the fuzzer once found stays
// fixed. The seeds were written byte by byte from the wire layouts; the first
// byte of each picks the piece size the fuzz target feeds the rest in.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/testing/test_paths.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/command_stream_parser.h"
#include "net/transport/tests/transport_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace ksasiolib {
namespace {

using testing::Bytes;

std::map<std::string, Bytes> ReadStreamCorpus() {
  std::map<std::string, Bytes> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(ksstd::testing::SourcePath(KS_COMMAND_STREAM_CORPUS_DIR))) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().stem().string()] = Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

int FeedStream(const Bytes& bytes) { return LLVMFuzzerTestOneInput(bytes.data(), bytes.size()); }

struct Outcome {
  std::size_t commands;
  int last;  // the code that ended the stream
};

Outcome ParseWhole(const Bytes& input) {
  CommandStreamParser parser;
  parser.Append(input.data() + 1, input.size() - 1);
  Outcome outcome{0, 0};
  for (;;) {
    CCommand command;
    const auto code = parser.Parse(command);
    if (code) {
      outcome.last = code.value();
      return outcome;
    }
    ++outcome.commands;
  }
}

TEST(CommandStreamCorpusTest, SeedsReadAsWritten) {
  const std::map<std::string, Outcome> expected{
      {"v1-data", {1, error::NotEnoughData}},
      {"v1-empty-keepalive", {1, error::NotEnoughData}},
      {"v2-numbered", {1, error::NotEnoughData}},
      {"v2-tail", {1, error::NotEnoughData}},
      {"v3-default", {1, error::NotEnoughData}},
      {"v3-bare", {1, error::NotEnoughData}},
      {"v3-opaque-subheaders", {1, error::NotEnoughData}},
      {"three-frames", {3, error::NotEnoughData}},
      {"wrong-magic", {0, error::WrongMagicCode}},
      {"v1-too-long", {0, error::LengthTooLong}},
      {"v2-offset-too-short", {0, error::OffsetTooShort}},
      {"v2-offset-too-long", {0, error::OffsetTooLong}},
      {"v3-subheader-past-header", {0, error::OffsetTooShort}},
      {"v3-short-subheader-1", {0, error::WrongState}},
      {"v3-truncated", {0, error::NotEnoughData}},
  };
  const auto files = ReadStreamCorpus();
  ASSERT_FALSE(files.empty()) << ksstd::testing::SourcePath(KS_COMMAND_STREAM_CORPUS_DIR);
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FeedStream(bytes), 0);
    const auto found = expected.find(name);
    if (found == expected.end() || bytes.empty()) {
      // Inputs the fuzzer found later only have to pass the target.
      continue;
    }
    const Outcome outcome = ParseWhole(bytes);
    EXPECT_EQ(outcome.commands, found->second.commands);
    EXPECT_EQ(outcome.last, found->second.last);
  }
  for (const auto& [name, unused] : expected) {
    EXPECT_TRUE(files.count(name)) << "corpus file missing: " << name;
  }
}

TEST(CommandStreamCorpusTest, SingleByteChangesAndEveryPieceSizeDoNotCrash) {
  for (const auto& [name, bytes] : ReadStreamCorpus()) {
    SCOPED_TRACE(name);
    Bytes mutated = bytes;
    for (std::size_t i = 1; i < mutated.size(); ++i) {
      for (unsigned char mask : {0xFF, 0x80, 0x01}) {
        mutated[i] ^= mask;
        EXPECT_EQ(FeedStream(mutated), 0);
        mutated[i] ^= mask;
      }
    }
    for (unsigned piece = 0; piece < 64 && !mutated.empty(); ++piece) {
      mutated[0] = static_cast<unsigned char>(piece);
      EXPECT_EQ(FeedStream(mutated), 0);
    }
  }
}

}  // namespace
}  // namespace ksasiolib
