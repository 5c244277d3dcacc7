// Every file of the fuzzing corpus, and simple damage done to each, runs
// through the fuzz target in the ordinary test build, so what the fuzzer once
// found stays fixed and the sanitizers see the decoder's error paths.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/test_paths.h"
#include "crypto/x509/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kslowlevelx509 {
namespace {

using Bytes = std::vector<unsigned char>;

struct CorpusFile {
  std::string name;
  Bytes bytes;
};

std::vector<CorpusFile> ReadCorpus() {
  std::vector<CorpusFile> files;
  for (const auto& entry : std::filesystem::directory_iterator(ksstd::testing::SourcePath(KS_DER_CORPUS_DIR))) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    files.push_back({entry.path().filename().string(),
                     Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  return files;
}

int Feed(const Bytes& bytes) { return LLVMFuzzerTestOneInput(bytes.data(), bytes.size()); }

TEST(DerCorpusTest, CorpusHoldsLoadableAndBrokenCertificates) {
  const auto files = ReadCorpus();
  ASSERT_FALSE(files.empty()) << ksstd::testing::SourcePath(KS_DER_CORPUS_DIR);
  int loadable = 0;
  for (const CorpusFile& file : files) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(Feed(file.bytes), 0);
    if (LoadCertificate(file.bytes)) {
      ++loadable;
    }
  }
  // Without a loadable seed the fuzzer would never reach the validator.
  EXPECT_GT(loadable, 0);
  EXPECT_LT(loadable, static_cast<int>(files.size()));
}

TEST(DerCorpusTest, EveryTruncationIsRefused) {
  for (const CorpusFile& file : ReadCorpus()) {
    SCOPED_TRACE(file.name);
    auto loaded = LoadCertificate(file.bytes);
    // Bytes after a certificate are ignored, so only cuts into the
    // certificate itself must fail.
    const std::size_t certificateLength = loaded ? loaded.Value().GetEncoded().size() : 0;
    for (std::size_t length = 0; length < file.bytes.size(); ++length) {
      // An exact-size copy, so AddressSanitizer catches any read past the end.
      const Bytes truncated(file.bytes.begin(), file.bytes.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_EQ(Feed(truncated), 0);
      if (length < certificateLength) {
        EXPECT_FALSE(LoadCertificate(truncated)) << "loaded at length " << length;
      }
    }
  }
}

TEST(DerCorpusTest, SingleByteChangesDoNotCrash) {
  for (const CorpusFile& file : ReadCorpus()) {
    SCOPED_TRACE(file.name);
    Bytes mutated = file.bytes;
    for (std::size_t i = 0; i < mutated.size(); ++i) {
      // Inverting a byte hits tags, lengths (short into long form) and
      // content alike.
      for (unsigned char mask : {0xFF, 0x80}) {
        mutated[i] ^= mask;
        EXPECT_EQ(Feed(mutated), 0);
        mutated[i] ^= mask;
      }
    }
  }
}

}  // namespace
}  // namespace kslowlevelx509
