#include "wire/command_timing.h"

#include <gtest/gtest.h>

#include <functional>

namespace ksbcommand {
namespace {

struct SwitchCase {
  const char* name;
  std::function<void(BCommand&)> prepare;
  bool enabled;
};

class CommandTimingTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(CommandTimingTest, ValuesAreStoredOnlyWhenTheSwitchIsTheFourByteOne) {
  const SwitchCase& c = GetParam();
  BCommand command(1);
  c.prepare(command);
  EXPECT_EQ(IsTimingEnabled(command), c.enabled);

  SetTimingParamIfEnabled(command, 4, 2'500'000'000);
  SetReceiveTimingIfEnabled(command, -7);
  if (c.enabled) {
    EXPECT_EQ(command.GetParamUInt64(134), std::make_tuple(uint64_t{8}, uint64_t{2500}));
    EXPECT_EQ(command.GetParamInt64(129), std::make_tuple(uint64_t{8}, int64_t{-7}));
  } else {
    EXPECT_FALSE(command.HasParam(134));
    EXPECT_FALSE(command.HasParam(129));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTimingTest,
    ::testing::Values(SwitchCase{"Enabled", [](BCommand& c) { EnableTiming(c); }, true},
                      SwitchCase{"Absent", [](BCommand&) {}, false},
                      SwitchCase{"ValueTwo", [](BCommand& c) { c.SetParamUInt(128, 2); }, false},
                      SwitchCase{"OneByteOne", [](BCommand& c) { c.SetParamByte(128, 1); }, false},
                      SwitchCase{"EightByteOne", [](BCommand& c) { c.SetParamUInt64(128, 1); }, false}),
    [](const auto& info) { return info.param.name; });

TEST(CommandTimingSlotsTest, SlotsMapToTheirParametersInWholeMilliseconds) {
  BCommand command(1);
  EnableTiming(command);
  EXPECT_EQ(std::get<1>(command.GetParamUInt(128)), 1u);
  for (uint8_t slot = 0; slot <= 6; ++slot) {
    SetTimingParamIfEnabled(command, slot, int64_t{slot} * 1'000'000 + 999'999);
  }
  for (uint8_t slot = 0; slot <= 6; ++slot) {
    EXPECT_EQ(command.GetParamUInt64(static_cast<uint8_t>(130 + slot)),
              std::make_tuple(uint64_t{8}, uint64_t{slot}))
        << int{slot};
  }
}

}  // namespace
}  // namespace ksbcommand
