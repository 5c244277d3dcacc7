#include "base/testing/tuple_bytes.h"
#include "wire/property_record.h"

#include "base/exception.h"
#include "base/testing/hex.h"
#include "wire/element_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksbcommand {
namespace {

using ksstd::testing::FromHex;
using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace Impl = BCommandBasedPropertyImpl;

using ksstd::testing::ToBytes;

using ksstd::testing::HexTuple;

std::string ThrownMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const ksstd::CException& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// ---------------------------------------------------------------------------
// Integers and vectors

TEST(PropertySerializersTest, SerializeIntegerPicksWidth) {
  const struct {
    int64_t value;
    const char* hex;
  } cases[] = {
      {0, "00000000"},
      {4294967295, "FFFFFFFF"},
      {4294967296, "0000000001000000"},
      {std::numeric_limits<int64_t>::max(), "FFFFFFFFFFFFFF7F"},
      {-1, "FFFFFFFF"},
  };
  for (const auto& c : cases) {
    const std::optional<ksstd::ByteArrayTuple> bytes = Impl::SerializeInteger(c.value);
    ASSERT_TRUE(bytes.has_value()) << c.value;
    EXPECT_EQ(ToBytes(*bytes), FromHex(c.hex)) << c.value;
  }
  EXPECT_EQ(ToBytes(*Impl::SerializeUInt32(4294967295u)), FromHex("FFFFFFFF"));
}

TEST(PropertySerializersTest, DeserializeIntegerAndNonZeroUInt32) {
  const struct {
    const char* hex;
    std::optional<int64_t> integer;
    std::optional<uint32_t> nonZero;
  } cases[] = {
      {"FFFFFFFF", 4294967295, 4294967295u},
      {"07000000", 7, 7u},
      {"00000000", 0, std::nullopt},
      {"0500000000000000", 5, 5u},
      {"0000000001000000", 4294967296, std::nullopt},
      {"0000000000000080", std::nullopt, std::nullopt},  // negative as signed
      {"0000000000", std::nullopt, std::nullopt},        // 5 bytes
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Impl::DeserializeInteger(HexTuple(c.hex)), c.integer) << c.hex;
    EXPECT_EQ(Impl::DeserializeNonZeroUInt32(HexTuple(c.hex)), c.nonZero) << c.hex;
  }
}

