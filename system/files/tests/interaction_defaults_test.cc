#include "system/files/gui_state_beacon.h"
#include "system/files/interaction_defaults.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace ksfiles_testing {

using ksclientbase::CInteractionDefaults;

std::array<std::uint32_t, 8> Fields(const CInteractionDefaults& d) {
  return {d.GetMode(),   d.GetValueA(), d.GetValueB(), d.GetValueC(),
          d.GetValueD(), d.GetValueE(), d.GetValueF(), d.GetValueG()};
}

TEST(InteractionDefaultsTest, ModeDefaultsAndText) {
  EXPECT_EQ(Fields(CInteractionDefaults(0)), (std::array<std::uint32_t, 8>{0, 2, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(Fields(CInteractionDefaults(2)), (std::array<std::uint32_t, 8>{2, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(CInteractionDefaults(0).ToString(), L"CInteractionDefaults = (0) [ 0,2,0,0,2,0,0]");
}

TEST(InteractionDefaultsTest, ValuesChangeOnlyInModeTwo) {
  CInteractionDefaults fixed(1);
  fixed.SetValueA(9);
  fixed.SetValueG(9);
  EXPECT_EQ(fixed.GetValueA(), 1u);
  EXPECT_EQ(fixed.GetValueG(), 1u);

  CInteractionDefaults free(2);
  free.SetValueA(10);
  free.SetValueB(11);
  free.SetValueC(12);
  free.SetValueD(13);
  free.SetValueE(14);
  free.SetValueF(15);
  free.SetValueG(16);
  EXPECT_EQ(Fields(free), (std::array<std::uint32_t, 8>{2, 10, 11, 12, 13, 14, 15, 16}));
  // C, A, F, E, G, B, D: the order the text has always had.
  EXPECT_EQ(free.ToString(), L"CInteractionDefaults = (2) [ 12,10,15,14,16,11,13]");
}

TEST(InteractionDefaultsTest, ReadFromCommandKeepsStartingValuesForMissingOrMalformedParameters) {
  ksbcommand::BCommand empty(5);
  EXPECT_EQ(Fields(CInteractionDefaults(empty)), (std::array<std::uint32_t, 8>{0, 1, 1, 1, 1, 1, 1, 1}));

  ksbcommand::BCommand partial(5);
  partial.SetParamUInt(191, 2);
  partial.SetParamUInt(193, 7);
  partial.SetParamByte(194, 9);  // not 4 bytes: ignored
  EXPECT_EQ(Fields(CInteractionDefaults(partial)), (std::array<std::uint32_t, 8>{2, 1, 7, 1, 1, 1, 1, 1}));
}

TEST(InteractionDefaultsTest, NestedCommandRoundTrip) {
  CInteractionDefaults original(2);
  original.SetValueB(5);
  original.SetValueF(6);
  ksbcommand::BCommand carrier(40);
  original.WriteNested(120, carrier);

  const ksbcommand::BCommand nested = ksbcommand::BCommand::FromByteArray(carrier.GetParamByteArray(120));
  EXPECT_EQ(nested.GetCommandType(), 11);
  EXPECT_EQ(nested.GetCommandClass(), 6);
  EXPECT_EQ(std::get<1>(nested.GetParamUInt(101)), 3u);
  EXPECT_EQ(std::get<1>(nested.GetParamByte(100)), 239);
  EXPECT_EQ(Fields(CInteractionDefaults(120, carrier)), Fields(original));

  // Absent or broken: the object keeps what it had.
  EXPECT_EQ(Fields(CInteractionDefaults(121, carrier)), (std::array<std::uint32_t, 8>{}));
  ksbcommand::BCommand broken(40);
  broken.SetParamBuffer(120, std::string_view("\x0b\x05\x01", 3));
  CInteractionDefaults kept(0);
  kept.ReadNested(120, broken);
  EXPECT_EQ(Fields(kept), Fields(CInteractionDefaults(0)));
}

class RecordingBeacon : public ksclientbase::CGUIStateBeacon {
 public:
  RecordingBeacon(std::uint32_t kind, std::uint32_t value, bool initialState)
      : CGUIStateBeacon(kind, value, initialState) {
    AnnounceInitialState();
  }
  std::vector<ksbcommand::BCommand> sent;

 protected:
  void Send(ksbcommand::BCommand& command) override {
    // Sending must not happen under the beacon's lock: asking for the
    // state here would deadlock if it did.
    EXPECT_EQ(GetState(), std::get<1>(command.GetParamBool(2)));
    sent.push_back(command);
  }
};

TEST(GUIStateBeaconTest, SendsOnlyChanges) {
  RecordingBeacon quiet(4, 77, false);
  EXPECT_TRUE(quiet.sent.empty());
  quiet.SetState(false);
  EXPECT_TRUE(quiet.sent.empty());
  quiet.SetState(true);
  ASSERT_EQ(quiet.sent.size(), 1u);
  const ksbcommand::BCommand& command = quiet.sent[0];
  EXPECT_EQ(command.GetCommandType(), 54);
  EXPECT_EQ(command.GetCommandClass(), 1);
  EXPECT_EQ(command.GetParamUInt(1), std::make_tuple(std::uint64_t{4}, std::uint32_t{4}));
  EXPECT_EQ(command.GetParamBool(2), std::make_tuple(std::uint64_t{1}, true));
  EXPECT_EQ(command.GetParamUInt(3), std::make_tuple(std::uint64_t{4}, std::uint32_t{77}));

  RecordingBeacon announced(4, 77, true);
  ASSERT_EQ(announced.sent.size(), 1u);
  announced.SetState(false);
  ASSERT_EQ(announced.sent.size(), 2u);
  EXPECT_FALSE(std::get<1>(announced.sent[1].GetParamBool(2)));
}

}  // namespace ksfiles_testing
