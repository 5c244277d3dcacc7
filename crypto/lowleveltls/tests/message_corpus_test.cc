// The fuzzing corpus of the handshake message reader runs through the fuzz
// target in the ordinary test build, so what the fuzzer once found stays
// fixed. The seeds were written byte by byte from the RFC 8446 layouts, apart
// from the engine's encoder, so decoding them also checks the reader against
// an independent writer.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/test_paths.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kslowleveltls::Messages {
namespace {

using Bytes = std::vector<unsigned char>;

std::map<std::string, Bytes> ReadMessageCorpus() {
  std::map<std::string, Bytes> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(ksstd::testing::SourcePath(KS_HANDSHAKE_MESSAGE_CORPUS_DIR))) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().stem().string()] = Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

int FeedMessage(const Bytes& bytes) { return LLVMFuzzerTestOneInput(bytes.data(), bytes.size()); }

TEST(HandshakeMessageCorpusTest, SeedsDecodeAsWritten) {
  struct Expected {
    std::size_t kind;  // when accepted
    std::optional<ErrorCode> refused;
  };
  const std::map<std::string, Expected> expected{
      {"client-hello", {Handshake::kClientHello, {}}},
      {"client-hello-cookie-foreign", {Handshake::kClientHello, {}}},
      {"client-hello-no-server-name", {0, ErrorCode::MissingExtension}},
      {"client-hello-duplicate", {0, ErrorCode::DecodeError}},
      {"server-hello", {Handshake::kServerHello, {}}},
      {"server-hello-psk", {0, ErrorCode::UnsupportedExtension}},
      {"hello-retry-request", {Handshake::kHelloRetryRequest, {}}},
      {"hello-retry-request-bare", {Handshake::kHelloRetryRequest, {}}},
      {"encrypted-extensions", {Handshake::kEncryptedExtensions, {}}},
      {"encrypted-extensions-two-names", {0, ErrorCode::IllegalParameter}},
      {"certificate-request", {Handshake::kCertificateRequest, {}}},
      {"certificate", {Handshake::kCertificate, {}}},
      {"certificate-der-chain", {Handshake::kCertificate, {}}},
      {"certificate-entry-extension", {0, ErrorCode::UnsupportedExtension}},
      {"certificate-verify", {Handshake::kCertificateVerify, {}}},
      {"finished", {Handshake::kFinished, {}}},
      {"finished-empty", {Handshake::kFinished, {}}},
      {"unknown-type", {0, ErrorCode::UnexpectedMessage}},
      {"frame-trailing", {0, ErrorCode::DecodeError}},
  };
  const auto files = ReadMessageCorpus();
  ASSERT_FALSE(files.empty()) << ksstd::testing::SourcePath(KS_HANDSHAKE_MESSAGE_CORPUS_DIR);
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FeedMessage(bytes), 0);
    const auto found = expected.find(name);
    if (found == expected.end()) {
      // Inputs the fuzzer found later only have to pass the target.
      continue;
    }
    const auto decoded = Handshake::Deserialize(bytes);
    if (found->second.refused) {
      ASSERT_TRUE(decoded.HasError());
      EXPECT_TRUE(HasCode(decoded.GetError(), *found->second.refused)) << decoded.GetError();
    } else {
      ASSERT_TRUE(decoded.HasValue()) << decoded.GetError();
      EXPECT_EQ(decoded.Value().GetKind(), found->second.kind);
    }
  }
  for (const auto& [name, unused] : expected) {
    EXPECT_TRUE(files.count(name)) << "corpus file missing: " << name;
  }
}

TEST(HandshakeMessageCorpusTest, EveryTruncationIsRefused) {
  for (const auto& [name, bytes] : ReadMessageCorpus()) {
    SCOPED_TRACE(name);
    const bool whole = Handshake::Deserialize(bytes).HasValue();
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      // An exact-size copy, so AddressSanitizer catches any read past the end.
      const Bytes truncated(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_EQ(FeedMessage(truncated), 0);
      // The frame's length covers the whole body, so no cut of a message is
      // a message.
      if (whole) {
        EXPECT_FALSE(Handshake::Deserialize(truncated)) << "decoded at length " << length;
      }
    }
  }
}

TEST(HandshakeMessageCorpusTest, SingleByteChangesDoNotCrash) {
  for (const auto& [name, bytes] : ReadMessageCorpus()) {
    SCOPED_TRACE(name);
    Bytes mutated = bytes;
    for (std::size_t i = 0; i < mutated.size(); ++i) {
      for (unsigned char mask : {0xFF, 0x80, 0x01}) {
        mutated[i] ^= mask;
        EXPECT_EQ(FeedMessage(mutated), 0);
        mutated[i] ^= mask;
      }
    }
  }
}

}  // namespace
}  // namespace kslowleveltls::Messages
