#include "wire/ipc_routing.h"

#include "base/testing/capturing_log.h"
#include "base/testing/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kshelper {
namespace {

using Bytes = std::vector<uint8_t>;
using ksbcommand::BCommand;
using ksbcommand::kParamIPC;
using ksstd::testing::FromHex;

Bytes Packed(const BCommand& command) {
  const ksstd::ByteArrayTuple tuple = command.GetParam(kParamIPC);
  const uint8_t* data = ksstd::ByteArrayTupleData(tuple);
  return data ? Bytes(data, data + ksstd::ByteArrayTupleSize(tuple)) : Bytes();
}

BCommand WithPacked(const char* hex) {
  BCommand command(0x10, 4);
  const Bytes bytes = FromHex(hex);
  command.SetParamBuffer(kParamIPC, std::span<const uint8_t>(bytes));
  return command;
}

// Type 0x21, parameter 1 = 0x7F: 8 bytes on the wire.
BCommand Nested() {
  BCommand nested(0x21);
  nested.SetParamByte(1, 0x7F);
  return nested;
}

const char kAllValues[] =
    "00 88776655 44332211"  // participant index 0x55667788, device 0x11223344
    "01 01000000"           // known stream 1
    "02 0201"               // stream flags 0x0102
    "03 0D0C0B0A"           // stream ID
    "04 04030201"           // bucket ID
    "05 FEFFFFFF"           // routing session -2
    "06 08000000 21 01 01 01000000 7F";

TEST(IpcRoutingTest, PacksEveryValueInTagOrder) {
  BCommand command(0x10, 4);
  // Set out of order: the packed form is in tag order regardless.
  SetRoutingSession(command, -2);
  command.SetAttachedCommand(Nested());
  SetBucketId(command, 0x01020304);
  SetStreamId(command, 0x0A0B0C0D);
  SetStreamFlags(command, 0x0102);
  SetKnownStream(command, kPrivateStream);
  SetTargetParticipant(command, 0x11223344, 0x55667788);

  PackIpcRoutingValues(command);
  EXPECT_EQ(Packed(command), FromHex(kAllValues));
}

TEST(IpcRoutingTest, UnpacksEveryValueAndRemovesTheParameter) {
  BCommand command = WithPacked(kAllValues);
  UnpackIpcRoutingValues(command);

  EXPECT_FALSE(command.HasParam(kParamIPC));
  EXPECT_EQ(GetTargetParticipant(command), (std::pair<uint64_t, uint32_t>{0x11223344, 0x55667788}));
  EXPECT_EQ(GetKnownStream(command), 1);
  EXPECT_EQ(GetStreamFlags(command), 0x0102);
  EXPECT_EQ(GetStreamId(command), 0x0A0B0C0D);
  EXPECT_EQ(GetBucketId(command), 0x01020304u);
  EXPECT_EQ(GetRoutingSession(command), -2);
  EXPECT_EQ(GetIPCSessionValue(command), -2);
  ASSERT_TRUE(command.GetAttachedCommand());
  EXPECT_EQ(*command.GetAttachedCommand(), Nested());
}

TEST(IpcRoutingTest, SingleValuesPackAlone) {
  struct Case {
    const char* name;
    void (*set)(BCommand&);
    const char* packed;
  };
  const Case cases[] = {
      {"participant index only", [](BCommand& c) { SetTargetParticipant(c, 0, 9); }, "00 09000000 00000000"},
      {"device only", [](BCommand& c) { SetTargetParticipant(c, 0xCAFE, 0); }, "00 00000000 FECA0000"},
      // The element has 32 bits for the device; a larger ID goes as 0.
      {"device above 32 bits", [](BCommand& c) { SetTargetParticipant(c, 0x100000000, 7); }, "00 07000000 00000000"},
      {"largest 32-bit device", [](BCommand& c) { SetTargetParticipant(c, 0xFFFFFFFF, 1); }, "00 01000000 FFFFFFFF"},
      {"negative known stream", [](BCommand& c) { SetKnownStream(c, -1); }, "01 FFFFFFFF"},
      // Present values go out even when they are 0.
      {"bucket 0", [](BCommand& c) { SetBucketId(c, 0); }, "04 00000000"},
      {"session 0", [](BCommand& c) { SetIPCSessionValue(c, 0); }, "05 00000000"},
      {"attached command only", [](BCommand& c) { c.SetAttachedCommand(Nested()); },
       "06 08000000 21 01 01 01000000 7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BCommand command(0x10, 4);
    c.set(command);
    PackIpcRoutingValues(command);
    EXPECT_EQ(Packed(command), FromHex(c.packed));
  }
}

TEST(IpcRoutingTest, NothingSetMeansNoParameter) {
  BCommand none(0x10, 4);
  PackIpcRoutingValues(none);
  EXPECT_FALSE(none.HasParam(kParamIPC));

  // Values at their not-set state count as unset.
  BCommand zeros(0x10, 4);
  SetTargetParticipant(zeros, 0, 0);
  SetKnownStream(zeros, 0);
  SetStreamFlags(zeros, 0);
  SetStreamId(zeros, 0);
  PackIpcRoutingValues(zeros);
  EXPECT_FALSE(zeros.HasParam(kParamIPC));

  // A 247 left from an earlier pass does not survive a pack of nothing.
  BCommand stale = WithPacked("01 05000000");
  PackIpcRoutingValues(stale);
  EXPECT_FALSE(stale.HasParam(kParamIPC));
}

TEST(IpcRoutingTest, GettersWithoutValues) {
  const BCommand command(0x10, 4);
  EXPECT_EQ(GetIPCParameterImpl(command), nullptr);
  EXPECT_EQ(GetTargetParticipant(command), (std::pair<uint64_t, uint32_t>{0, 0}));
  EXPECT_EQ(GetRoutingSession(command), std::nullopt);
  EXPECT_EQ(GetIPCSessionValue(command), 0);
  EXPECT_EQ(GetKnownStream(command), 0);
  EXPECT_EQ(GetStreamFlags(command), 0);
  EXPECT_EQ(GetStreamId(command), 0);
  EXPECT_EQ(GetBucketId(command), std::nullopt);
}

TEST(IpcRoutingTest, CopiesOwnTheirValues) {
  BCommand original(0x10, 4);
  SetKnownStream(original, 3);
  SetBucketId(original, 12);

  BCommand copy = original;
  SetKnownStream(copy, 4);
  EXPECT_EQ(GetKnownStream(original), 3);
  EXPECT_EQ(GetKnownStream(copy), 4);
  EXPECT_EQ(GetBucketId(copy), 12u);
}

// What a damaged or hostile parameter 247 may set. Nothing is ever read past
// an element, and the parameter is always gone afterwards.
struct UnpackCase {
  const char* name;
  const char* packed;
  int32_t knownStream;
  int32_t streamId;
  std::optional<int32_t> session;
  bool attached;
};

const UnpackCase kUnpackCases[] = {
    {"empty", "", 0, 0, std::nullopt, false},
    {"truncated last element", "01 05000000 01 06000000 03 0102", 6, 0, std::nullopt, false},
    {"truncated participant", "05 01000000 00 01020304 050607", 0, 0, 1, false},
    {"starts with tag 9", "09 01 05000000", 0, 0, std::nullopt, false},
    {"unknown tag ends the walk", "01 05000000 07 03 01000000", 5, 0, std::nullopt, false},
    {"attached length cut short", "06 0A00", 0, 0, std::nullopt, false},
    {"attached length beyond the end", "05 01000000 06 FF000000 21 00", 0, 0, 1, false},
    {"attached length of 4 GiB - 1", "06 FFFFFFFF 21 00", 0, 0, std::nullopt, false},
    {"attached length 0", "06 00000000", 0, 0, std::nullopt, false},
    // The announced length holds a valid record and one more byte.
    {"attached with trailing byte", "06 03000000 21 00 00", 0, 0, std::nullopt, false},
    // The nested parameter announces more bytes than the element has.
    {"attached cut inside", "06 07000000 21 01 01 05000000", 0, 0, std::nullopt, false},
    {"attached exact", "06 02000000 21 00", 0, 0, std::nullopt, true},
    {"repeated tag keeps the last", "01 05000000 01 06000000", 6, 0, std::nullopt, false},
};

TEST(IpcRoutingTest, UnpackNeverOverreads) {
  ksstd::testing::CapturingLog log;
  for (const UnpackCase& c : kUnpackCases) {
    SCOPED_TRACE(c.name);
    // Values above 8 bytes are borrowed from the vector rather than copied,
    // so a read past their end shows under the address sanitizer.
    BCommand command(0x10, 4);
    const Bytes hex = FromHex(c.packed);
    const Bytes bytes(hex.begin(), hex.end());  // capacity == size
    if (!bytes.empty()) {
      command.SetParamRawString(kParamIPC, bytes.data(), bytes.size());
    } else {
      command.SetParamEmpty(kParamIPC);
    }
    UnpackIpcRoutingValues(command);

    EXPECT_FALSE(command.HasParam(kParamIPC));
    EXPECT_EQ(GetKnownStream(command), c.knownStream);
    EXPECT_EQ(GetStreamId(command), c.streamId);
    EXPECT_EQ(GetRoutingSession(command), c.session);
    EXPECT_EQ(GetTargetParticipant(command), (std::pair<uint64_t, uint32_t>{0, 0}));
    EXPECT_EQ(command.GetAttachedCommand() != nullptr, c.attached);
  }
}

TEST(IpcRoutingTest, RoundTripThroughTheWireForm) {
  BCommand command(0x10, 4);
  command.SetParamUInt(1, 77);
  SetTargetParticipant(command, 0x1234, 2);
  SetKnownStream(command, 5);
  SetBucketId(command, 65535);
  command.SetAttachedCommand(Nested());
  PackIpcRoutingValues(command);

  BCommand received;
  ASSERT_TRUE(received.TryDeserializeAll(command.Serialize()));
  UnpackIpcRoutingValues(received);

  EXPECT_EQ(std::get<1>(received.GetParamUInt(1)), 77u);
  EXPECT_FALSE(received.HasParam(kParamIPC));
  EXPECT_EQ(GetTargetParticipant(received), (std::pair<uint64_t, uint32_t>{0x1234, 2}));
  EXPECT_EQ(GetKnownStream(received), 5);
  EXPECT_EQ(GetBucketId(received), 65535u);
  EXPECT_EQ(GetRoutingSession(received), std::nullopt);
  ASSERT_TRUE(received.GetAttachedCommand());
  EXPECT_EQ(*received.GetAttachedCommand(), Nested());
}

}  // namespace
}  // namespace kshelper
