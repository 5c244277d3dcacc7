#include "settings/configuration/decision_data.h"

#include "base/testing/capturing_log.h"
#include "wire/bcommand.h"
#include "ipc/configuration/configuration_hub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ksconfiguration {
namespace {

// An entry in the IPC entry form, built by hand so that wrong widths and
// missing parameters can be expressed.
struct RawEntry {
  std::optional<uint32_t> key;
  std::optional<uint32_t> type;
  std::vector<uint8_t> value;  // empty: parameter absent
  bool emptyValue = false;     // an empty parameter that is present
};

ksstd::ByteArrayTuple Encode(const RawEntry& raw) {
  ksbcommand::BCommand entry(1);
  if (raw.key) {
    entry.SetParamInt(4, static_cast<int32_t>(*raw.key));
  }
  if (raw.type) {
    entry.SetParamUInt(6, *raw.type);
  }
  if (!raw.value.empty()) {
    entry.SetParamBuffer(5, std::span<const uint8_t>(raw.value));
  } else if (raw.emptyValue) {
    entry.SetParamEmpty(5);
  }
  return entry.Serialize();
}

std::vector<uint8_t> LittleEndian(uint64_t value, int width) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < width; ++i) {
    bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  return bytes;
}

TEST(DecisionDataTest, DecodesEachCarriedType) {
  struct Case {
    const char* name;
    RawEntry entry;
    DecisionValue expected;
  };
  const Case cases[] = {
      {"int32", {1, 1, LittleEndian(0xFFFFFFFE, 4)}, DecisionValue::Int32(-2)},
      {"int32 of another width", {1, 1, LittleEndian(7, 8)}, DecisionValue::Int32(0)},
      {"int32 absent", {1, 1, {}}, DecisionValue::Int32(0)},
      {"string", {1, 2, {'d', 'e'}}, DecisionValue::String("de")},
      {"string empty", {1, 2, {}, true}, DecisionValue::String("")},
      {"string absent", {1, 2, {}}, DecisionValue::String("")},
      {"uint64", {1, 9, LittleEndian(0x8000000000000001, 8)}, DecisionValue::UInt64(0x8000000000000001)},
      {"uint64 of another width", {1, 9, LittleEndian(5, 4)}, DecisionValue::UInt64(0)},
      {"compact 4 bytes unsigned", {1, 11, LittleEndian(0xFFFFFFFF, 4)}, DecisionValue::CompactInteger(0xFFFFFFFF)},
      {"compact 8 bytes", {1, 11, LittleEndian(uint64_t{1} << 40, 8)}, DecisionValue::CompactInteger(uint64_t{1} << 40)},
      {"compact negative", {1, 11, LittleEndian(static_cast<uint64_t>(-5), 8)}, DecisionValue::CompactInteger(0)},
      {"compact of another width", {1, 11, LittleEndian(5, 2)}, DecisionValue::CompactInteger(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueMap map;
    EXPECT_TRUE(UpdateDataInContainer(map, {Encode(c.entry)}));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(1), c.expected);
  }
}

TEST(DecisionDataTest, MissingKeyIsKeyZero) {
  ValueMap map;
  EXPECT_TRUE(UpdateDataInContainer(map, {Encode({std::nullopt, 1, LittleEndian(3, 4)})}));
  EXPECT_EQ(map, (ValueMap{{0, DecisionValue::Int32(3)}}));
}

TEST(DecisionDataTest, UnsupportedTypesAreSkippedWithoutTouchingTheMap) {
  struct Case {
    std::optional<uint32_t> type;
    const wchar_t* log;
  };
  // Type 0 (also when the type is missing) must not get into the map: it has
  // no provider encoding and would stop every request of the session.
  const Case cases[] = {
      {0, L"Change of decision data type (0 -> 0) not allowed, skipping"},
      {std::nullopt, L"Change of decision data type (0 -> 0) not allowed, skipping"},
      {3, L"Change of decision data type (3 -> 0) not allowed, skipping"},
      {12, L"Change of decision data type (12 -> 0) not allowed, skipping"},
  };
  for (const Case& c : cases) {
    ksstd::testing::CapturingLog log;
    ValueMap map{{7, DecisionValue::String("de")}};
    EXPECT_FALSE(UpdateDataInContainer(map, {Encode({7, c.type, LittleEndian(1, 4)})}));
    EXPECT_EQ(map, (ValueMap{{7, DecisionValue::String("de")}}));
    EXPECT_TRUE(log.Contains(c.log, kslogging::Error)) << c.log;
  }
}

TEST(DecisionDataTest, MalformedEntriesAreSkippedAndTheRestApplies) {
  ksstd::ByteArrayTuple good = Encode({2, 1, LittleEndian(9, 4)});
  ksstd::ByteArrayTuple trailing = ksstd::ConcatByteArrayTuples(Encode({3, 1, LittleEndian(1, 4)}),
                                                                ksstd::ByteArrayTupleFromBuffer("x", 1));
  ksstd::ByteArrayTuple truncated = Encode({4, 1, LittleEndian(1, 4)});
  boost::get<0>(truncated) -= 1;
  ValueMap map;
  EXPECT_TRUE(UpdateDataInContainer(map, {trailing, truncated, good, ksstd::ByteArrayTuple(0, nullptr)}));
  EXPECT_EQ(map, (ValueMap{{2, DecisionValue::Int32(9)}}));
}

TEST(DecisionDataTest, ReportsChangesOnlyWhenTheContentChanges) {
  const std::vector<ksstd::ByteArrayTuple> entries = {Encode({1, 1, LittleEndian(5, 4)}),
                                                      Encode({2, 2, {'a'}})};
  ValueMap map;
  EXPECT_TRUE(UpdateDataInContainer(map, entries));
  EXPECT_FALSE(UpdateDataInContainer(map, entries));
  // A later entry for the same key wins within one call.
  EXPECT_TRUE(UpdateDataInContainer(map, {Encode({2, 2, {'b'}}), Encode({2, 2, {'c'}})}));
  EXPECT_EQ(map.at(2), DecisionValue::String("c"));
  // Another type for a key is a change of what the provider sees.
  EXPECT_TRUE(UpdateDataInContainer(map, {Encode({1, 2, {'5'}})}));
  EXPECT_EQ(map.at(1), DecisionValue::String("5"));
}

TEST(DecisionDataTest, RemovesPresentKeys) {
  ValueMap map{{1, DecisionValue::Int32(1)}, {2, DecisionValue::Int32(2)}};
  EXPECT_FALSE(RemoveFromContainer(map, {3}));
  EXPECT_FALSE(RemoveFromContainer(map, {}));
  EXPECT_TRUE(RemoveFromContainer(map, {3, 1}));
  EXPECT_EQ(map, (ValueMap{{2, DecisionValue::Int32(2)}}));
}

TEST(DecisionDataTest, KeyListIgnoresTrailingBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> keys;
  };
  const Case cases[] = {
      {{}, {}},
      {{7, 0, 0}, {}},
      {{7, 0, 0, 0, 1, 2}, {7}},
      {{1, 0, 0, 0, 0, 0, 0, 0x80}, {1, 0x80000000}},
  };
  for (const Case& c : cases) {
    ksbcommand::BCommand command;
    command.SetParamBuffer(4, std::span<const uint8_t>(c.bytes));
    EXPECT_EQ(ReadKeyList(command, 4), c.keys);
  }
}

