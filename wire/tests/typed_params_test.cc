#include "base/testing/tuple_bytes.h"
#include "wire/bcommand.h"
#include "wire/bcommand_extractor.h"
#include "wire/element_codec.h"

#include "base/exception.h"
#include "base/testing/capturing_log.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

namespace ksbcommand {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using ksstd::testing::ToBytes;

using ksstd::testing::ToTuple;

Bytes StoredBytes(const BCommand& command, uint8_t id) {
  const ParamValue* value = command.FindParam(id);
  if (value == nullptr || value->Length() == 0) {
    return {};
  }
  return Bytes(value->Data(), value->Data() + value->Length());
}

// Puts raw bytes under an ID as a peer would have sent them.
BCommand WithParam(uint8_t id, const Bytes& bytes) {
  BCommand command(1);
  command.SetParamBytesOrEmpty(id, bytes.data(), bytes.size());
  return command;
}

const boost::uuids::uuid kUuid = {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89,
                                   0xab, 0xcd, 0xef}};

// ---------------------------------------------------------------------------
// Scalars

struct ScalarCase {
  const char* name;
  std::function<void(BCommand&)> set;
  Bytes stored;
  std::function<std::tuple<uint64_t, bool>(const BCommand&)> readBack;  // (length, value matches)
};

template <typename T>
std::function<std::tuple<uint64_t, bool>(const BCommand&)> Expect(std::tuple<uint64_t, T> (BCommand::*get)(uint8_t)
                                                                       const,
                                                                   T expected) {
  return [get, expected](const BCommand& c) {
    auto [length, value] = (c.*get)(1);
    return std::make_tuple(length, value == expected);
  };
}

