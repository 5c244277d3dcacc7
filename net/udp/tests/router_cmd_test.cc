#include "net/udp/router_cmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/little_endian.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "net/transport/bit_scramble.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "wire/bcommand.h"

namespace ksasiolib::router_cmd_test {
namespace {

using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

constexpr uint64_t kBigId = 0x1'0000'0005ULL;

Bytes Pattern(std::size_t n, unsigned seed = 7) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>((i * 31 + seed) & 0xFF);
  return bytes;
}

Bytes DataOf(const CCommand& command) {
  const auto [length, p] = command.GetData();
  return p ? Bytes(p, p + length) : Bytes{};
}

RouterCmdWrapper HeaderOf(const CCommand& command) {
  auto header = RouterCmdWrapper::Deserialize(command);
  EXPECT_TRUE(header.has_value());
  return header.value_or(RouterCmdWrapper{});
}

Bytes ChunkDataOf(const CCommand& command) {
  const RouterCmdWrapper header = HeaderOf(command);
  const Bytes data = DataOf(command);
  const auto start = data.begin() + header.headerLength + header.offsetToData;
  return Bytes(start, start + header.lengthOfData);
}

// A chunk command as a peer may send it: any header values, `gap` bytes
// between header and data, `surplus` bytes after the data.
struct ChunkFields {
  uint64_t sender = 11;
  uint64_t target = 22;
  uint32_t sequence = 100;
  uint16_t flags = kRouterCmdFirstChunk | kRouterCmdLastChunk;
  uint16_t type = kRouterCmdTypeBCommand;
  Bytes data = {1, 2, 3};
  bool longForm = true;
  uint16_t gap = 0;
  std::size_t surplus = 0;
};

CCommand MakeChunk(const ChunkFields& fields) {
  RouterCmdWrapper header;
  header.commandType = fields.type;
  header.lengthOfData = static_cast<uint16_t>(fields.data.size());
  header.offsetToData = fields.gap;
  header.flags = fields.flags;
  header.sequenceNumber = fields.sequence;
  header.senderID = fields.sender;
  header.targetID = fields.target;
  const std::size_t headerLength = fields.longForm ? kRouterCmdLongHeaderLength : kRouterCmdShortHeaderLength;
  Bytes bytes(headerLength + fields.gap, 0xEE);
  header.SerializeTo(bytes.data(), fields.longForm);
  ksstd::StoreLittleEndian<uint16_t>(bytes.data() + (fields.longForm ? 6 : 18), fields.gap);
  bytes.insert(bytes.end(), fields.data.begin(), fields.data.end());
  bytes.insert(bytes.end(), fields.surplus, 0xCC);
  return CCommand(CMD_ROUTERCMD, bytes.data(), bytes.size(), fields.longForm ? 1 : 0);
}

// A raw code-60 command in the given form.
CCommand RawCommand(const Bytes& bytes, bool longForm) {
  return CCommand(CMD_ROUTERCMD, bytes.data(), bytes.size(), longForm ? 1 : 0);
}

// The type-2/3 payload form: u16 code, u32 length, data; data of codes that
// travel scrambled is scrambled unless `unscrambled`.
Bytes EncodeInner(const std::vector<std::pair<uint16_t, Bytes>>& commands, bool unscrambled) {
  Bytes out;
  for (const auto& [code, data] : commands) {
    unsigned char prefix[6];
    ksstd::StoreLittleEndian<uint16_t>(prefix, code);
    ksstd::StoreLittleEndian<uint32_t>(prefix + 2, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), prefix, prefix + 6);
    Bytes body = data;
    if (!unscrambled && NeedsBitScramble(code)) BitScramble(body.data(), body.size());
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

std::vector<CCommand> SplitPlain(const Bytes& payload, uint64_t sender = 11, uint64_t target = 22,
                                 bool longHeader = true, uint16_t type = kRouterCmdTypeBCommand,
                                 bool scrambled = true, uint32_t cap = kRouterCmdNoChunkCap) {
  return RouterCmd::Split(payload.data(), payload.size(), static_cast<int64_t>(target), static_cast<int64_t>(sender),
                          type, nullptr, longHeader, 1, milliseconds(0), cap, scrambled);
}

std::string ThrownBy(RouterCmd& router, const CCommand& command) {
  try {
    router.AddCCommand(command);
  } catch (const ksstd::CException& e) {
    return e.what();
  }
  return "";
}

struct AckCall {
  uint32_t sequence;
  int64_t target;
  uint32_t countdown;
  milliseconds timeout;
  RouterCmdCompletion completion;
};

class FakeAckRegistry : public IRouterCmdAckRegistry {
 public:
  void AddAckHandler(uint32_t sequenceNumber, int64_t targetId, uint32_t ackCountdown, milliseconds ackTimeout,
                     RouterCmdCompletion completion) override {
    calls.push_back({sequenceNumber, targetId, ackCountdown, ackTimeout, std::move(completion)});
  }
  std::vector<AckCall> calls;
};

class RouterCmdTest : public ::testing::Test {
 protected:
  void TearDown() override { SetRouterCmdAckRegistry(nullptr); }

  ksstd::testing::CapturingLog m_Log{kslogging::Verbose};
  RouterCmd m_Router;
};

// ---------------------------------------------------------------------------
// Sending

TEST_F(RouterCmdTest, SeventyThousandBytesWithLongHeaderGiveThreeChunksAndWaitForTheAck) {
  auto registry = std::make_shared<FakeAckRegistry>();
  SetRouterCmdAckRegistry(registry);
  const Bytes payload = Pattern(70000);
  int completions = 0;
  const auto chunks = RouterCmd::Split(
      payload.data(), payload.size(), 22, 11, kRouterCmdTypeBCommand,
      [&](uint32_t, int64_t, const ksstd::ByteArrayTuple&) { ++completions; }, true, 3, milliseconds(12000),
      kRouterCmdNoChunkCap, true);

  ASSERT_EQ(chunks.size(), 3u);
  const std::vector<uint16_t> lengths = {32736, 32736, 4528};
  const std::vector<uint16_t> flags = {kRouterCmdFirstChunk, 0,
                                       kRouterCmdLastChunk | kRouterCmdAckRequested | kRouterCmdNoRouteReplyRequested};
  const uint32_t first = HeaderOf(chunks[0]).sequenceNumber;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    const RouterCmdWrapper header = HeaderOf(chunks[i]);
    EXPECT_EQ(chunks[i].GetType(), CMD_ROUTERCMD);
    EXPECT_TRUE(chunks[i].HasLargeHeader());
    EXPECT_EQ(chunks[i].GetLength(), 32u + lengths[i]);
    EXPECT_EQ(header.headerLength, 32);
    EXPECT_EQ(header.lengthOfData, lengths[i]);
    EXPECT_EQ(header.offsetToData, 0);
    EXPECT_EQ(header.flags, flags[i]);
    EXPECT_EQ(header.sequenceNumber, first + i);
    EXPECT_EQ(header.commandType, kRouterCmdTypeBCommand);
    EXPECT_EQ(header.senderID, 11u);
    EXPECT_EQ(header.targetID, 22u);
  }

  ASSERT_EQ(registry->calls.size(), 1u);
  EXPECT_EQ(registry->calls[0].sequence, first + 2);
  EXPECT_EQ(registry->calls[0].target, 22);
  EXPECT_EQ(registry->calls[0].countdown, 3u);
  EXPECT_EQ(registry->calls[0].timeout, milliseconds(12000));
  EXPECT_EQ(completions, 0);

  EXPECT_FALSE(m_Router.AddCCommand(chunks[0]));
  EXPECT_FALSE(m_Router.AddCCommand(chunks[1]));
  EXPECT_TRUE(m_Router.AddCCommand(chunks[2]));
  ASSERT_NE(m_Router.NextCompleted(), nullptr);
  EXPECT_EQ(m_Router.NextCompleted()->bytes, payload);
  EXPECT_EQ(m_Router.NextCompleted()->lastSequenceNumber, first + 2);
  EXPECT_EQ(m_Router.StreamCount(), 0u);
}

TEST_F(RouterCmdTest, SplitSizesChunksByHeaderFormAndCap) {
  struct Case {
    const char* name;
    std::size_t payload;
    bool longHeader;
    uint32_t cap;
    std::vector<uint16_t> lengths;
  };
  const Case cases[] = {
      {"short header, no cap", 70000, false, kRouterCmdNoChunkCap, {32744, 32744, 4512}},
      {"cap below the minimum counts as 1024", 3000, true, 500, {1024, 1024, 952}},
      {"cap between minimum and maximum", 5000, false, 2000, {2000, 2000, 1000}},
      {"exactly one long chunk", 32736, true, kRouterCmdNoChunkCap, {32736}},
      {"one byte over one long chunk", 32737, true, kRouterCmdNoChunkCap, {32736, 1}},
      {"a few bytes", 10, false, kRouterCmdNoChunkCap, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = Pattern(c.payload);
    const auto chunks = SplitPlain(payload, 11, 22, c.longHeader, kRouterCmdTypeBCommand, true, c.cap);
    ASSERT_EQ(chunks.size(), c.lengths.size());
    const uint32_t first = HeaderOf(chunks[0]).sequenceNumber;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const RouterCmdWrapper header = HeaderOf(chunks[i]);
      EXPECT_EQ(chunks[i].HasLargeHeader(), c.longHeader);
      EXPECT_EQ(header.headerLength, c.longHeader ? 32 : 24);
      EXPECT_EQ(header.lengthOfData, c.lengths[i]);
      EXPECT_EQ(header.sequenceNumber, first + i);
      uint16_t expected = 0;
      if (i == 0) expected |= kRouterCmdFirstChunk;
      if (i + 1 == chunks.size()) expected |= kRouterCmdLastChunk;
      EXPECT_EQ(header.flags, expected);
    }
    RouterCmd router;
    EXPECT_TRUE(router.AddCCommands(chunks));
    ASSERT_EQ(router.CompletedCount(), 1u);
    EXPECT_EQ(router.NextCompleted()->bytes, payload);
  }
}

TEST_F(RouterCmdTest, SplitOfNothingGivesNoChunksAndFailsTheCompletion) {
  std::vector<uint32_t> results;
  const auto chunks = RouterCmd::Split(
      nullptr, 0, 22, 11, kRouterCmdTypeBCommand,
      [&](uint32_t result, int64_t, const ksstd::ByteArrayTuple&) { results.push_back(result); }, true, 1,
      milliseconds(0), kRouterCmdNoChunkCap, true);
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(results, std::vector<uint32_t>{kRouterCmdUnknownError});
}

TEST_F(RouterCmdTest, CompletionWithoutAckMapRunsOnceAsFailed) {
  std::vector<std::pair<uint32_t, int64_t>> results;
  const auto chunks = RouterCmd::Create(
      ksbcommand::BCommand(3, 7), 22, 11,
      [&](uint32_t result, int64_t sender, const ksstd::ByteArrayTuple&) { results.emplace_back(result, sender); },
      false, 1, milliseconds(12000), kRouterCmdNoChunkCap);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(HeaderOf(chunks[0]).flags, kRouterCmdFirstChunk | kRouterCmdLastChunk | kRouterCmdAckRequested |
                                           kRouterCmdNoRouteReplyRequested);
  EXPECT_EQ(results, (std::vector<std::pair<uint32_t, int64_t>>{{kRouterCmdUnknownError, 22}}));
  EXPECT_TRUE(m_Log.Contains(L"RouterCmd::Split(): No acknowledgement map", kslogging::Warning));
}

TEST_F(RouterCmdTest, UnscrambledFlagOnEveryChunkWhenInnerDataIsPlain) {
  const auto chunks = SplitPlain(Pattern(40000), 11, 22, true, kRouterCmdTypeCCommandList, false);
  ASSERT_EQ(chunks.size(), 2u);
  for (const CCommand& chunk : chunks) {
    EXPECT_NE(HeaderOf(chunk).flags & kRouterCmdUnscrambled, 0);
    EXPECT_EQ(HeaderOf(chunk).commandType, kRouterCmdTypeCCommandList);
  }
  for (const CCommand& chunk : SplitPlain(Pattern(40000))) {
    EXPECT_EQ(HeaderOf(chunk).flags & kRouterCmdUnscrambled, 0);
  }
}

TEST_F(RouterCmdTest, BCommandTravelsThroughChunksAndBack) {
  ksbcommand::BCommand sent(9, 15);
  const Bytes big = Pattern(50000, 3);
  sent.SetParam(1, big.data(), big.size());
  sent.SetParamUInt(2, 0xDEADBEEF);
  for (const bool longHeader : {true, false}) {
    SCOPED_TRACE(longHeader);
    const auto chunks = RouterCmd::Create(sent, 22, 11, nullptr, longHeader, 1, milliseconds(0), 4096);
    EXPECT_EQ(chunks.size(), (sent.GetSerializedSize() + 4095) / 4096);
    EXPECT_TRUE(m_Router.AddCCommands(chunks));
    ksbcommand::BCommand received;
    ASSERT_TRUE(m_Router.DeserializeBCmd(received));
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(received.GetCommandClass(), 15);
    EXPECT_EQ(m_Router.CompletedCount(), 0u);
    EXPECT_EQ(m_Router.BufferedBytes(), 0u);
  }
}

// IDs that do not fit 32 bits must not travel as 0: such chunks take the
// long header even where the short one was asked for.
TEST_F(RouterCmdTest, IdsAreWrittenInFull) {
  struct Case {
    uint64_t sender;
    uint64_t target;
    bool askLong;
    bool expectLong;
  };
  const Case cases[] = {
      {11, 22, false, false},
      {0xFFFFFFFF, 0xFFFFFFFF, false, false},
      {kBigId, 22, false, true},
      {11, kBigId, false, true},
      {kBigId, kBigId + 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    SCOPED_TRACE(c.target);
    const auto chunks = SplitPlain(Pattern(100), c.sender, c.target, c.askLong);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].HasLargeHeader(), c.expectLong);
    const RouterCmdWrapper header = HeaderOf(chunks[0]);
    EXPECT_EQ(header.senderID, c.sender);
    EXPECT_EQ(header.targetID, c.target);
    const auto addressing = ReadRouterCmdAddressing(chunks[0]);
    ASSERT_TRUE(addressing.has_value());
    EXPECT_EQ(addressing->senderId, static_cast<int64_t>(c.sender));
    EXPECT_EQ(addressing->targetId, static_cast<int64_t>(c.target));
  }
}