TEST(DecisionDataTest, ProviderFormCarriesKeyTypeAndValue) {
  struct Case {
    const char* name;
    DecisionValue value;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"int32", DecisionValue::Int32(-1), LittleEndian(0xFFFFFFFF, 4)},
      {"string", DecisionValue::String("at"), {'a', 't'}},
      {"empty string", DecisionValue::String(""), {}},
      {"uint64", DecisionValue::UInt64(5), LittleEndian(5, 8)},
      {"compact small", DecisionValue::CompactInteger(5), LittleEndian(5, 4)},
      {"compact 2^32", DecisionValue::CompactInteger(uint64_t{1} << 32), LittleEndian(uint64_t{1} << 32, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ksstd::ByteArrayTuple> encoded = EncodeProviderParameter(7, c.value);
    ASSERT_TRUE(encoded);
    ksbcommand::BCommand parameter;
    ASSERT_TRUE(parameter.TryDeserializeAll(*encoded));
    EXPECT_EQ(parameter.GetCommandClass(), 37);
    EXPECT_EQ(parameter.GetCommandType(), 4);
    EXPECT_EQ(parameter.GetParamInt(1), std::make_tuple(uint64_t{4}, int32_t{7}));
    EXPECT_EQ(parameter.GetParamUInt(2), std::make_tuple(uint64_t{4}, c.value.type));
    ASSERT_TRUE(parameter.HasParam(3));
    EXPECT_EQ(ksstd::ByteArrayTupleToVector(parameter.GetParam(3)), c.bytes);
  }
}

TEST(DecisionDataTest, ParameterListOfMergedData) {
  const ValueMap global{{7, DecisionValue::String("de")}, {12, DecisionValue::Int32(3)}};
  const ValueMap session{{7, DecisionValue::String("fr")}, {2, DecisionValue::Int32(29)}};
  EXPECT_EQ(MergeDecisionData(&session, global),
            (ValueMap{{2, DecisionValue::Int32(29)}, {7, DecisionValue::String("fr")}, {12, DecisionValue::Int32(3)}}));
  EXPECT_EQ(MergeDecisionData(nullptr, global), global);

  const std::vector<ksstd::ByteArrayTuple> list = EncodeParameterList(MergeDecisionData(&session, global));
  std::vector<int32_t> keys;
  for (const auto& bytes : list) {
    keys.push_back(std::get<1>(ksbcommand::BCommand::FromByteArray(bytes).GetParamInt(1)));
  }
  EXPECT_EQ(keys, (std::vector<int32_t>{2, 7, 12}));
  EXPECT_TRUE(EncodeParameterList({}).empty());
}

TEST(DecisionDataTest, ValueThatCannotBeSentEmptiesTheParameterList) {
  const DecisionValue unsendable[] = {
      DecisionValue{},
      DecisionValue{kTagInt32, std::string("not an integer")},
      DecisionValue::CompactInteger(std::numeric_limits<uint64_t>::max()),
  };
  for (const DecisionValue& value : unsendable) {
    ksstd::testing::CapturingLog log;
    EXPECT_TRUE(EncodeParameterList({{1, DecisionValue::Int32(1)}, {5, value}, {9, DecisionValue::Int32(1)}}).empty());
    EXPECT_TRUE(log.Contains(L"ConfigurationController::MakeParameterList(): Unexpected ValueType, aborting at parameter 5",
                             kslogging::Error));
  }
}

// The configuration hubs of all processes write the entries this reader
// takes; both sides must agree on every type.
class RecordingHub final : public ConfigurationHub {
 public:
  void SetDecisionDataValue(const ValueMap& values) override { SetDecisionDataValueInternal(values, std::nullopt); }
  void ClearDecisionDataValue(const std::vector<uint32_t>& keys) override {
    ClearDecisionDataValueInternal(keys, std::nullopt);
  }
  void SendToConfigurationHandler(ksbcommand::BCommand& command, const ResponseCallback&) override {
    sent.push_back(command);
  }
  std::vector<ksbcommand::BCommand> sent;
};

TEST(DecisionDataTest, ReadsWhatTheHubWrites) {
  const ValueMap values{{2, DecisionValue::Int32(29)},
                        {7, DecisionValue::String("de")},
                        {8, DecisionValue::String("")},
                        {9, DecisionValue::UInt64(0xFFFFFFFFFFFFFFFF)},
                        {11, DecisionValue::CompactInteger(uint64_t{1} << 32)},
                        {12, DecisionValue::CompactInteger(3)}};
  auto hub = std::make_shared<RecordingHub>();
  hub->SetDecisionDataValue(values);
  hub->ClearDecisionDataValue({7, 9});
  ASSERT_EQ(hub->sent.size(), 2u);

  ValueMap map;
  EXPECT_TRUE(UpdateDataInContainer(map, std::get<1>(hub->sent[0].GetParamVectorOfByteArray(4))));
  EXPECT_EQ(map, values);
  EXPECT_TRUE(RemoveFromContainer(map, ReadKeyList(hub->sent[1], 4)));
  EXPECT_EQ(map.count(7) + map.count(9), 0u);

  // The hub's encoder and this one write the same bytes.
  const auto hubEntries = std::get<1>(hub->sent[0].GetParamVectorOfByteArray(4));
  ASSERT_EQ(hubEntries.size(), values.size());
  auto entry = hubEntries.begin();
  for (const auto& [key, value] : values) {
    std::optional<ksstd::ByteArrayTuple> own = EncodeIpcEntry(key, value);
    ASSERT_TRUE(own);
    EXPECT_TRUE(ksstd::ByteArrayTupleEqual(*own, *entry++)) << key;
  }
}

}  // namespace
}  // namespace ksconfiguration