class ScalarParamTest : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarParamTest, StoresLittleEndianAndReadsBack) {
  const ScalarCase& c = GetParam();
  BCommand command(1);
  command.SetParamByte(1, 0xEE);  // replaced by the setter
  c.set(command);
  EXPECT_THAT(StoredBytes(command, 1), ElementsAreArray(c.stored));
  auto [length, matches] = c.readBack(command);
  EXPECT_EQ(length, c.stored.size());
  EXPECT_TRUE(matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScalarParamTest,
    ::testing::Values(
        ScalarCase{"Byte", [](BCommand& c) { c.SetParamByte(1, 0xA5); }, {0xA5},
                   Expect<uint8_t>(&BCommand::GetParamByte, 0xA5)},
        ScalarCase{"BoolTrue", [](BCommand& c) { c.SetParamBool(1, true); }, {0x01},
                   Expect<bool>(&BCommand::GetParamBool, true)},
        ScalarCase{"BoolFalse", [](BCommand& c) { c.SetParamBool(1, false); }, {0x00},
                   Expect<bool>(&BCommand::GetParamBool, false)},
        ScalarCase{"Int16", [](BCommand& c) { c.SetParamInt16(1, -2); }, {0xFE, 0xFF},
                   Expect<int16_t>(&BCommand::GetParamInt16, -2)},
        ScalarCase{"UInt16", [](BCommand& c) { c.SetParamUInt16(1, 0x1234); }, {0x34, 0x12},
                   Expect<uint16_t>(&BCommand::GetParamUInt16, 0x1234)},
        ScalarCase{"UInt", [](BCommand& c) { c.SetParamUInt(1, 258); }, {0x02, 0x01, 0x00, 0x00},
                   Expect<uint32_t>(&BCommand::GetParamUInt, 258)},
        ScalarCase{"Int", [](BCommand& c) { c.SetParamInt(1, -2); }, {0xFE, 0xFF, 0xFF, 0xFF},
                   Expect<int32_t>(&BCommand::GetParamInt, -2)},
        ScalarCase{"Int64", [](BCommand& c) { c.SetParamInt64(1, -0x0102030405060708); },
                   {0xF8, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE},
                   Expect<int64_t>(&BCommand::GetParamInt64, -0x0102030405060708)},
        ScalarCase{"UInt64", [](BCommand& c) { c.SetParamUInt64(1, 0x0102030405060708); },
                   {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
                   Expect<uint64_t>(&BCommand::GetParamUInt64, 0x0102030405060708)},
        ScalarCase{"Float", [](BCommand& c) { c.SetParamFloat(1, 1.0f); }, {0x00, 0x00, 0x80, 0x3F},
                   Expect<float>(&BCommand::GetParamFloat, 1.0f)},
        ScalarCase{"Double", [](BCommand& c) { c.SetParamDouble(1, -2.5); },
                   {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0},
                   Expect<double>(&BCommand::GetParamDouble, -2.5)},
        ScalarCase{"Uuid", [](BCommand& c) { c.SetParamUUID(1, kUuid); },
                   Bytes(kUuid.begin(), kUuid.end()),
                   Expect<boost::uuids::uuid>(&BCommand::GetParamUUID, kUuid)}),
    [](const auto& info) { return info.param.name; });

TEST(TypedParamTest, WrongWidthReadsAsAbsent) {
  BCommand command(1);
  command.SetParamUInt(3, 258);
  EXPECT_EQ(command.GetParamInt16(3), std::make_tuple(uint64_t{0}, int16_t{0}));
  EXPECT_EQ(command.GetParamUInt64(3), std::make_tuple(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(command.GetParamByte(3), std::make_tuple(uint64_t{0}, uint8_t{0}));
  EXPECT_EQ(command.GetParamUUID(3), std::make_tuple(uint64_t{0}, boost::uuids::uuid{}));
  EXPECT_EQ(command.GetParamUInt(4), std::make_tuple(uint64_t{0}, uint32_t{0}));
}

TEST(TypedParamTest, AnyNonZeroByteIsTrue) {
  EXPECT_EQ(WithParam(9, {0x07}).GetParamBool(9), std::make_tuple(uint64_t{1}, true));
}

TEST(TypedParamTest, Param249DefaultsToZero) {
  BCommand command(1);
  EXPECT_EQ(command.GetParam249(), 0u);
  command.SetParam249(3);
  EXPECT_EQ(command.GetParam249(), 3u);
  EXPECT_THAT(StoredBytes(command, 249), ElementsAre(3, 0, 0, 0));
}

// ---------------------------------------------------------------------------
// Strings

TEST(TypedParamTest, WideStringIsUtf16WithTerminator) {
  BCommand command(1);
  command.SetParamString(5, L"AB");
  EXPECT_THAT(StoredBytes(command, 5), ElementsAre(0x41, 0x00, 0x42, 0x00, 0x00, 0x00));
  EXPECT_EQ(command.GetParamString(5), std::make_tuple(uint64_t{2}, std::wstring(L"AB")));
  EXPECT_EQ(command.GetParamString(5, true), std::make_tuple(uint64_t{6}, std::wstring(L"AB")));

  // Characters outside the BMP travel as surrogate pairs and come back whole.
  const std::wstring wide = L"x\U0001F600y";
  command.SetParamString(6, wide);
  EXPECT_EQ(StoredBytes(command, 6).size(), 10u);
  EXPECT_EQ(command.GetParamString(6), std::make_tuple(uint64_t{3}, wide));

  command.SetParamString(7, L"");
  EXPECT_THAT(StoredBytes(command, 7), ElementsAre(0x00, 0x00));
  EXPECT_EQ(command.GetParamString(7), std::make_tuple(uint64_t{0}, std::wstring()));
  EXPECT_EQ(command.GetParamString(7, true), std::make_tuple(uint64_t{2}, std::wstring()));
  EXPECT_EQ(command.GetParamString(8), std::make_tuple(uint64_t{0}, std::wstring()));
}

struct BadStringCase {
  const char* name;
  Bytes bytes;
  std::wstring byteText;
};

class BadStringTest : public ::testing::TestWithParam<BadStringCase> {};

TEST_P(BadStringTest, UnterminatedStringIsEmptyAndLoggedOnce) {
  ksstd::testing::CapturingLog log;
  const BCommand command = WithParam(5, GetParam().bytes);
  EXPECT_EQ(command.GetParamString(5), std::make_tuple(uint64_t{0}, std::wstring()));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 400);
  EXPECT_EQ(lines[0].message, L"BCommand::GetParamString(): string not null-terminated, BCmd: CC=0 CT=1, Param: 5 (" +
                                  GetParam().byteText + L")");
}

INSTANTIATE_TEST_SUITE_P(Cases, BadStringTest,
                         ::testing::Values(BadStringCase{"NoTerminator", {0x41, 0x00, 0x42, 0x00}, L"{4 bytes}"},
                                           BadStringCase{"TerminatorNotAtEnd", {0x00, 0x00, 0x41}, L"{3 bytes}"},
                                           BadStringCase{"OneByte", {0x00}, L"{1 bytes}"},
                                           BadStringCase{"Empty", {}, L"{0 bytes}"}),
                         [](const auto& info) { return info.param.name; });

TEST(TypedParamTest, RawStringsKeepTheirBytes) {
  BCommand command(1);
  const std::string binary("a\0b", 3);
  command.SetParamBuffer(1, binary);
  EXPECT_EQ(command.GetParamRawString(1), std::make_tuple(uint64_t{3}, binary));
  command.SetParamEmpty(2);
  EXPECT_EQ(command.GetParamRawString(2), std::make_tuple(uint64_t{0}, std::string()));
}

// ---------------------------------------------------------------------------
// Byte arrays and borrowed values

TEST(TypedParamTest, ByteArraySharesWhileByteArrayTupleCopies) {
  ksstd::ByteArrayTuple buffer = ksstd::ByteArrayTupleFromBuffer("0123456789ABCDEF", 16);
  BCommand command(1);
  command.SetParamByteArray(1, buffer);
  command.SetParamByteArrayTuple(2, buffer);
  ksstd::ByteArrayTupleData(buffer)[0] = 'X';

  EXPECT_EQ(StoredBytes(command, 1)[0], 'X');
  EXPECT_EQ(StoredBytes(command, 2)[0], '0');

  // GetParam shares the stored buffer, GetParamByteArray hands out a copy.
  EXPECT_EQ(boost::get<1>(command.GetParam(1)), boost::get<1>(buffer));
  ksstd::ByteArrayTuple copy = command.GetParamByteArray(1);
  EXPECT_NE(boost::get<1>(copy), boost::get<1>(buffer));
  EXPECT_EQ(ToBytes(copy), ToBytes(buffer));
}

TEST(TypedParamTest, SmallAndEmptyByteArrays) {
  BCommand command(1);
  command.SetParamByteArray(1, ksstd::ByteArrayTupleFromBuffer("abc", 3));
  EXPECT_THAT(ToBytes(command.GetParam(1)), ElementsAre('a', 'b', 'c'));

  command.SetParamByteArray(2, ksstd::ByteArrayTuple(0, nullptr));
  command.SetParamByteArrayTuple(3, ksstd::ByteArrayTuple(0, nullptr));
  command.SetParamBytesOrEmpty(4, std::string_view());
  for (uint8_t id : {2, 3, 4}) {
    EXPECT_TRUE(command.HasParam(id)) << int{id};
    EXPECT_EQ(ksstd::ByteArrayTupleSize(command.GetParam(id)), 0u);
  }
  EXPECT_EQ(ksstd::ByteArrayTupleSize(command.GetParam(5)), 0u);
}

TEST(TypedParamTest, BorrowedValueIsReadableButNotShared) {
  const std::string frame(32, 'f');
  BCommand command(1);
  command.SetParamRawString(1, frame.data(), frame.size());
  command.SetParamRawString(2, "tiny", 4);  // short values are copied at once
  EXPECT_FALSE(command.FindParam(2)->IsBorrowed());

  EXPECT_EQ(ksstd::ByteArrayTupleSize(command.GetParam(1)), 0u);
  EXPECT_EQ(ToBytes(command.GetParamByteArray(1)), Bytes(frame.begin(), frame.end()));
  EXPECT_EQ(std::get<1>(command.GetParamRawString(1)), frame);

  BCommand parsed(command.Serialize());
  EXPECT_EQ(std::get<1>(parsed.GetParamRawString(1)), frame);
  EXPECT_EQ(std::get<1>(parsed.GetParamRawString(2)), "tiny");
}

// ---------------------------------------------------------------------------
// Compact integer

TEST(TypedParamTest, CompactIntegerWidths) {
  struct Case {
    int64_t value;
    uint64_t storedLength;
  };
  for (const Case& c : {Case{0, 4}, Case{4294967295, 4}, Case{4294967296, 8}, Case{INT64_MAX, 8}}) {
    BCommand command(1);
    command.SetParamCompactInteger(1, c.value);
    EXPECT_EQ(command.FindParam(1)->Length(), c.storedLength) << c.value;
    EXPECT_EQ(command.GetParamCompactInteger(1), std::optional<uint64_t>(c.value)) << c.value;
  }

  BCommand command(1);
  command.SetParamInt64(1, -1);
  command.SetParamUInt16(2, 1);
  EXPECT_EQ(command.GetParamCompactInteger(1), std::nullopt);
  EXPECT_EQ(command.GetParamCompactInteger(2), std::nullopt);
  EXPECT_EQ(command.GetParamCompactInteger(3), std::nullopt);
}

// ---------------------------------------------------------------------------
// Vectors

TEST(TypedVectorTest, IntVectorLayout) {
  BCommand command(1);
  command.SetParamVectorOfInt(7, {1, 2});
  EXPECT_THAT(StoredBytes(command, 7), ElementsAre(4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0));
  EXPECT_EQ(command.GetParamVectorOfInt(7), std::make_tuple(uint64_t{16}, std::vector<int32_t>{1, 2}));
}

TEST(TypedVectorTest, StringElementsCarryNoTerminator) {
  BCommand command(1);
  command.SetParamVectorOfString(1, {L"A", L""});
  EXPECT_THAT(StoredBytes(command, 1), ElementsAre(2, 0, 0, 0, 0x41, 0x00, 0, 0, 0, 0));
}

TEST(TypedVectorTest, EveryElementTypeRoundTrips) {
  const std::vector<std::wstring> strings = {L"one", L"", L"\u00e9\U0001F600"};
  const std::vector<std::string> utf8 = {"a", std::string("\0b", 2), ""};
  const std::vector<uint32_t> uints = {0, UINT32_MAX};
  const std::vector<int64_t> int64s = {INT64_MIN, -1, INT64_MAX};
  const std::vector<boost::uuids::uuid> uuids = {kUuid, boost::uuids::uuid{}};
  BCommand nested(5, 2);
  nested.SetParamString(1, L"nested");
  const std::vector<ksstd::ByteArrayTuple> arrays = {ksstd::ByteArrayTupleFromBuffer("xyz", 3),
                                                     ksstd::ByteArrayTuple(0, nullptr),
                                                     CommandToByteArrayTuple(nested)};

  BCommand command(1);
  command.SetParamVectorOfString(1, strings);
  command.SetParamVectorOfUtf8String(2, utf8);
  command.SetParamVectorOfUInt(3, uints);
  command.SetParamVectorOfInt64(4, int64s);
  command.SetParamVectorOfUUID(5, uuids);
  command.SetParamVectorOfByteArray(6, arrays);

  // Through the wire, as peers see it.
  const BCommand parsed(command.Serialize());
  EXPECT_EQ(std::get<1>(parsed.GetParamVectorOfString(1)), strings);
  EXPECT_EQ(std::get<1>(parsed.GetParamVectorOfUtf8String(2)), utf8);
  EXPECT_EQ(std::get<1>(parsed.GetParamVectorOfUInt(3)), uints);
  EXPECT_EQ(parsed.GetParamVectorOfInt64(4), std::make_tuple(uint64_t{36}, int64s));
  EXPECT_EQ(std::get<1>(parsed.GetParamVectorOfUUID(5)), uuids);

  auto [consumed, readArrays] = parsed.GetParamVectorOfByteArray(6);
  EXPECT_EQ(consumed, parsed.FindParam(6)->Length());
  ASSERT_EQ(readArrays.size(), arrays.size());
  for (size_t i = 0; i < arrays.size(); ++i) {
    EXPECT_EQ(ToBytes(readArrays[i]), ToBytes(arrays[i])) << i;
  }
  EXPECT_EQ(BCommand(readArrays[2]), nested);
}

TEST(TypedVectorTest, EmptyVectorStoresNothingAndEmptyParameterReadsEmpty) {
  ksstd::testing::CapturingLog log;
  BCommand command(1);
  command.SetParamVectorOfInt(1, {5});
  command.SetParamVectorOfInt(1, {});
  command.SetParamVectorOfString(2, {});
  EXPECT_EQ(std::get<1>(command.GetParamVectorOfInt(1)), std::vector<int32_t>{5});
  EXPECT_FALSE(command.HasParam(2));

  command.SetParamEmpty(3);
  EXPECT_EQ(command.GetParamVectorOfInt(3), std::make_tuple(uint64_t{0}, std::vector<int32_t>()));
  EXPECT_EQ(command.GetParamVectorOfUUID(4), std::make_tuple(uint64_t{0}, std::vector<boost::uuids::uuid>()));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

struct BadVectorCase {
  const char* name;
  Bytes bytes;
  std::wstring expectedLog;
};

class BadIntVectorTest : public ::testing::TestWithParam<BadVectorCase> {};

TEST_P(BadIntVectorTest, MalformedListIsEmptyAndLogged) {
  ksstd::testing::CapturingLog log;
  const BCommand command = WithParam(7, GetParam().bytes);
  EXPECT_EQ(command.GetParamVectorOfInt(7), std::make_tuple(uint64_t{0}, std::vector<int32_t>()));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 400);
  EXPECT_EQ(lines[0].message, GetParam().expectedLog);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadIntVectorTest,
    ::testing::Values(
        BadVectorCase{"ElementLongerThanRest",
                      {0x05, 0x00, 0x00, 0x00, 0x01, 0x02},
                      L"BCommand::GetParamVectorOfInt(): Caught exception: ByteArrayHelper::ByteArrayTupleToVector(): "
                      L"length (5) is larger than bytes left in buffer (2) for Bcmd: CC=0 CT=1 Param: 7 "
                      L"({6 bytes})"},
        BadVectorCase{"LengthCutShort",
                      {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00},
                      L"BCommand::GetParamVectorOfInt(): Caught exception: ByteArrayHelper::ByteArrayTupleToVector(): "
                      L"length could not be read, bytesLeft=2 for Bcmd: CC=0 CT=1 Param: 7 ({10 bytes})"},
        BadVectorCase{"ElementOfWrongWidth",
                      {0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03},
                      L"BCommand::GetParamVectorOfInt(): Caught exception: DeserializeInteger(): buffer size does not "
                      L"fit for Bcmd: CC=0 CT=1 Param: 7 ({7 bytes})"},
        // A length that would wrap a 32-bit position check.
        BadVectorCase{"HugeLength",
                      {0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                      L"BCommand::GetParamVectorOfInt(): Caught exception: ByteArrayHelper::ByteArrayTupleToVector(): "
                      L"length (4294967295) is larger than bytes left in buffer (1) for Bcmd: CC=0 CT=1 Param: 7 "
                      L"({5 bytes})"}),
    [](const auto& info) { return info.param.name; });

TEST(TypedVectorTest, EachGetterLogsUnderItsOwnName) {
  struct Case {
    std::function<uint64_t(const BCommand&)> read;  // bytes consumed
    std::wstring prefix;
  };
  const Case cases[] = {
      {[](const BCommand& c) { return std::get<0>(c.GetParamVectorOfString(1)); },
       L"BCommand::GetParamVectorOfString(): Caught exception: "},
      {[](const BCommand& c) { return std::get<0>(c.GetParamVectorOfUtf8String(1)); },
       L"BCommand::GetParamVectorOfUtf8String(): Caught exception: "},
      {[](const BCommand& c) { return std::get<0>(c.GetParamVectorOfByteArray(1)); },
       L"BCommand::GetParamVectorOfByteArray): Caught exception: "},
      {[](const BCommand& c) { return std::get<0>(c.GetParamVectorOfInt(1)); },
       L"BCommand::GetParamVectorOfInt(): Caught exception: "},
      {[](const BCommand& c) { return std::get<0>(c.GetParamVectorOfUInt(1)); },
       L"BCommand::GetParamVectorOfUInt): Caught exception: "},
      {[](const BCommand& c) { return std::get<0>(c.GetParamVectorOfInt64(1)); },
       L"BCommand::GetParamVectorOfINT64): Caught exception: "},
      {[](const BCommand& c) { return std::get<0>(c.GetParamVectorOfUUID(1)); },
       L"BCommand::GetParamVectorOfUUID(): Caught exception: "},
  };
  const BCommand command = WithParam(1, {0x02, 0x00});
  for (const Case& c : cases) {
    ksstd::testing::CapturingLog log;
    EXPECT_EQ(c.read(command), 0u) << c.prefix;
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.prefix;
    EXPECT_EQ(lines[0].message.rfind(c.prefix + L"ByteArrayHelper::ByteArrayTupleToVector(): length could not be "
                                                L"read, bytesLeft=2 for Bcmd: CC=0 CT=1 Param: 1 ({2 bytes})",
                                     0),
              0u)
        << lines[0].message;
  }
}

// ---------------------------------------------------------------------------
// Element codec

TEST(ElementCodecTest, DecodersRejectWrongSizes) {
  struct Case {
    std::function<void(const ksstd::ByteArrayTuple&)> decode;
    size_t goodSize;
    size_t badSize;
    const char* message;
  };
  const Case cases[] = {
      {[](const auto& t) { BCommand::DeserializeInteger64(t); }, 8, 4,
       "BCommand::DeserializeInteger64(): buffer size does not fit"},
      {[](const auto& t) { BCommand::DeserializeBool(t); }, 1, 2, "BCommand::DeserializeBool(): buffer size does not fit"},
      {[](const auto& t) { DeserializeInteger8(t); }, 1, 0, "DeserializeInteger8(): buffer size does not fit"},
      {[](const auto& t) { DeserializeInteger(t); }, 4, 5, "DeserializeInteger(): buffer size does not fit"},
      {[](const auto& t) { DeserializeUnsignedInteger(t); }, 4, 3,
       "DeserializeUnsignedInteger(): buffer size does not fit"},
      {[](const auto& t) { DeserializeUUID(t); }, 17, 15, "DeserializeUUID(): buffer size does not fit"},
  };
  for (const Case& c : cases) {
    EXPECT_NO_THROW(c.decode(ToTuple(Bytes(c.goodSize, 1)))) << c.message;
    try {
      c.decode(ToTuple(Bytes(c.badSize, 1)));
      ADD_FAILURE() << "no exception: " << c.message;
    } catch (const ksstd::CException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ElementCodecTest, EncodersAndDecodersAgree) {
  EXPECT_THAT(ToBytes(IntToByteArrayTuple(258)), ElementsAre(0x02, 0x01, 0x00, 0x00));
  EXPECT_EQ(DeserializeInteger(IntToByteArrayTuple(-5)), -5);
  EXPECT_EQ(DeserializeUnsignedInteger(UIntToByteArrayTuple(UINT32_MAX)), UINT32_MAX);
  EXPECT_EQ(BCommand::DeserializeInteger64(Int64ToByteArrayTuple(INT64_MIN)), INT64_MIN);
  EXPECT_EQ(DeserializeInteger8(ByteToByteArrayTuple(0xFE)), 0xFE);
  EXPECT_TRUE(BCommand::DeserializeBool(ToTuple({0x07})));
  EXPECT_FALSE(BCommand::DeserializeBool(BoolToByteArrayTuple(false)));
  EXPECT_THAT(ToBytes(Int16ToByteArrayTuple(-2)), ElementsAre(0xFE, 0xFF));
  EXPECT_EQ(DeserializeUUID(UuidToByteArrayTuple(kUuid)), kUuid);
  EXPECT_THAT(ToBytes(MakeStringParam(L"A", true)), ElementsAre(0x41, 0x00, 0x00, 0x00));
  EXPECT_EQ(ParamBytesToWString(MakeStringParam(L"Ab", true), true), L"Ab");
  EXPECT_EQ(ParamBytesToWString(MakeStringParam(L"Ab", false), false), L"Ab");
  EXPECT_EQ(ByteArrayTupleToString(StringToByteArrayTuple("raw")), "raw");
  EXPECT_EQ(ksstd::ByteArrayTupleSize(StringToByteArrayTuple("")), 0u);
}

// ---------------------------------------------------------------------------
// Extractor

TEST(BCommandExtractorTest, PresentValuesAreTakenAbsentOnesLeaveTheOutput) {
  BCommand command(5, 4);
  command.SetParamByte(1, 9);
  command.SetParamBool(2, true);
  command.SetParamInt(3, -3);
  command.SetParamUInt(4, 4);
  command.SetParamInt64(5, -5);
  command.SetParamUUID(6, kUuid);
  command.SetParamByteArray(7, ksstd::ByteArrayTupleFromBuffer("0123456789", 10));
  command.SetParamBuffer(8, std::string_view("raw"));
  command.SetParamString(9, L"text");
  const BCommandExtractor extract(command);

  uint8_t byte = 0;
  bool flag = false;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  boost::uuids::uuid uuid{};
  ksstd::ByteArrayTuple bytes(0, nullptr);
  std::string raw;
  std::wstring text;
  EXPECT_TRUE(extract.TryGetParamByte(1, byte));
  EXPECT_TRUE(extract.TryGetParamBool(2, flag));
  EXPECT_TRUE(extract.TryGetParamInt(3, i32));
  EXPECT_TRUE(extract.TryGetParamUInt(4, u32));
  EXPECT_TRUE(extract.TryGetParamInt64(5, i64));
  EXPECT_TRUE(extract.TryGetParamUUID(6, uuid));
  EXPECT_TRUE(extract.TryGetParamByteArray(7, bytes));
  EXPECT_TRUE(extract.TryGetParamRawString(8, raw));
  EXPECT_TRUE(extract.TryGetParamString(9, text));
  EXPECT_EQ(byte, 9);
  EXPECT_TRUE(flag);
  EXPECT_EQ(i32, -3);
  EXPECT_EQ(u32, 4u);
  EXPECT_EQ(i64, -5);
  EXPECT_EQ(uuid, kUuid);
  EXPECT_EQ(boost::get<1>(bytes), command.FindParam(7)->SharedBuffer());
  EXPECT_EQ(raw, "raw");
  EXPECT_EQ(text, L"text");

  // Absent (100), wrong width (4 read as byte) and empty values leave outputs.
  BCommand empties(1);
  empties.SetParamEmpty(1);
  empties.SetParamString(2, L"");
  empties.SetParamUInt(4, 1);
  const BCommandExtractor none(empties);
  EXPECT_FALSE(none.TryGetParamByte(4, byte));
  EXPECT_FALSE(none.TryGetParamInt(100, i32));
  EXPECT_FALSE(none.TryGetParamByteArray(1, bytes));
  EXPECT_FALSE(none.TryGetParamRawString(1, raw));
  EXPECT_FALSE(none.TryGetParamString(2, text));
  EXPECT_EQ(byte, 9);
  EXPECT_EQ(i32, -3);
  EXPECT_EQ(ksstd::ByteArrayTupleSize(bytes), 10u);
  EXPECT_EQ(raw, "raw");
  EXPECT_EQ(text, L"text");
}

TEST(BCommandExtractorTest, TimePointsUseTheBasicIsoForm) {
  ksstd::testing::CapturingLog log;
  BCommand command(5, 4);
  command.SetParamBuffer(1, std::string_view("20240102T030405.25"));
  command.SetParamBuffer(2, std::string_view("2024-01-02T03:04:05"));
  const BCommandExtractor extract(command);

  boost::posix_time::ptime time;
  EXPECT_TRUE(extract.TryGetParamPTime(1, time));
  EXPECT_EQ(time, boost::posix_time::ptime(boost::gregorian::date(2024, 1, 2),
                                           boost::posix_time::time_duration(3, 4, 5) +
                                               boost::posix_time::milliseconds(250)));
  EXPECT_THAT(log.Lines(), IsEmpty());

  const boost::posix_time::ptime before = time;
  EXPECT_FALSE(extract.TryGetParamPTime(2, time));
  EXPECT_FALSE(extract.TryGetParamPTime(3, time));
  EXPECT_EQ(time, before);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 300);
  EXPECT_EQ(lines[0].message.rfind(L"BCommandExtractor::TryGetParamPTime: from_iso_string failed with command: "
                                   L"Class(4), Type(5), ParamID(2) exception: ",
                                   0),
            0u)
      << lines[0].message;
}

}  // namespace
}  // namespace ksbcommand