TEST_F(RouterCmdTest, ChangeHeaderSizeReencodesAndKeepsThePayload) {
  const Bytes payload = Pattern(5000);
  // A received chunk with a gap after its header and surplus bytes.
  const CCommand longChunk = MakeChunk({.sequence = 5, .flags = kRouterCmdFirstChunk, .data = payload, .gap = 8,
                                        .surplus = 3});

  const CCommand shortChunk = RouterCmd::ChangeHeaderSize(longChunk, false);
  EXPECT_FALSE(shortChunk.HasLargeHeader());
  EXPECT_EQ(shortChunk.GetLength(), 24u + payload.size());
  RouterCmdWrapper header = HeaderOf(shortChunk);
  EXPECT_EQ(header.headerLength, 24);
  EXPECT_EQ(header.offsetToData, 0);
  EXPECT_EQ(header.sequenceNumber, 5u);
  EXPECT_EQ(header.flags, kRouterCmdFirstChunk);
  EXPECT_EQ(header.senderID, 11u);
  EXPECT_EQ(header.targetID, 22u);
  EXPECT_EQ(ChunkDataOf(shortChunk), payload);

  const CCommand backToLong = RouterCmd::ChangeHeaderSize(shortChunk, true);
  EXPECT_TRUE(backToLong.HasLargeHeader());
  EXPECT_EQ(HeaderOf(backToLong).headerLength, 32);
  EXPECT_EQ(ChunkDataOf(backToLong), payload);

  // Already in the requested form: unchanged.
  EXPECT_EQ(DataOf(RouterCmd::ChangeHeaderSize(longChunk, true)), DataOf(longChunk));

  // The list form converts each in order.
  const auto list = RouterCmd::ChangeHeaderSize(SplitPlain(Pattern(40000)), false);
  ASSERT_EQ(list.size(), 2u);
  RouterCmd router;
  EXPECT_TRUE(router.AddCCommands(list));
  EXPECT_EQ(router.NextCompleted()->bytes, Pattern(40000));
}

