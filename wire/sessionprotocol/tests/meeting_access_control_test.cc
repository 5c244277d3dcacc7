#include "wire/sessionprotocol/meeting_access_control.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/tuple_bytes.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ksrouterapi::MeetingCommands {
namespace {

using Bytes = AccessControl::AccessBytes;
using ksstd::testing::HexOf;
using ksstd::testing::HexTuple;

constexpr Bytes kZeros = {0, 0, 0, 0, 0, 0, 0, 0};
constexpr Bytes kDefault = {0, 1, 1, 1, 1, 1, 1, 0};
constexpr Bytes kOnes = {1, 1, 1, 1, 1, 1, 1, 1};
constexpr uint8_t kParam = 103;

TEST(MeetingAccessControlTest, ModeGivesItsPreset) {
  const struct {
    uint8_t mode;
    Bytes bytes;
  } cases[] = {{0, kZeros}, {1, kDefault}, {2, kOnes}, {3, kOnes}, {255, kOnes}};
  for (const auto& c : cases) {
    const AccessControl control(c.mode);
    EXPECT_EQ(control.GetMode(), c.mode);
    EXPECT_EQ(control.GetAccessBytes(), c.bytes) << int{c.mode};
  }
}

TEST(MeetingAccessControlTest, WritesNestedCommandOfOneByteParameters) {
  AccessControl control(AccessControl::kModeCustom);
  for (int i = 0; i < 8; ++i) {
    control.SetAccess(i, static_cast<uint8_t>(i * 0x11));
  }
  ksbcommand::BCommand target(5);
  control.WriteToBCommand(kParam, target);
  EXPECT_EQ(HexOf(target.GetParamByteArray(kParam)),
            "1008"
            "640100000000"
            "650100000011"
            "660100000022"
            "670100000033"
            "680100000044"
            "690100000055"
            "6A0100000066"
            "6B0100000077");
}

TEST(MeetingAccessControlTest, RoundTripEndsNormalised) {
  const struct {
    Bytes written;
    uint8_t mode;
  } cases[] = {
      {kZeros, 0},
      {kDefault, 1},
      {kOnes, 2},
      {{2, 0, 1, 0, 1, 0, 1, 255}, 2},
      {{0, 1, 1, 1, 1, 1, 1, 1}, 2},
  };
  for (const auto& c : cases) {
    AccessControl written(AccessControl::kModeCustom);
    for (int i = 0; i < 8; ++i) {
      written.SetAccess(i, c.written[i]);
    }
    ksbcommand::BCommand target(5);
    written.WriteToBCommand(kParam, target);
    // Through the wire form, as a peer would see it.
    const ksbcommand::BCommand received(target.Serialize());
    const AccessControl read(kParam, received);
    EXPECT_EQ(read.GetAccessBytes(), c.written);
    EXPECT_EQ(read.GetMode(), c.mode);
    EXPECT_TRUE(read.Equals(written));
  }
}

TEST(MeetingAccessControlTest, MissingOrBrokenInputReadsAsAllOnes) {
  const struct {
    const char* name;
    const char* nestedHex;  // null: the parameter is absent
    Bytes expected;
    bool logged;
  } cases[] = {
      {"absent", nullptr, kOnes, false},
      {"no parameters", "1000", kOnes, false},
      {"truncated header", "10", kOnes, true},
      {"fewer parameters than counted", "1002 640100000000", kOnes, true},
      {"length past the end", "1001 64FFFFFFFF00", kOnes, true},
      {"wrong widths stay 1", "1003 6400000000 65020000000000 660100000000", {1, 1, 0, 1, 1, 1, 1, 1}, false},
      {"other parameters ignored", "1002 630100000000 6C0100000000", kOnes, false},
      {"only some bytes", "1002 640100000000 6B0100000000", kDefault, false},
  };
  for (const auto& c : cases) {
    ksstd::testing::CapturingLog log;
    ksbcommand::BCommand command(5);
    if (c.nestedHex != nullptr) {
      std::string hex = c.nestedHex;
      std::erase(hex, ' ');
      command.SetParamByteArray(kParam, HexTuple(hex));
    }
    const AccessControl read(kParam, command);
    EXPECT_EQ(read.GetAccessBytes(), c.expected) << c.name;
    EXPECT_EQ(read.GetMode(), c.expected == kDefault ? 1 : 2) << c.name;
    EXPECT_EQ(log.Contains(L"ksrouterapi::MeetingCommands::AccessControl.ReadFromBCommand exception: ",
                           kslogging::Error),
              c.logged)
        << c.name;
  }
}

TEST(MeetingAccessControlTest, IndicesOutsideTheEightAreIgnored) {
  AccessControl control(AccessControl::kModeCustom);
  for (const int32_t index : {-1, 8, 1000}) {
    control.SetAccess(index, 7);
    EXPECT_EQ(control.GetAccess(index), 0) << index;
  }
  EXPECT_EQ(control.GetAccessBytes(), kOnes);
  control.SetAccess(7, 9);
  EXPECT_EQ(control.GetAccess(7), 9);
}

TEST(MeetingAccessControlTest, NormalizeChangesOnlyACustomSet) {
  AccessControl custom(AccessControl::kModeCustom);
  for (int i = 0; i < 8; ++i) {
    custom.SetAccess(i, 0);
  }
  custom.Normalize();
  EXPECT_EQ(custom.GetMode(), 0);

  // A preset mode whose bytes were changed keeps its mode.
  AccessControl preset(AccessControl::kModeNone);
  preset.SetAccess(1, 1);
  for (int i = 2; i < 7; ++i) {
    preset.SetAccess(i, 1);
  }
  preset.Normalize();
  EXPECT_EQ(preset.GetMode(), 0);
  EXPECT_EQ(preset.GetAccessBytes(), kDefault);

  // Equals compares bytes, not modes.
  EXPECT_TRUE(preset.Equals(AccessControl(AccessControl::kModeDefault)));
  EXPECT_FALSE(preset.Equals(AccessControl(AccessControl::kModeNone)));
}

}  // namespace
}  // namespace ksrouterapi::MeetingCommands
