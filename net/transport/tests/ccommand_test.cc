#include "net/transport/ccommand.h"
#include "net/transport/tests/transport_test_support.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/exception.h"
#include "base/testing/capturing_log.h"
#include "net/transport/byte_stream_buffer.h"
#include "net/transport/command_type.h"

namespace ksasiolib {
namespace {

using testing::Bytes;
using testing::Payload;

void ExpectThrowsWith(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const ksstd::CException& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(CCommandTest, DefaultCommandIsEmpty) {
  CCommand command;
  EXPECT_EQ(command.GetType(), 0);
  EXPECT_EQ(command.GetLength(), 0u);
  EXPECT_EQ(command.GetFlags(), 3);
  EXPECT_EQ(command.GetPriority(), 136u);
  EXPECT_EQ(command.GetMarker(), 0);
  EXPECT_EQ(command.GetHeader(), nullptr);
  EXPECT_TRUE(command.HasLargeHeader());
  const auto [remaining, data] = std::as_const(command).GetData(0);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(data, nullptr);
  ExpectThrowsWith([&] { std::as_const(command).GetData(1); }, "Accessing non-allocated data");
  EXPECT_FALSE(command.HasRoom(0, 0));
  EXPECT_FALSE(command.Append("x", 1));
}

TEST(CCommandTest, CopiedPayloadIsFullWhileZeroFilledPayloadIsWritable) {
  const Bytes bytes{1, 2, 3, 4};
  CCommand copied(CMD_DATA, bytes.data(), bytes.size());
  EXPECT_EQ(Payload(copied), bytes);
  EXPECT_FALSE(copied.Append("x", 1));

  CCommand zeroed(CMD_DATA, 4, 0);
  EXPECT_EQ(Payload(zeroed), Bytes(4, 0));
  EXPECT_FALSE(zeroed.HasLargeHeader());
  EXPECT_TRUE(zeroed.Append("\x07\x08", 2));
  EXPECT_TRUE(zeroed.Append("\x09", 1));
  EXPECT_FALSE(zeroed.Append("\x0A\x0B", 2));  // one byte left
  EXPECT_EQ(Payload(zeroed), (Bytes{7, 8, 9, 0}));

  EXPECT_EQ(zeroed.WriteAt("\x05", 1, 3), 4u);
  EXPECT_EQ(zeroed.WriteAt("\x05\x05", 2, 3), 0u);
  EXPECT_EQ(zeroed.WriteAt("\x05", 1, ~uint64_t{0}), 0u);  // no wrap-around
  EXPECT_EQ(Payload(zeroed), (Bytes{7, 8, 9, 5}));
}

TEST(CCommandTest, AssignReplacesPayloadAndResetsFlagsButKeepsHeaderAndMarker) {
  CCommand command(CMD_PING, 2);
  command.SetHeader(CCommandHeaderWrapper::Build(CMD_PING, 2, 1, 1, 3, true, 3));
  command.SetMarker(9);
  command.SetFlags(4);
  command.SetPriority(64);
  const Bytes bytes{5, 6, 7};
  command.Assign(CMD_DATA, bytes.data(), bytes.size());
  EXPECT_EQ(command.GetType(), CMD_DATA);
  EXPECT_EQ(Payload(command), bytes);
  EXPECT_FALSE(command.Append("x", 1));
  EXPECT_EQ(command.GetFlags(), 3);
  EXPECT_EQ(command.GetPriority(), 136u);
  EXPECT_EQ(command.GetMarker(), 9);
  ASSERT_NE(command.GetHeader(), nullptr);

  command.Assign(CMD_DATA, nullptr, 3);
  EXPECT_EQ(Payload(command), Bytes(3, 0));
  EXPECT_TRUE(command.Append("\x01\x02\x03", 3));

  command.Assign(CMD_DATA, nullptr, 0);
  EXPECT_EQ(std::as_const(command).GetData(0).second, nullptr);
  EXPECT_FALSE(command.HasRoom(0, 0));
}

TEST(CCommandTest, ReadingPastTheEndThrowsAndLeavesTheTargetAlone) {
  const Bytes bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const CCommand command(CMD_DATA, bytes.data(), bytes.size());
  Bytes out;
  command.ReadBytes(out, 2, 0);
  EXPECT_EQ(out, Bytes(bytes.begin() + 2, bytes.end()));
  out.clear();
  command.ReadBytes(out, 9, 1);
  EXPECT_EQ(out, Bytes{9});
  out.clear();
  command.ReadBytes(out, 10, 0);  // nothing left, nothing appended
  EXPECT_TRUE(out.empty());

  const struct {
    uint64_t offset, count;
  } outside[] = {{0, 11}, {10, 1}, {11, 0}, {1, ~uint64_t{0}}};
  for (const auto& c : outside) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.count);
    ExpectThrowsWith([&] { command.ReadBytes(out, c.offset, c.count); }, "Not enough bytes to copy");
    EXPECT_TRUE(out.empty());
    ByteStreamBuffer stream;
    ExpectThrowsWith([&] { command.CopyToStream(stream, c.offset, c.count); }, "Not enough bytes to copy");
    EXPECT_EQ(stream.Size(), 0u);
  }
  ByteStreamBuffer stream;
  command.CopyToStream(stream, 8, 0);
  EXPECT_EQ(Bytes(stream.Data(), stream.Data() + stream.Size()), (Bytes{8, 9}));
}

TEST(CCommandTest, CopiesAreDeepIncludingHeaderAndSubHeaders) {
  const Bytes bytes{1, 2, 3};
  CCommand original(CMD_DATA, bytes.data(), bytes.size());
  original.SetHeader(CCommandHeaderWrapper::Build(CMD_DATA, 3, 11, 12, 3, true, 3));
  original.SetMarker(4);

  CCommand copy(original);
  copy.GetData(0).second[0] = 0xEE;
  const unsigned char changed[12] = {0xFF, 0, 0, 0};
  const_cast<CCommandHeaderWrapper*>(copy.GetHeader())->SetSubHeader(1, changed, 12);
  EXPECT_EQ(Payload(original), bytes);
  EXPECT_EQ(original.GetHeader()->GetCommandNumber(), 11u);
  EXPECT_EQ(copy.GetHeader()->GetCommandNumber(), 255u);
  EXPECT_EQ(copy.GetMarker(), 4);

  CCommand assigned(CMD_PING, 1);
  assigned.SetHeader(CCommandHeaderWrapper::Build(CMD_PING, 1, 0, 0, 3, false, 2));
  assigned = CCommand(CMD_DATA, 2);  // source without a header removes the target's
  EXPECT_EQ(assigned.GetHeader(), nullptr);
  assigned = original;
  ASSERT_NE(assigned.GetHeader(), nullptr);
  EXPECT_NE(assigned.GetHeader(), original.GetHeader());
  EXPECT_EQ(assigned.GetHeader()->GetAckNumber(), 12u);
  const CCommand& self = assigned;
  assigned = self;
  EXPECT_EQ(Payload(assigned), bytes);
}

TEST(CCommandTest, MoveLeavesAnEmptyCommandThatKeepsPreferenceAndMarker) {
  const Bytes bytes{1, 2, 3};
  CCommand source(CMD_DATA, bytes.data(), bytes.size(), 0);
  source.SetHeader(CCommandHeaderWrapper::Build(CMD_DATA, 3, 1, 1, 3, true, 2));
  source.SetMarker(7);
  source.SetFlags(4);
  source.SetPriority(200);

  CCommand target(std::move(source));
  EXPECT_EQ(Payload(target), bytes);
  EXPECT_EQ(target.GetFlags(), 4);
  ASSERT_NE(target.GetHeader(), nullptr);
  EXPECT_EQ(source.GetType(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.GetLength(), 0u);
  EXPECT_EQ(source.GetFlags(), 3);
  EXPECT_EQ(source.GetPriority(), 136u);
  EXPECT_EQ(source.GetHeader(), nullptr);
  EXPECT_EQ(source.GetMarker(), 7);
  EXPECT_FALSE(source.HasLargeHeader());  // preference 0 stayed

  CCommand assigned;
  assigned = std::move(target);
  EXPECT_EQ(Payload(assigned), bytes);
  EXPECT_EQ(target.GetLength(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(CCommandTest, PriorityNames) {
  const struct {
    uint32_t priority;
    const wchar_t* name;
  } cases[] = {{0, L"GWP_Undef"},           {72, L"GWP_BelowNormalDeflate"}, {136, L"GWP_StandardDeflate"},
               {192, L"GWP_AboveNormalRaw"}, {8, L"NOOOOOO"},                {137, L"NOOOOOO"}};
  for (const auto& c : cases) {
    CCommand command;
    command.SetPriority(c.priority);
    EXPECT_EQ(command.GetPriorityName(), c.name) << c.priority;
  }
}

TEST(CCommandTest, FlagsComeBackFromEitherHeaderVersionAndOtherBitsStay) {
  for (int version : {2, 3}) {
    for (uint8_t flags = 0; flags < 8; ++flags) {
      SCOPED_TRACE(::testing::Message() << "version " << version << " flags " << int(flags));
      CCommand command(CMD_DATA, 1);
      command.SetFlags(0x80);
      command.SetHeader(CCommandHeaderWrapper::Build(CMD_DATA, 1, 0, 0, flags, false, version));
      command.UpdateFlagsFromHeader();
      EXPECT_EQ(command.GetFlags(), 0x80 | flags);
      EXPECT_EQ(command.IsLossTolerant(), (flags & 4) != 0);
    }
  }
  CCommand bare;
  bare.SetFlags(5);
  bare.UpdateFlagsFromHeader();
  EXPECT_EQ(bare.GetFlags(), 5);
}

TEST(CCommandTest, LargeHeaderFollowsTheAttachedHeaderOverThePreference) {
  CCommand command(CMD_DATA, 1, 0);
  EXPECT_FALSE(command.HasLargeHeader());
  command.SetHeader(CCommandHeaderWrapper::Build(CMD_DATA, 1, 0, 0, 3, false, 3));
  EXPECT_TRUE(command.HasLargeHeader());
  CCommand preferring(CMD_DATA, 1, 1);
  preferring.SetHeader(CCommandHeaderWrapper::Build(CMD_DATA, 1, 0, 0, 3, false, 2));
  EXPECT_FALSE(preferring.HasLargeHeader());
}

TEST(CCommandTest, ToStringLogsAtInfoOnly) {
  ksstd::testing::CapturingLog log(kslogging::Info);
  CCommand command(CMD_KEEPALIVEBEEP, 5);
  command.ToString();
  EXPECT_TRUE(log.Contains(L"CCMD: 27 (CMD_KEEPALIVEBEEP), size = 5 prio = GWP_StandardDeflate", kslogging::Info));
  log.Clear();
  kslogging::SetLogLevel(kslogging::Warning);
  command.ToString();
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace ksasiolib