TEST_F(RouterCmdTest, ChangeHeaderSizeLeavesWhatItCannotConvert) {
  struct Case {
    const char* name;
    CCommand command;
  };
  Bytes noHeader(10, 0);
  CCommand truncated = MakeChunk({.data = Pattern(100)});
  const Bytes truncatedBytes = DataOf(truncated);
  const Bytes cut(truncatedBytes.begin(), truncatedBytes.end() - 1);
  const Case cases[] = {
      {"big sender ID stays long", MakeChunk({.sender = kBigId, .data = Pattern(100)})},
      {"big target ID stays long", MakeChunk({.target = kBigId, .data = Pattern(100)})},
      {"no header", RawCommand(noHeader, true)},
      {"data shorter than announced", RawCommand(cut, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CCommand converted = RouterCmd::ChangeHeaderSize(c.command, false);
    EXPECT_TRUE(converted.HasLargeHeader());
    EXPECT_EQ(DataOf(converted), DataOf(c.command));
  }
}

// ---------------------------------------------------------------------------
// Reading the wrapper header

TEST_F(RouterCmdTest, WrapperRefusesHeadersThatDoNotFitTheCommand) {
  struct Case {
    const char* name;
    bool longForm;
    std::size_t size;
    uint16_t headerLength;
    const wchar_t* logged;  // null: nothing logged
  };
  const Case cases[] = {
      {"shorter than the long form", true, 31, 32, nullptr},
      {"shorter than the short form", false, 23, 24, nullptr},
      {"long form claims 24", true, 40, 24, L"RouterCmdWrapper::Deserialize: Header too short 24 < 32"},
      {"short form claims 20", false, 40, 20, L"RouterCmdWrapper::Deserialize: Header too short 20 < 24"},
      {"header beyond the data", true, 40, 48, L"RouterCmdWrapper::Deserialize: Not enough data for header 48 > 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    Bytes bytes(c.size, 0);
    if (c.size >= 2) ksstd::StoreLittleEndian<uint16_t>(bytes.data(), c.headerLength);
    const CCommand command = RawCommand(bytes, c.longForm);
    EXPECT_FALSE(RouterCmdWrapper::Deserialize(command).has_value());
    EXPECT_FALSE(ReadRouterCmdAddressing(command).has_value());
    EXPECT_EQ(ThrownBy(m_Router, command), "Command too short");
    if (c.logged) {
      EXPECT_TRUE(m_Log.Contains(c.logged, kslogging::Warning));
    } else {
      EXPECT_FALSE(m_Log.Contains(L"RouterCmdWrapper::Deserialize"));
    }
  }
  EXPECT_EQ(RouterCmd::GetSequenceNumber(RawCommand(Bytes(4, 0), true)), 0u);
}

TEST_F(RouterCmdTest, LongFormIdsNegativeAsSignedReadAsZero) {
  CCommand chunk = MakeChunk({.sender = 0x8000'0000'0000'0001ULL, .target = 0xFFFF'FFFF'FFFF'FFFFULL});
  const RouterCmdWrapper header = HeaderOf(chunk);
  EXPECT_EQ(header.senderID, 0u);
  EXPECT_EQ(header.targetID, 0u);
  EXPECT_EQ(RouterCmd::GetSequenceNumber(chunk), 100u);
}

// ---------------------------------------------------------------------------
// Receiving

TEST_F(RouterCmdTest, RefusedChunksThrowAndResetOnlyTheirSender) {
  struct Case {
    const char* name;
    std::vector<ChunkFields> before;  // accepted first
    ChunkFields refused;
    std::string error;
  };
  const ChunkFields start{.sequence = 10, .flags = kRouterCmdFirstChunk};
  const ChunkFields second{.sequence = 11, .flags = 0};
  const Case cases[] = {
      {"no first chunk", {}, {.sequence = 11, .flags = 0}, "First chunk is missing from big command"},
      {"no first chunk, last", {}, {.sequence = 11, .flags = kRouterCmdLastChunk},
       "First chunk is missing from big command"},
      {"gap", {start}, {.sequence = 12, .flags = 0}, "Chunk is missing from big command"},
      {"far behind", {start, second}, {.sequence = static_cast<uint32_t>(10 - 0x10000), .flags = 0}, "Chunk is missing from big command"},
      {"repeat of the first without its flag", {start, second}, {.sequence = 10, .flags = 0},
       "Chunk is missing from big command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterCmd router;
    // Another sender's stream must survive every refusal.
    router.AddCCommand(MakeChunk({.sender = 99, .sequence = 500, .flags = kRouterCmdFirstChunk}));
    for (const ChunkFields& fields : c.before) EXPECT_FALSE(router.AddCCommand(MakeChunk(fields)));
    EXPECT_EQ(ThrownBy(router, MakeChunk(c.refused)), c.error);
    EXPECT_EQ(router.StreamCount(), 1u);
    EXPECT_EQ(router.BufferedBytes(), 3u);
    // The sender can start over.
    EXPECT_FALSE(router.AddCCommand(MakeChunk({.sequence = 20, .flags = kRouterCmdFirstChunk})));
    EXPECT_TRUE(router.AddCCommand(MakeChunk({.sequence = 21, .flags = kRouterCmdLastChunk, .data = {4}})));
    EXPECT_EQ(router.NextCompleted()->bytes, (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(router.AddCCommand(MakeChunk({.sender = 99, .sequence = 501, .flags = kRouterCmdLastChunk})));
    EXPECT_EQ(router.CompletedCount(), 2u);
  }
}

TEST_F(RouterCmdTest, TruncatedChunksAreRefusedWithoutReadingPastTheirEnd) {
  for (const bool longForm : {true, false}) {
    SCOPED_TRACE(longForm);
    const Bytes whole = DataOf(MakeChunk({.data = Pattern(300), .longForm = longForm, .gap = 4}));
    // Every cut inside the gap or the data; the command's buffer is exactly
    // the cut, so a read past it shows under the address sanitizer.
    const std::size_t headerLength = longForm ? 32 : 24;
    for (std::size_t size = headerLength; size < whole.size(); size += 37) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_EQ(ThrownBy(m_Router, RawCommand(cut, longForm)), "Not enough data for offsetToData and lengthOfData");
    }
    EXPECT_EQ(m_Router.CompletedCount(), 0u);
  }
}

TEST_F(RouterCmdTest, DuplicatesAreDroppedWithoutDisturbingTheStream) {
  const Bytes a = {1, 1}, b = {2, 2}, c = {3, 3};
  EXPECT_FALSE(m_Router.AddCCommand(MakeChunk({.sequence = 0xFFFFFFFE, .flags = kRouterCmdFirstChunk, .data = a})));
  EXPECT_FALSE(m_Router.AddCCommand(MakeChunk({.sequence = 0xFFFFFFFF, .flags = 0, .data = b})));
  // Repeats of both chunks taken so far, the middle one across the wrap.
  EXPECT_FALSE(m_Router.AddCCommand(MakeChunk({.sequence = 0xFFFFFFFF, .flags = 0, .data = b})));
  EXPECT_FALSE(m_Router.AddCCommand(MakeChunk({.sequence = 0xFFFFFFFE, .flags = kRouterCmdFirstChunk, .data = a})));
  EXPECT_EQ(m_Log.Count(L"RouterCmd::AddCCommand(): Received duplicate Command. Discard 2 Bytes."), 2u);
  EXPECT_TRUE(m_Router.AddCCommand(MakeChunk({.sequence = 0, .flags = kRouterCmdLastChunk, .data = c})));
  EXPECT_EQ(m_Router.NextCompleted()->bytes, (Bytes{1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(m_Router.CompletedCount(), 1u);
}

TEST_F(RouterCmdTest, NewFirstChunkDiscardsTheUnfinishedPayload) {
  EXPECT_FALSE(m_Router.AddCCommand(MakeChunk({.sequence = 1, .flags = kRouterCmdFirstChunk, .data = Pattern(40)})));
  EXPECT_FALSE(m_Router.AddCCommand(MakeChunk({.sequence = 7, .flags = kRouterCmdFirstChunk, .data = {9}})));
  EXPECT_TRUE(m_Log.Contains(L"Received beginning of new stream, but previous was not finished. Discard old data "
                             L"(40 Bytes).",
                             kslogging::Warning));
  EXPECT_TRUE(m_Router.AddCCommand(MakeChunk({.sequence = 8, .flags = kRouterCmdLastChunk, .data = {8}})));
  EXPECT_EQ(m_Router.NextCompleted()->bytes, (Bytes{9, 8}));
  EXPECT_EQ(m_Router.BufferedBytes(), 2u);
}

TEST_F(RouterCmdTest, SingleChunkPayloadLeavesTheStreamOfItsSenderAlone) {
  EXPECT_FALSE(m_Router.AddCCommand(MakeChunk({.sequence = 1, .flags = kRouterCmdFirstChunk, .data = {1}})));
  EXPECT_TRUE(m_Router.AddCCommand(MakeChunk({.sequence = 50, .data = {5}})));
  EXPECT_TRUE(m_Router.AddCCommand(MakeChunk({.sequence = 2, .flags = kRouterCmdLastChunk, .data = {2}})));
  ASSERT_EQ(m_Router.CompletedCount(), 2u);
  EXPECT_EQ(m_Router.NextCompleted()->bytes, Bytes{5});
  ksbcommand::BCommand ignored;
  m_Router.DeserializeBCmd(ignored);
  EXPECT_EQ(m_Router.NextCompleted()->bytes, (Bytes{1, 2}));
}

TEST_F(RouterCmdTest, OffsetAndSurplusAroundTheChunkData) {
  EXPECT_TRUE(m_Router.AddCCommand(MakeChunk({.data = {7, 8}, .longForm = false, .gap = 5, .surplus = 4})));
  EXPECT_EQ(m_Router.NextCompleted()->bytes, (Bytes{7, 8}));
  EXPECT_TRUE(m_Log.Contains(L"RouterCmd::AddCCommand(): Data remaining (4 Bytes)", kslogging::Error));
}

// Every payload that completes is handed out once, in order, even when the
// next completes before the previous was taken.
TEST_F(RouterCmdTest, EveryCompletedPayloadIsDeliveredExactlyOnce) {
  std::vector<CCommand> chunks;
  std::vector<Bytes> payloads;
  for (unsigned i = 0; i < 3; ++i) {
    payloads.push_back(Pattern(40000 + i, i));
    const auto split = SplitPlain(payloads.back(), 100 + i);
    chunks.insert(chunks.end(), split.begin(), split.end());
  }
  // Interleave: first chunks of all senders, then the last chunks.
  std::vector<CCommand> interleaved = {chunks[0], chunks[2], chunks[4], chunks[1], chunks[3], chunks[5]};
  EXPECT_TRUE(m_Router.AddCCommands(interleaved));
  // One whole payload more from one of them.
  EXPECT_TRUE(m_Router.AddCCommands(SplitPlain(Pattern(10, 9), 101)));
  payloads.push_back(Pattern(10, 9));

  ASSERT_EQ(m_Router.CompletedCount(), 4u);
  const std::vector<uint64_t> senders = {100, 101, 102, 101};
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(m_Router.NextCompleted(), nullptr);
    EXPECT_EQ(m_Router.NextCompleted()->senderID, senders[i]);
    EXPECT_EQ(m_Router.NextCompleted()->bytes, payloads[i]);
    std::vector<CCommand> ignored;
    m_Router.DeserializeCCmds(ignored);
  }
  EXPECT_EQ(m_Router.CompletedCount(), 0u);
  EXPECT_EQ(m_Router.BufferedBytes(), 0u);
  ksbcommand::BCommand none;
  EXPECT_FALSE(m_Router.DeserializeBCmd(none));
  EXPECT_TRUE(m_Log.Contains(L"RouterCmd::DeserializeBCmd(): command not finished", kslogging::Error));
}

// ---------------------------------------------------------------------------
// Limits

TEST_F(RouterCmdTest, StalestStreamIsDroppedWhenTooManySendersAreUnfinished) {
  RouterCmd router(RouterCmdLimits{.maxStreams = 3});
  for (uint64_t sender = 1; sender <= 3; ++sender) {
    router.AddCCommand(MakeChunk({.sender = sender, .sequence = 10, .flags = kRouterCmdFirstChunk}));
  }
  // Sender 1 goes on, so sender 2 is now the stalest.
  router.AddCCommand(MakeChunk({.sender = 1, .sequence = 11, .flags = 0}));
  router.AddCCommand(MakeChunk({.sender = 4, .sequence = 10, .flags = kRouterCmdFirstChunk}));
  EXPECT_EQ(router.StreamCount(), 3u);
  EXPECT_EQ(router.DroppedStreams(), 1u);
  EXPECT_TRUE(m_Log.Contains(L"dropping the one from 2 (3 Bytes", kslogging::Warning));
  EXPECT_EQ(ThrownBy(router, MakeChunk({.sender = 2, .sequence = 11, .flags = kRouterCmdLastChunk})),
            "First chunk is missing from big command");
  for (const uint64_t sender : {1u, 3u, 4u}) {
    EXPECT_TRUE(router.AddCCommand(
        MakeChunk({.sender = sender, .sequence = sender == 1 ? 12u : 11u, .flags = kRouterCmdLastChunk})));
  }
  EXPECT_EQ(router.CompletedCount(), 3u);
}

TEST_F(RouterCmdTest, PayloadLargerThanTheLimitIsRefused) {
  RouterCmd router(RouterCmdLimits{.maxPayloadBytes = 50000});
  const auto chunks = SplitPlain(Pattern(60000));
  EXPECT_FALSE(router.AddCCommand(chunks[0]));
  EXPECT_EQ(ThrownBy(router, chunks[1]), "Command too large");
  EXPECT_EQ(router.StreamCount(), 0u);
  EXPECT_EQ(router.BufferedBytes(), 0u);
  EXPECT_TRUE(router.AddCCommands(SplitPlain(Pattern(50000))));

  RouterCmd tiny(RouterCmdLimits{.maxPayloadBytes = 2});
  EXPECT_EQ(ThrownBy(tiny, MakeChunk({})), "Command too large");
}

TEST_F(RouterCmdTest, TotalBytesHeldAreBounded) {
  RouterCmd router(RouterCmdLimits{.maxTotalBytes = 100});
  router.AddCCommand(MakeChunk({.sender = 1, .sequence = 1, .flags = kRouterCmdFirstChunk, .data = Pattern(40)}));
  router.AddCCommand(MakeChunk({.sender = 2, .sequence = 1, .flags = kRouterCmdFirstChunk, .data = Pattern(40)}));
  // 30 more for sender 2 do not fit: sender 1's stream goes.
  router.AddCCommand(MakeChunk({.sender = 2, .sequence = 2, .flags = 0, .data = Pattern(30)}));
  EXPECT_EQ(router.StreamCount(), 1u);
  EXPECT_EQ(router.DroppedStreams(), 1u);
  EXPECT_EQ(router.BufferedBytes(), 70u);
  // Completed payloads count too; a stream that cannot fit beside them is refused.
  EXPECT_TRUE(router.AddCCommand(MakeChunk({.sender = 2, .sequence = 3, .flags = kRouterCmdLastChunk,
                                            .data = Pattern(20)})));
  EXPECT_EQ(router.BufferedBytes(), 90u);
  EXPECT_EQ(ThrownBy(router, MakeChunk({.sender = 3, .data = Pattern(11)})), "Too much data waiting");
  router.AddCCommand(MakeChunk({.sender = 3, .sequence = 1, .flags = kRouterCmdFirstChunk, .data = Pattern(5)}));
  EXPECT_EQ(ThrownBy(router, MakeChunk({.sender = 3, .sequence = 2, .flags = 0, .data = Pattern(6)})),
            "Too much data waiting");
  EXPECT_EQ(router.StreamCount(), 0u);
  EXPECT_EQ(router.CompletedCount(), 1u);
  EXPECT_EQ(router.NextCompleted()->bytes.size(), 90u);
}

TEST_F(RouterCmdTest, CompletedPayloadsWaitingAreBounded) {
  RouterCmd router(RouterCmdLimits{.maxCompleted = 2});
  EXPECT_TRUE(router.AddCCommand(MakeChunk({.sequence = 1})));
  EXPECT_TRUE(router.AddCCommand(MakeChunk({.sequence = 2})));
  EXPECT_EQ(ThrownBy(router, MakeChunk({.sequence = 3})), "Too many completed commands waiting");
  router.AddCCommand(MakeChunk({.sender = 5, .sequence = 1, .flags = kRouterCmdFirstChunk}));
  EXPECT_EQ(ThrownBy(router, MakeChunk({.sender = 5, .sequence = 2, .flags = kRouterCmdLastChunk})),
            "Too many completed commands waiting");
  // What was already complete is still there.
  EXPECT_EQ(router.CompletedCount(), 2u);
  EXPECT_EQ(router.NextCompleted()->lastSequenceNumber, 1u);
  EXPECT_EQ(router.StreamCount(), 0u);
}

// ---------------------------------------------------------------------------
// Inner transport commands

TEST_F(RouterCmdTest, InnerCommandsAreDescrambledUnlessFlaggedPlain) {
  const Bytes data = Pattern(64);
  // CMD_SESSIONID travels scrambled, CMD_DATA_STREAM does not.
  const std::vector<std::pair<uint16_t, Bytes>> inner = {{CMD_SESSIONID, data}, {CMD_DATA_STREAM, data},
                                                         {CMD_UDP_HEARTBEAT, {}}};
  for (const bool unscrambled : {false, true}) {
    SCOPED_TRACE(unscrambled);
    EXPECT_TRUE(m_Router.AddCCommands(
        SplitPlain(EncodeInner(inner, unscrambled), 11, 22, true, kRouterCmdTypeCCommandList, !unscrambled)));
    std::vector<CCommand> commands;
    ASSERT_TRUE(m_Router.DeserializeCCmds(commands));
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].GetType(), CMD_SESSIONID);
    EXPECT_EQ(DataOf(commands[0]), data);
    EXPECT_EQ(commands[1].GetType(), CMD_DATA_STREAM);
    EXPECT_EQ(DataOf(commands[1]), data);
    EXPECT_EQ(commands[2].GetType(), CMD_UDP_HEARTBEAT);
    EXPECT_EQ(commands[2].GetLength(), 0u);

    EXPECT_TRUE(m_Router.AddCCommands(
        SplitPlain(EncodeInner(inner, unscrambled), 11, 22, false, kRouterCmdTypeCCommand, !unscrambled)));
    const auto one = m_Router.DeserializeCCmd();
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->GetType(), CMD_SESSIONID);
    EXPECT_EQ(DataOf(*one), data);
    EXPECT_EQ(m_Router.CompletedCount(), 0u);
  }
}

TEST_F(RouterCmdTest, MalformedPayloadsDeliverNothingAndAreGone) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  Bytes overlong = EncodeInner({{CMD_DATA_STREAM, {1, 2, 3}}, {CMD_DATA_STREAM, {4, 5, 6}}}, true);
  overlong.pop_back();
  Bytes shortPrefix = EncodeInner({{CMD_DATA_STREAM, {1}}}, true);
  shortPrefix.insert(shortPrefix.end(), {60, 0, 0});
  Bytes huge = EncodeInner({{CMD_DATA_STREAM, {1}}}, true);
  ksstd::StoreLittleEndian<uint32_t>(huge.data() + 2, 0xFFFFFFFF);
  const Case cases[] = {
      {"last record claims more than is left", overlong},
      {"prefix cut short", shortPrefix},
      {"length near 2^32", huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(m_Router.AddCCommands(SplitPlain(c.payload, 11, 22, true, kRouterCmdTypeCCommandList)));
    std::vector<CCommand> commands;
    EXPECT_FALSE(m_Router.DeserializeCCmds(commands));
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(m_Router.CompletedCount(), 0u);
  }
  EXPECT_TRUE(m_Router.AddCCommands(SplitPlain(huge, 11, 22, true, kRouterCmdTypeCCommand)));
  EXPECT_FALSE(m_Router.DeserializeCCmd().has_value());

  // Not a BCommand: refused, logged with a dump, and gone.
  const Bytes garbage = {1, 3, 200, 0xFF, 0xFF};
  EXPECT_TRUE(m_Router.AddCCommands(SplitPlain(garbage)));
  ksbcommand::BCommand command;
  EXPECT_FALSE(m_Router.DeserializeBCmd(command));
  EXPECT_TRUE(m_Log.Contains(L"RouterCmd::DeserializeBCmd(): Threw exception", kslogging::Verbose));
  EXPECT_TRUE(m_Log.Contains(L"RouterCmd::DeserializeBCmd():DumpBinaryData", kslogging::Verbose));
  EXPECT_EQ(m_Router.CompletedCount(), 0u);
  EXPECT_FALSE(m_Router.DeserializeCCmd().has_value());
  EXPECT_TRUE(m_Log.Contains(L"RouterCmd::DeserializeCCmd(): command not finished", kslogging::Error));
}

}  // namespace
}  // namespace ksasiolib::router_cmd_test
