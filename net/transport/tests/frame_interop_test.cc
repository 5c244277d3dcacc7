// Frames written by our writer are decoded by frame_decoder.py, a reader
// written from the wire format's tables alone. The expected lines are made
// from the inputs, never from our own reader, so a mistake made the same way
// in the C++ writer and reader cannot pass.

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/hex.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_paths.h"
#include "net/transport/command_stream_parser.h"
#include "net/transport/command_type.h"
#include "net/transport/tests/transport_test_support.h"

namespace ksasiolib {
namespace {

using testing::Bytes;
using testing::Contents;

Bytes PseudoRandomBytes(std::size_t count, uint32_t seed) {
  Bytes bytes(count);
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<unsigned char>(seed >> 16);
  }
  return bytes;
}

std::string NumbersSubHeaderHex(uint32_t cn, uint32_t an, bool carries) {
  Bytes bytes(12, 0);
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<unsigned char>(cn >> (8 * i));
    bytes[4 + i] = static_cast<unsigned char>(an >> (8 * i));
  }
  bytes[8] = carries ? 3 : 2;
  return "1:" + ksstd::testing::LowerHex(bytes);
}

// What the decoder printed for each named stream: its command lines, or one
// line starting with "malformed:". Python starts slowly, so all streams of a
// test go through one run.
std::map<std::string, std::vector<std::string>> DecodeWithPython(const std::map<std::string, Bytes>& streams) {
  ksstd::testing::TempDir dir("ks-frames");
  std::string arguments;
  for (const auto& [name, bytes] : streams) {
    dir.WriteFile(name, bytes);
    arguments += " '" + dir.PathOf(name) + "'";
  }
  const auto result = ksstd::testing::RunTool(
      "python3 '" + ksstd::testing::SourcePath("net/transport/tests/frame_decoder.py") + "'" + arguments,
      ksstd::testing::StandardError::kInherit);
  EXPECT_NE(result.exitCode, -1) << "python3 did not run";
  std::map<std::string, std::vector<std::string>> decoded;
  std::vector<std::string>* current = nullptr;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# malformed: ", 0) == 0 && current != nullptr) {
      current->push_back(line.substr(2));
    } else if (line.rfind("# ", 0) == 0) {
      current = &decoded[line.substr(2)];
    } else if (current != nullptr) {
      current->push_back(line);
    }
  }
  EXPECT_EQ(decoded.size(), streams.size()) << result.output.substr(0, 2000);
  return decoded;
}

TEST(FrameInteropTest, IndependentDecoderReadsEveryVersionWeWrite) {
  const uint16_t types[] = {CMD_DATA, CMD_BUDDY, CMD_DATA_STREAM, CMD_KEEPALIVEBEEP, 0x0123};
  const std::size_t sizes[] = {0, 1, 3, 1000, kMaxPayloadLength};
  ByteStreamBuffer stream;
  std::vector<std::string> expected;
  uint32_t round = 0;
  for (int version : {1, 2, 3}) {
    for (uint16_t type : types) {
      if (version == 1 && type > 0xFF) {
        continue;
      }
      for (std::size_t size : sizes) {
        ++round;
        const Bytes payload = size == 1 ? Bytes{0x01} : PseudoRandomBytes(size, round);
        const CCommand command(type, payload.data(), payload.size());
        const uint8_t flags = static_cast<uint8_t>(round % 8);
        const bool carries = round % 2 == 0;
        const uint32_t cn = 0x01020304u * round;
        const uint32_t an = round;
        std::ostringstream line;
        line << "v=" << version << " type=" << type;
        if (version == 1) {
          ASSERT_TRUE(WriteCommand(command, stream));
          line << " flags=0 cn=0 an=0 hascn=0 hasan=0 sub=";
        } else {
          const auto header =
              CCommandHeaderWrapper::Build(type, static_cast<uint32_t>(size), cn, an, flags, carries, version);
          ASSERT_TRUE(WriteCommandFrame(command, header, stream));
          line << " flags=" << int(flags) << " cn=" << cn << " an=" << an << " hascn=" << carries << " hasan=1 sub="
               << (version == 3 ? NumbersSubHeaderHex(cn, an, carries) : "");
        }
        line << " payload=" << ksstd::testing::LowerHex(payload);
        expected.push_back(line.str());
      }
    }
  }
  const auto lines = DecodeWithPython({{"stream", Contents(stream)}})["stream"];
  ASSERT_EQ(lines.size(), expected.size()) << (lines.empty() ? "" : lines.back());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i], expected[i]) << "frame " << i;
  }
}

// Headers received from a peer and written again: an overlong sub-header
// and a version-2 header tail must not make the forwarded frame unreadable.
TEST(FrameInteropTest, ForwardedPeerHeadersStayWellFormed) {
  const struct {
    const char* received;
    const char* expected;
  } cases[] = {
      {"5633 5A00 0100 0600 2000 0206 AABBCCDDEEFF 010C 09000000 07000000 0300 0000 42",
       "v=3 type=90 flags=3 cn=9 an=7 hascn=1 hasan=1 sub=1:090000000700000003000000,2:aabbccdd payload=42"},
      {"1130 5A00 01000000 05000000 07000000 1B000000 1C000000 01020304 80",
       "v=2 type=90 flags=3 cn=5 an=7 hascn=1 hasan=1 sub= payload=01"},
  };
  std::map<std::string, Bytes> forwarded;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].received);
    CommandStreamParser parser;
    const Bytes received = ksstd::testing::FromHex(cases[i].received);
    parser.Append(received.data(), received.size());
    CCommand command;
    ASSERT_FALSE(parser.Parse(command));
    ByteStreamBuffer out;
    ASSERT_TRUE(WriteCommandFrame(command, *command.GetHeader(), out));
    forwarded["case" + std::to_string(i)] = Contents(out);
  }
  auto decoded = DecodeWithPython(forwarded);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(decoded["case" + std::to_string(i)], std::vector<std::string>{cases[i].expected}) << cases[i].received;
  }
}

// The decoder itself must refuse what the format forbids, or the checks
// above would prove nothing.
TEST(FrameInteropTest, IndependentDecoderRefusesMalformedFrames) {
  const std::map<std::string, Bytes> malformed{
      {"subheader-past-header", ksstd::testing::FromHex("5633 5A00 0100 0600 0E00 010C 09000000 07000000 0300 0000 42")},
      {"truncated-payload", ksstd::testing::FromHex("1724 5A 0200 80")},
      {"wrong-magic", ksstd::testing::FromHex("FFFF 0000")},
  };
  for (const auto& [name, lines] : DecodeWithPython(malformed)) {
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(lines[0].rfind("malformed:", 0), 0u) << name << ": " << lines[0];
  }
}

}  // namespace
}  // namespace ksasiolib