TEST(PropertySerializersTest, DeserializeVectorTakesWholeGroupsAndRefusesNegatives) {
  const struct {
    const char* hex;
    std::optional<std::vector<uint64_t>> expected;
  } cases[] = {
      {"0100000000000000 02000000", std::vector<uint64_t>{1}},
      {"01020304050607", std::vector<uint64_t>{}},
      {"", std::vector<uint64_t>{}},
      {"0100000000000000 FFFFFFFFFFFFFFFF", std::nullopt},
      {"0100000000000000 FFFFFFFFFFFFFF7F", std::vector<uint64_t>{1, 0x7FFFFFFFFFFFFFFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Impl::DeserializeVector(HexTuple(c.hex)), c.expected) << c.hex;
  }
  EXPECT_THAT(Impl::DeserializeUnsignedVector(HexTuple("0100000000000000 FFFFFFFFFFFFFFFF 00")),
              ElementsAre(1u, std::numeric_limits<uint64_t>::max()));
}

TEST(PropertySerializersTest, SerializeVectorLaysEightBytesPerElement) {
  EXPECT_EQ(ToBytes(*Impl::SerializeVector({1, 0x0102030405060708})),
            FromHex("0100000000000000 0807060504030201"));
  const std::optional<ksstd::ByteArrayTuple> empty = Impl::SerializeVector({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(ksstd::ByteArrayTupleSize(*empty), 0u);
}

// ---------------------------------------------------------------------------
// Containers and pairs

ksstd::ByteArrayTuple StringElement(const std::string& s) { return StringToByteArrayTuple(s); }
std::string ReadStringElement(const ksstd::ByteArrayTuple& b) { return ByteArrayTupleToString(b); }

const auto kIntStringPairWriter = Serialization::MakePairSerializer(&IntToByteArrayTuple, &StringElement);
const auto kIntStringPairReader = Serialization::MakePairDeserializer(
    [](const ksstd::ByteArrayTuple& b) { return DeserializeInteger(b); }, &ReadStringElement);

TEST(ContainerSerializerTest, LaysLengthPrefixedElementsInOrder) {
  const std::vector<std::string> values = {"ab", "", "c"};
  const ksstd::ByteArrayTuple bytes = Impl::SerializeContainer(values, &StringElement);
  EXPECT_EQ(ToBytes(bytes), FromHex("02000000 6162 00000000 01000000 63"));
  EXPECT_EQ(Impl::DeserializeContainer<std::vector<std::string>>(bytes, &ReadStringElement), values);

  EXPECT_EQ(ksstd::ByteArrayTupleSize(Impl::SerializeContainer(std::vector<std::string>{}, &StringElement)), 0u);
  EXPECT_THAT((Impl::DeserializeContainer<std::vector<std::string>>(HexTuple(""), &ReadStringElement)), IsEmpty());
}

TEST(ContainerSerializerTest, MapOfPairsRoundTripsInKeyOrder) {
  const std::map<int32_t, std::string> rights = {{9, "x"}, {-2, "yz"}};
  const ksstd::ByteArrayTuple bytes = Impl::SerializeContainer(rights, kIntStringPairWriter);
  EXPECT_EQ(ToBytes(bytes), FromHex("0E000000 04000000 FEFFFFFF 02000000 797A"
                                    "0D000000 04000000 09000000 01000000 78"));
  EXPECT_EQ((Impl::DeserializeContainer<std::map<int32_t, std::string>>(bytes, kIntStringPairReader)), rights);
}

TEST(ContainerSerializerTest, DuplicateMapKeyKeepsFirstElement) {
  const ksstd::ByteArrayTuple bytes = HexTuple(
      "0D000000 04000000 05000000 01000000 61"
      "0D000000 04000000 05000000 01000000 62");
  const auto map = Impl::DeserializeContainer<std::map<int32_t, std::string>>(bytes, kIntStringPairReader);
  EXPECT_EQ(map, (std::map<int32_t, std::string>{{5, "a"}}));
}

TEST(ContainerSerializerTest, MalformedValueThrowsAndLeavesContainerUntouched) {
  const std::string prefix = "ByteArrayHelper::ByteArrayTupleToVector(): ";
  const struct {
    const char* hex;
    std::string message;
  } cases[] = {
      {"010203", prefix + "length could not be read, bytesLeft=3"},
      {"0A000000 010203040506", prefix + "length (10) is larger than bytes left in buffer (6)"},
      {"01000000 61 0200", prefix + "length could not be read, bytesLeft=2"},
      {"FFFFFFFF 61", prefix + "length (4294967295) is larger than bytes left in buffer (1)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> container = {"kept"};
    EXPECT_EQ(ThrownMessage([&] {
                ByteArrayHelper::ByteArrayTupleToVector(HexTuple(c.hex), &ReadStringElement, container);
              }),
              c.message)
        << c.hex;
    EXPECT_THAT(container, ElementsAre("kept")) << c.hex;
  }
}

TEST(ContainerSerializerTest, WalkAppendsAndCountsWholeValue) {
  std::vector<std::string> container = {"first"};
  const ksstd::ByteArrayTuple bytes = HexTuple("01000000 61 00000000");
  EXPECT_EQ(ByteArrayHelper::ByteArrayTupleToVector(bytes, &ReadStringElement, container), 9u);
  EXPECT_THAT(container, ElementsAre("first", "a", ""));
}

TEST(ContainerSerializerTest, ElementDeserializerExceptionPassesUnchanged) {
  const auto failing = [](const ksstd::ByteArrayTuple&) -> std::string { throw std::runtime_error("element"); };
  EXPECT_THROW((Impl::DeserializeContainer<std::vector<std::string>>(HexTuple("01000000 61"), failing)),
               std::runtime_error);
}

TEST(PairSerializerTest, LaysKeyThenValue) {
  EXPECT_EQ(ToBytes(kIntStringPairWriter(std::pair<int32_t, std::string>(7, "ab"))),
            FromHex("04000000 07000000 02000000 6162"));
  EXPECT_EQ(kIntStringPairReader(HexTuple("04000000 07000000 02000000 6162")),
            (std::pair<int32_t, std::string>(7, "ab")));
  EXPECT_EQ(kIntStringPairReader(HexTuple("04000000 07000000 00000000")), (std::pair<int32_t, std::string>(7, "")));
}

TEST(PairSerializerTest, RefusesLayoutsThatDoNotFit) {
  const char* cases[] = {
      "04000000 070000",                      // shorter than both length fields
      "FCFFFFFF 00000000",                    // key length would wrap in 32 bits
      "05000000 07000000 00000000",           // key runs into the value length
      "04000000 07000000 02000000 616263",    // one trailing byte
      "04000000 07000000 03000000 6162",      // value length beyond the end
  };
  for (const char* hex : cases) {
    EXPECT_EQ(ThrownMessage([&] { kIntStringPairReader(HexTuple(hex)); }),
              "DeserializePair(): buffer size does not fit")
        << hex;
  }
}

TEST(PairSerializerTest, KeyReaderFailureComesBeforeValueLengthCheck) {
  // A 3-byte key does not fit the 4-byte integer reader; the value length
  // is wrong too, but the key is read first.
  EXPECT_EQ(ThrownMessage([] { kIntStringPairReader(HexTuple("03000000 070000 09000000")); }),
            "DeserializeInteger(): buffer size does not fit");
}

// ---------------------------------------------------------------------------
// Records

class NestedRecord : public BCommandBasedProperty {
 public:
  NestedRecord() : BCommandBasedProperty(40, 6) {}
  explicit NestedRecord(const BCommand& command) : BCommandBasedProperty(command) {}
  int32_t GetNumber() const { return GetInt32(1); }
  void SetNumber(int32_t value) { SetInt32(1, value); }
};

enum class Colour : int32_t { kNone = 0, kRed = 3 };

// One property of each kind, at the parameter IDs below.
class AllKindsRecord : public BCommandBasedProperty {
 public:
  AllKindsRecord() : BCommandBasedProperty(21, 6) {}
  explicit AllKindsRecord(const BCommand& command) : BCommandBasedProperty(command) {}

  using BCommandBasedProperty::GetBool;
  using BCommandBasedProperty::GetByteArray;
  using BCommandBasedProperty::GetCompactInteger;
  using BCommandBasedProperty::GetInt32;
  using BCommandBasedProperty::GetInt64;
  using BCommandBasedProperty::GetString;
  using BCommandBasedProperty::GetUnsignedVector;
  using BCommandBasedProperty::GetUuid;
  using BCommandBasedProperty::GetVector;
  using BCommandBasedProperty::GetWString;
  using BCommandBasedProperty::Has;
  using BCommandBasedProperty::SetBool;
  using BCommandBasedProperty::SetByteArray;
  using BCommandBasedProperty::SetCompactInteger;
  using BCommandBasedProperty::SetInt32;
  using BCommandBasedProperty::SetInt64;
  using BCommandBasedProperty::SetString;
  using BCommandBasedProperty::SetUuid;
  using BCommandBasedProperty::SetVector;
  using BCommandBasedProperty::SetWString;

  Colour GetColour() const { return GetEnum<Colour>(2); }
  void SetColour(Colour value) { SetEnum(2, value); }
  NestedRecord GetNested() const { return GetRecord<NestedRecord>(9); }
  void SetNested(const NestedRecord& value) { SetRecord(9, value); }
  std::map<int32_t, std::string> GetMap() const {
    return GetContainer<std::map<int32_t, std::string>>(10, kIntStringPairReader);
  }
  void SetMap(const std::map<int32_t, std::string>& value) { SetContainer(10, value, kIntStringPairWriter); }
  template <typename T, typename Reader>
  T Decoded(uint8_t id, const Reader& reader, T defaultValue) const {
    return GetDecoded<T>(id, reader, defaultValue);
  }
};

const boost::uuids::uuid kRecordUuid = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};

TEST(PropertyRecordTest, FreshRecordHoldsOnlyTypeAndClass) {
  const AllKindsRecord record;
  const BCommand command = record.GetCommand();
  EXPECT_EQ(command.GetCommandType(), 21);
  EXPECT_EQ(command.GetCommandClass(), 6);
  EXPECT_EQ(command.GetParams().size(), 1u);
  EXPECT_FALSE(record.Has(1));
}

TEST(PropertyRecordTest, EveryKindSurvivesTheWireForm) {
  AllKindsRecord record;
  record.SetInt32(1, -5);
  record.SetColour(Colour::kRed);
  record.SetBool(3, true);
  record.SetInt64(4, -6000000000);
  record.SetWString(5, L"h\u00e9llo");
  record.SetString(6, "narrow");
  record.SetUuid(7, kRecordUuid);
  record.SetCompactInteger(8, 5000000000);
  NestedRecord nested;
  nested.SetNumber(42);
  record.SetNested(nested);
  record.SetMap({{1, "one"}, {2, "two"}});
  record.SetVector(11, {3, 4});
  record.SetByteArray(12, HexTuple("DEADBEEF"));

  const BCommand received = BCommand::FromByteArray(record.ToByteArray());
  ASSERT_EQ(received, record.GetCommand());
  const AllKindsRecord copy(received);
  EXPECT_EQ(copy.GetInt32(1), -5);
  EXPECT_EQ(copy.GetColour(), Colour::kRed);
  EXPECT_TRUE(copy.GetBool(3));
  EXPECT_EQ(copy.GetInt64(4), -6000000000);
  EXPECT_EQ(copy.GetWString(5), L"h\u00e9llo");
  EXPECT_EQ(copy.GetString(6), "narrow");
  EXPECT_EQ(copy.GetUuid(7), kRecordUuid);
  EXPECT_EQ(copy.GetCompactInteger(8), 5000000000);
  EXPECT_EQ(copy.GetNested().GetNumber(), 42);
  EXPECT_EQ(copy.GetNested().GetCommand().GetCommandType(), 40);
  EXPECT_EQ(copy.GetMap(), (std::map<int32_t, std::string>{{1, "one"}, {2, "two"}}));
  EXPECT_THAT(copy.GetVector(11), ElementsAre(3u, 4u));
  EXPECT_EQ(ToBytes(copy.GetByteArray(12)), FromHex("DEADBEEF"));
}

// What each getter gives for absent and for malformed bytes at its ID.
void ExpectDefaults(const AllKindsRecord& record, const std::string& label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(record.GetInt32(1), 0);
  EXPECT_EQ(record.GetInt32(1, 77), 77);
  EXPECT_EQ(record.GetColour(), Colour::kNone);
  EXPECT_FALSE(record.GetBool(3));
  EXPECT_EQ(record.GetInt64(4), 0);
  EXPECT_EQ(record.GetUuid(7), boost::uuids::uuid{});
  EXPECT_EQ(record.GetCompactInteger(8), std::nullopt);
  EXPECT_THAT(record.GetMap(), IsEmpty());
  EXPECT_THAT(record.GetVector(11), IsEmpty());
}

TEST(PropertyRecordTest, AbsentAndMalformedValuesReadAsDefaults) {
  ExpectDefaults(AllKindsRecord(), "absent");

  BCommand command(21, 6);
  command.SetParamBuffer(1, std::string_view("\x01\x02\x03", 3));
  command.SetParamBuffer(2, std::string_view("\x03\x00\x00\x00\x00", 5));
  command.SetParamBuffer(3, std::string_view("\x01\x01", 2));
  command.SetParamBuffer(4, std::string_view("\x01\x02\x03\x04", 4));
  command.SetParamBuffer(7, std::string_view("0123456789abcdefX", 17));
  command.SetParamBuffer(8, std::string_view("\x01\x02\x03\x04\x05", 5));
  command.SetParamBuffer(10, std::string_view("\x0A\x00\x00\x00\x01", 5));
  command.SetParamBuffer(11, std::string_view("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
  ExpectDefaults(AllKindsRecord(command), "malformed");

  // The participant-style reader keeps what the strict one refuses.
  EXPECT_THAT(AllKindsRecord(command).GetUnsignedVector(11), ElementsAre(std::numeric_limits<uint64_t>::max()));
}

TEST(PropertyRecordTest, NestedRecordReadsAsFreshOrEmpty) {
  EXPECT_EQ(AllKindsRecord().GetNested().GetCommand().GetCommandType(), 40);

  BCommand command(21, 6);
  command.SetParamBuffer(9, std::string_view("\x28\x05garbage", 9));
  const NestedRecord nested = AllKindsRecord(command).GetNested();
  EXPECT_EQ(nested.GetCommand().GetCommandType(), 0);
  EXPECT_THAT(nested.GetCommand().GetParams(), IsEmpty());
}

TEST(PropertyRecordTest, GenericGetterTurnsOnlyCExceptionIntoDefault) {
  AllKindsRecord record;
  record.SetInt32(1, 3);
  const auto throwsCException = [](const ksstd::ByteArrayTuple&) -> int { throw ksstd::CException("bad"); };
  const auto throwsOther = [](const ksstd::ByteArrayTuple&) -> int { throw std::logic_error("bug"); };
  EXPECT_EQ(record.Decoded<int>(1, throwsCException, -1), -1);
  EXPECT_EQ(record.Decoded<int>(2, throwsOther, -2), -2);  // absent: reader not called
  EXPECT_THROW(record.Decoded<int>(1, throwsOther, -1), std::logic_error);
  EXPECT_EQ(record.Decoded<std::size_t>(1, [](const ksstd::ByteArrayTuple& b) { return ksstd::ByteArrayTupleSize(b); },
                                        0),
            4u);
}

// An empty encoding is stored as a present, empty parameter that reads back
// as the empty value; it never leaves the earlier value in place.
TEST(PropertyRecordTest, EmptyEncodingReplacesEarlierValue) {
  AllKindsRecord record;
  record.SetString(6, "abc");
  record.SetString(6, "");
  EXPECT_TRUE(record.Has(6));
  EXPECT_EQ(record.GetString(6), "");

  record.SetVector(11, {1});
  record.SetVector(11, {});
  EXPECT_TRUE(record.Has(11));
  EXPECT_THAT(record.GetVector(11), IsEmpty());

  record.SetMap({{1, "x"}});
  record.SetMap({});
  EXPECT_TRUE(record.Has(10));
  EXPECT_THAT(record.GetMap(), IsEmpty());

  record.SetByteArray(12, HexTuple("01"));
  record.SetByteArray(12, ksstd::ByteArrayTuple(0, nullptr));
  EXPECT_TRUE(record.Has(12));

  const AllKindsRecord received(BCommand::FromByteArray(record.ToByteArray()));
  EXPECT_TRUE(received.Has(6));
  EXPECT_EQ(received.GetString(6), "");
}

TEST(PropertyRecordTest, SetterReplacesOnlyItsOwnParameter) {
  AllKindsRecord record;
  record.SetInt32(1, 1);
  record.SetString(6, "keep");
  record.SetInt32(1, 2);
  EXPECT_EQ(record.GetInt32(1), 2);
  EXPECT_EQ(record.GetString(6), "keep");
}

TEST(PropertyRecordTest, RawBytesAreCopiedNotShared) {
  AllKindsRecord record;
  ksstd::ByteArrayTuple bytes = HexTuple("000102030405060708090A");
  record.SetByteArray(12, bytes);
  ksstd::ByteArrayTupleData(bytes)[0] = 0xFF;
  EXPECT_EQ(ToBytes(record.GetByteArray(12)), FromHex("000102030405060708090A"));
}

TEST(PropertyRecordTest, CopyAndMoveCarryTheCommand) {
  AllKindsRecord original;
  original.SetString(6, "value");

  AllKindsRecord copy(original);
  copy.SetString(6, "changed");
  EXPECT_EQ(original.GetString(6), "value");

  AllKindsRecord moved(std::move(copy));
  EXPECT_EQ(moved.GetString(6), "changed");

  AllKindsRecord assigned;
  assigned = original;
  EXPECT_EQ(assigned.GetCommand(), original.GetCommand());
  assigned = std::move(moved);
  EXPECT_EQ(assigned.GetString(6), "changed");
}

TEST(PropertyRecordTest, RecordFromCommandKeepsForeignType) {
  BCommand command(99, 3);
  command.SetParamInt(1, 8);
  const AllKindsRecord record(command);
  EXPECT_EQ(record.GetCommand().GetCommandType(), 99);
  EXPECT_EQ(record.GetInt32(1), 8);
}

}  // namespace
}  // namespace ksbcommand
