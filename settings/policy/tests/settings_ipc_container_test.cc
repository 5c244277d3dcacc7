#include "settings/policy/settings_ipc_container.h"

#include "base/testing/capturing_log.h"
#include "base/testing/tuple_bytes.h"
#include "base/uuid_text.h"
#include "settings/shared/property_change_command.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace kshelper::container_test {
namespace {

using ksbcommand::BCommand;
using kssettings::PropertyValue;

const boost::uuids::uuid kPolicyUuid = ksstd::ParseUuidString("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9");
const boost::uuids::uuid kVersionUuid = ksstd::ParseUuidString("99999999-8888-4777-8666-555555555555");

std::vector<std::tuple<std::wstring, PropertyValue, uint8_t>> EntriesOf(const SettingsIPCContainer& container) {
  std::vector<std::tuple<std::wstring, PropertyValue, uint8_t>> entries;
  container.VisitEntries([&entries](const std::wstring& key, const PropertyValue& value, uint8_t flag) {
    entries.emplace_back(key, value, flag);
  });
  return entries;
}

BCommand ContainerRecord() { return BCommand(kSettingsIPCContainerCommandType, kSettingsIPCContainerCommandClass); }

ksstd::ByteArrayTuple EntryBytes(const std::wstring& key, const PropertyValue& value, uint8_t flag) {
  BCommand entry = ContainerRecord();
  entry.SetParamString(1, key);
  ksbcommand::SetParamAny(entry, 2, value, 3);
  entry.SetParamByte(4, flag);
  return entry.Serialize();
}

TEST(SettingsIPCContainer, RoundTripKeepsEveryFieldAndValueKind) {
  SettingsIPCContainer container(kPolicyUuid, -12, "Company policy", kVersionUuid);
  container.SetEntry(L"Int", int32_t{-5}, 1);
  container.SetEntry(L"Text", std::wstring(L"caf\u00e9"), 0);
  container.SetEntry(L"Bool", true, 1);
  container.SetEntry(L"Int64", int64_t{1} << 40, 0);
  container.SetEntry(L"Double", 2.5, 0);
  container.SetEntry(L"Bytes", ksstd::testing::TupleOf(std::string_view("\x01\x00\x02", 3)), 0);
  container.SetEntry(L"Texts", kssettings::TStringVector{L"a", L"", L"c"}, 1);
  container.SetEntry(L"Ints", TIntVector{1, -2, 3}, 0);
  container.SetEntry(L"EmptyKeyValue", std::wstring(), 0);
  container.SetEntry(L"", int32_t{1}, 0);

  const SettingsIPCContainer back = SettingsIPCContainerDeserialize(SettingsIPCContainerSerialize(container));
  EXPECT_TRUE(back == container);
  EXPECT_EQ(back.GetUuid(), kPolicyUuid);
  EXPECT_EQ(back.GetPriority(), -12);
  EXPECT_EQ(back.GetName(), "Company policy");
  EXPECT_EQ(back.GetVersionId(), kVersionUuid);
  EXPECT_EQ(EntriesOf(back), EntriesOf(container));
}

TEST(SettingsIPCContainer, EntriesAreKeyOrderedAndALaterEntryReplacesValueAndFlag) {
  SettingsIPCContainer container;
  container.SetEntry(L"b", int32_t{1}, 1);
  container.SetEntry(L"B", int32_t{2}, 0);
  container.SetEntry(L"a", int32_t{3}, 0);
  container.SetEntry(L"b", std::wstring(L"later"), 0);
  using Entry = std::tuple<std::wstring, PropertyValue, uint8_t>;
  EXPECT_EQ(EntriesOf(container), (std::vector<Entry>{{L"B", int32_t{2}, 0},
                                                      {L"a", int32_t{3}, 0},
                                                      {L"b", std::wstring(L"later"), 0}}));
}

// Other processes parse these bytes: check the record, not only the round trip.
TEST(SettingsIPCContainer, ByteFormLeavesOutEmptyFieldsAndNestsOneRecordPerEntry) {
  const auto parse = [](const SettingsIPCContainer& container) {
    BCommand record;
    EXPECT_TRUE(record.TryDeserializeAll(SettingsIPCContainerSerialize(container)));
    return record;
  };

  const BCommand bare = parse(SettingsIPCContainer(kPolicyUuid, 7, ""));
  EXPECT_EQ(bare.GetCommandType(), 1);
  EXPECT_EQ(bare.GetCommandClass(), 17);
  EXPECT_EQ(bare.GetParamUUID(1), std::make_tuple(uint64_t{16}, kPolicyUuid));
  EXPECT_EQ(bare.GetParamInt(2), std::make_tuple(uint64_t{4}, int32_t{7}));
  EXPECT_FALSE(bare.HasParam(3));
  EXPECT_FALSE(bare.HasParam(4));
  EXPECT_FALSE(bare.HasParam(5));
  EXPECT_EQ(SettingsIPCContainerDeserialize(SettingsIPCContainerSerialize(SettingsIPCContainer(kPolicyUuid, 7, "")))
                .GetVersionId(),
            std::nullopt);

  SettingsIPCContainer full(kPolicyUuid, 7, "name", kVersionUuid);
  full.SetEntry(L"Key", int32_t{9}, 1);
  const BCommand record = parse(full);
  EXPECT_EQ(std::get<1>(record.GetParamRawString(3)), "name");
  EXPECT_EQ(std::get<1>(record.GetParamUUID(5)), kVersionUuid);
  const auto [consumed, elements] = record.GetParamVectorOfByteArray(4);
  ASSERT_EQ(elements.size(), 1u);
  BCommand entry;
  ASSERT_TRUE(entry.TryDeserializeAll(elements[0]));
  EXPECT_EQ(entry.GetCommandType(), 1);
  EXPECT_EQ(entry.GetCommandClass(), 17);
  EXPECT_EQ(std::get<1>(entry.GetParamString(1)), L"Key");
  EXPECT_EQ(ksbcommand::GetParamAny(entry, 2, 3), PropertyValue(int32_t{9}));
  EXPECT_EQ(entry.GetParamByte(4), std::make_tuple(uint64_t{1}, uint8_t{1}));
}

TEST(SettingsIPCContainer, MalformedContainersAreRefusedWithALogLine) {
  const ksstd::ByteArrayTuple good = SettingsIPCContainerSerialize(SettingsIPCContainer(kPolicyUuid, 1, "p"));
  const std::vector<unsigned char> goodVector = ksstd::testing::ToBytes(good);
  const std::string goodBytes(goodVector.begin(), goodVector.end());
  const auto withParam = [](uint8_t id, std::string_view bytes) {
    BCommand record = ContainerRecord();
    record.SetParamUUID(1, kPolicyUuid);
    record.SetParamBuffer(id, bytes);
    return record.Serialize();
  };
  // An entry list whose first length prefix claims more bytes than follow.
  const std::string overlongList("\xff\xff\xff\x7f\x01\x02", 6);

  const struct {
    const char* name;
    ksstd::ByteArrayTuple bytes;
  } cases[] = {
      {"empty", ksstd::ByteArrayTuple(0, nullptr)},
      {"not a record", ksstd::testing::TupleOf("\x01\x05\x01")},
      {"cut short", ksstd::testing::TupleOf(goodBytes.substr(0, goodBytes.size() - 1))},
      {"trailing bytes", ksstd::testing::TupleOf(goodBytes + "xyz")},
      {"UUID of 15 bytes", withParam(1, std::string(15, 'u'))},
      {"priority of 2 bytes", withParam(2, "\x01\x02")},
      {"version ID of 17 bytes", withParam(5, std::string(17, 'v'))},
      {"entry list runs past its end", withParam(4, overlongList)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    EXPECT_EQ(SettingsIPCContainerTryDeserialize(c.bytes), std::nullopt);
    EXPECT_TRUE(log.Contains(L"SettingsIPCContainerDeserialize bcmd.Deserialize()", kslogging::Error));
    EXPECT_TRUE(SettingsIPCContainerDeserialize(c.bytes) == SettingsIPCContainer());
  }
}

TEST(SettingsIPCContainer, AnEntryThatDoesNotDecodeIsSkippedAndTheOthersKept) {
  BCommand noKey = ContainerRecord();
  noKey.SetParamInt(2, 1);
  BCommand badKind = ContainerRecord();
  badKind.SetParamString(1, L"BadKind");
  badKind.SetParamInt(2, 1);
  badKind.SetParamUInt64(3, 0x1);  // not a value kind
  BCommand wideFlag = ContainerRecord();
  wideFlag.SetParamString(1, L"WideFlag");
  wideFlag.SetParamInt(4, 1);

  BCommand record = ContainerRecord();
  record.SetParamUUID(1, kPolicyUuid);
  record.SetParamVectorOfByteArray(4, {EntryBytes(L"First", int32_t{1}, 1), ksstd::testing::TupleOf("junk"),
                                       noKey.Serialize(), badKind.Serialize(), wideFlag.Serialize(),
                                       EntryBytes(L"Last", std::wstring(L"x"), 0)});

  ksstd::testing::CapturingLog log;
  const std::optional<SettingsIPCContainer> container = SettingsIPCContainerTryDeserialize(record.Serialize());
  ASSERT_TRUE(container);
  using Entry = std::tuple<std::wstring, PropertyValue, uint8_t>;
  EXPECT_EQ(EntriesOf(*container), (std::vector<Entry>{{L"First", int32_t{1}, 1}, {L"Last", std::wstring(L"x"), 0}}));
  EXPECT_TRUE(log.Contains(L"entry 1 is not one complete command record", kslogging::Error));
  EXPECT_TRUE(log.Contains(L"entry 2 has no key", kslogging::Error));
  EXPECT_TRUE(log.Contains(L"the value of entry 'BadKind' does not decode", kslogging::Error));
  EXPECT_TRUE(log.Contains(L"the flag of entry 'WideFlag' is not one byte", kslogging::Error));
}

}  // namespace
}  // namespace kshelper::container_test
