#include "base/testing/tuple_bytes.h"
#include "base/testing/bytes.h"
#include "wire/bcommand.h"

#include "base/exception.h"
#include "base/testing/capturing_log.h"
#include "wire/testing/param_ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace ksbcommand {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using ksstd::testing::ToBytes;

using ksstd::testing::ToTuple;

using ksbcommand::testing::ParamIds;

using ksstd::testing::Concat;

std::string DeserializeError(const Bytes& bytes) {
  BCommand command;
  try {
    command.Deserialize(bytes.data(), bytes.size());
  } catch (const ksstd::CException& e) {
    return e.what();
  }
  return "";
}

// A region of address space that reads as zeros and costs no memory until
// touched, to feed the parser sizes that no test could afford to allocate.
class ZeroMapping {
 public:
  explicit ZeroMapping(uint64_t size) : m_Size(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    m_Data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~ZeroMapping() {
    if (m_Data) {
      munmap(m_Data, m_Size);
    }
  }
  uint8_t* data() const { return m_Data; }
  ksstd::ByteArrayTuple Tuple() const {
    // Non-owning: the mapping outlives every use in the test.
    return ksstd::ByteArrayTuple(m_Size, std::shared_ptr<unsigned char[]>(m_Data, [](unsigned char*) {}));
  }

 private:
  uint64_t m_Size;
  uint8_t* m_Data;
};

class TestIPCParameter : public IPCParameter {
 public:
  explicit TestIPCParameter(int value) : value(value) {}
  std::unique_ptr<IPCParameter> Clone() const override { return std::make_unique<TestIPCParameter>(value); }
  int value;
};

class TestExtension : public BCommandExtension {};

// ---------------------------------------------------------------------------
// Wire form

TEST(BCommandWireTest, EmptyRecordIsTypeAndZeroCount) {
  BCommand command(7);
  EXPECT_EQ(command.GetSerializedSize(), 2u);
  EXPECT_THAT(ToBytes(command.Serialize()), ElementsAre(0x07, 0x00));

  const Bytes bytes = {0x07, 0x00};
  BCommand parsed;
  EXPECT_EQ(parsed.TryDeserialize(bytes.data(), bytes.size()), 2u);
  EXPECT_EQ(parsed.GetCommandType(), 7);
  EXPECT_TRUE(parsed.GetParams().empty());
}

TEST(BCommandWireTest, ParametersAreWrittenInAscendingIdOrder) {
  BCommand command(5, 4);
  command.SetParamUInt(1, 258);
  const Bytes expected = {0x05, 0x02, 0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0x01,
                          0x00, 0x00, 0xFE, 0x01, 0x00, 0x00, 0x00, 0x04};
  EXPECT_EQ(command.GetSerializedSize(), expected.size());
  EXPECT_THAT(ToBytes(command.Serialize()), ElementsAreArray(expected));

  BCommand parsed(ToTuple(expected));
  EXPECT_EQ(parsed, command);
  EXPECT_EQ(parsed.GetCommandClass(), 4);
}

TEST(BCommandWireTest, ReaderAcceptsAnyParameterOrder) {
  const Bytes bytes = {0x05, 0x02, 0xFE, 0x01, 0x00, 0x00, 0x00, 0x04, 0x01, 0x01, 0x00, 0x00, 0x00, 0x09};
  BCommand parsed(ToTuple(bytes));
  EXPECT_EQ(parsed.GetCommandClass(), 4);
  EXPECT_EQ(std::get<1>(parsed.GetParamByte(1)), 9);
}

TEST(BCommandWireTest, EmptyParameterRoundTripsAsPresent) {
  BCommand command(3);
  command.SetParamEmpty(9);
  EXPECT_THAT(ToBytes(command.Serialize()), ElementsAre(0x03, 0x01, 0x09, 0x00, 0x00, 0x00, 0x00));

  BCommand parsed(command.Serialize());
  EXPECT_TRUE(parsed.HasParam(9));
  EXPECT_EQ(parsed.FindParam(9)->Length(), 0u);
}

TEST(BCommandWireTest, LargeValuesRoundTrip) {
  BCommand command(1);
  Bytes payload(100000);
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<uint8_t>(i * 7);
  }
  command.SetParamBuffer(10, payload.data(), payload.size());
  command.SetParamEmpty(11);
  command.SetParamByte(12, 0xAB);

  BCommand parsed(command.Serialize());
  EXPECT_EQ(parsed, command);
  EXPECT_EQ(ToBytes(parsed.GetParamByteArray(10)), payload);
}

struct MalformedCase {
  const char* name;
  Bytes bytes;
  const char* message;
};

class BCommandMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(BCommandMalformedTest, StrictParserThrowsAndLenientParsersRefuse) {
  const MalformedCase& c = GetParam();
  EXPECT_EQ(DeserializeError(c.bytes), c.message);

  BCommand command;
  EXPECT_EQ(command.TryDeserialize(c.bytes.data(), c.bytes.size()), 0u);
  EXPECT_FALSE(command.TryDeserializeAll(ToTuple(c.bytes)));
  EXPECT_EQ(BCommand::FromByteArray(ToTuple(c.bytes)), BCommand());
  EXPECT_EQ(BCommand::CreateShared(ToTuple(c.bytes)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BCommandMalformedTest,
    ::testing::Values(MalformedCase{"Empty", {}, "not enough data commandtype"},
                      MalformedCase{"TypeOnly", {0x07}, "not enough data paramcount"},
                      MalformedCase{"NoParamId", {0x07, 0x01}, "not enough data paramtype"},
                      MalformedCase{"ShortLength", {0x07, 0x01, 0x05, 0x01, 0x00, 0x00}, "not enough data paramLen"},
                      MalformedCase{"ShortData",
                                    {0x07, 0x01, 0x05, 0x05, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04},
                                    "not enough data paramptr"},
                      // A length near 2^32 must not wrap the bounds check.
                      MalformedCase{"HugeLength",
                                    {0x07, 0x01, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                                    "not enough data paramptr"},
                      MalformedCase{"SecondParamMissing",
                                    {0x07, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01},
                                    "not enough data paramtype"},
                      MalformedCase{"RepeatedId",
                                    {0x07, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00},
                                    "more than one parameter of the same type"}),
    [](const auto& info) { return info.param.name; });

TEST(BCommandWireTest, FailedParseKeepsWhatCameBefore) {
  const Bytes bytes = {0x07, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01, 0x06};
  BCommand command;
  EXPECT_THROW(command.Deserialize(bytes.data(), bytes.size()), ksstd::CException);
  EXPECT_EQ(command.GetCommandType(), 7);
  EXPECT_THAT(ParamIds(command), ElementsAre(5));
}

TEST(BCommandWireTest, ParsingReplacesPreviousContentAndReleasesExtension) {
  BCommand command(9);
  command.SetParamByte(1, 1);
  command.SetExtension(std::make_unique<TestExtension>());

  BCommand source(4);
  source.SetParamByte(2, 2);
  command.DeserializeBuffer(source.Serialize());
  EXPECT_EQ(command, source);
  EXPECT_EQ(command.GetExtension(), nullptr);
}

struct TrailingCase {
  const char* name;
  Bytes trailing;
  std::wstring expectedLog;  // empty: nothing logged
};

class BCommandTrailingTest : public ::testing::TestWithParam<TrailingCase> {};

TEST_P(BCommandTrailingTest, TrailingBytesAreLoggedButAccepted) {
  const TrailingCase& c = GetParam();
  ksstd::testing::CapturingLog log;
  BCommand original(3);
  original.SetParamUInt(1, 5);
  const Bytes bytes = Concat(ToBytes(original.Serialize()), c.trailing);

  BCommand parsed;
  ASSERT_NO_THROW(parsed.Deserialize(bytes.data(), bytes.size()));
  EXPECT_EQ(parsed, original);

  const auto lines = log.Lines();
  if (c.expectedLog.empty()) {
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 300);
    EXPECT_EQ(lines[0].message, c.expectedLog);
  }

  // The lenient forms never look at trailing bytes but refuse an inexact fit.
  log.Clear();
  EXPECT_EQ(parsed.TryDeserialize(bytes.data(), bytes.size()), original.GetSerializedSize());
  EXPECT_EQ(parsed.TryDeserializeAll(ToTuple(bytes)), c.trailing.empty());
  EXPECT_EQ(BCommand::CreateShared(ToTuple(bytes)) != nullptr, c.trailing.empty());
  EXPECT_TRUE(log.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BCommandTrailingTest,
    ::testing::Values(TrailingCase{"None", {}, L""},
                      TrailingCase{"FifteenZeros", Bytes(15, 0), L""},
                      TrailingCase{"SixteenZeros", Bytes(16, 0),
                                   L"BCommand::Deserialize: Too many bytes left 16 Dump: " + std::wstring(16, L'\0')},
                      TrailingCase{"NonZeroByte", {0x01},
                                   std::wstring(L"BCommand::Deserialize: Not all bytes left are NULL. Dump: ") +
                                       wchar_t{1}},
                      TrailingCase{"HighByteIsWidenedNotSignExtended", {0xE9},
                                   std::wstring(L"BCommand::Deserialize: Not all bytes left are NULL. Dump: ") +
                                       wchar_t{0xE9}}),
    [](const auto& info) { return info.param.name; });

TEST(BCommandWireTest, ManyNonZeroTrailingBytesLogBothMessages) {
  ksstd::testing::CapturingLog log;
  const Bytes bytes = Concat({0x07, 0x00}, Bytes(20, 0x41));
  BCommand parsed;
  parsed.Deserialize(bytes.data(), bytes.size());
  EXPECT_EQ(log.Count(L"BCommand::Deserialize: Not all bytes left are NULL. Dump: " + std::wstring(20, L'A')), 1u);
  EXPECT_EQ(log.Count(L"BCommand::Deserialize: Too many bytes left 20 Dump: " + std::wstring(20, L'A')), 1u);
}

TEST(BCommandWireTest, ParserNeverStoresParameterOfTwoGigabytes) {
  // Enough readable bytes behind the length field, so only the size limit can
  // stop the parser.
  const uint64_t paramLength = uint64_t{1} << 31;
  ZeroMapping mapping(paramLength + 16);
  ASSERT_NE(mapping.data(), nullptr);
  const Bytes head = {0x07, 0x01, 0x05, 0x00, 0x00, 0x00, 0x80};
  std::memcpy(mapping.data(), head.data(), head.size());

  BCommand command;
  try {
    command.Deserialize(mapping.data(), paramLength + head.size());
    FAIL() << "no exception";
  } catch (const ksstd::CException& e) {
    EXPECT_STREQ(e.what(), "parameter too long");
  }
  EXPECT_FALSE(command.HasParam(5));
  EXPECT_EQ(command.TryDeserialize(mapping.data(), paramLength + head.size()), 0u);
}

TEST(BCommandWireTest, ExactFitIsJudgedOnTheFullSize) {
  // A 2-byte record followed by 4 GiB of zeros: the consumed count equals the
  // buffer size in the low 32 bits, which must not pass for an exact fit.
  const uint64_t size = (uint64_t{1} << 32) + 2;
  ZeroMapping mapping(size);
  ASSERT_NE(mapping.data(), nullptr);
  mapping.data()[0] = 0x07;

  BCommand command;
  EXPECT_FALSE(command.TryDeserializeAll(mapping.Tuple()));
  EXPECT_EQ(BCommand::CreateShared(mapping.Tuple()), nullptr);
  EXPECT_EQ(BCommand::FromByteArray(mapping.Tuple()).GetCommandType(), 0);
}

TEST(BCommandWireTest, RecordWithAll256IdsIsRefused) {
  BCommand command(1);
  for (int id = 0; id < 255; ++id) {
    command.SetParamByte(static_cast<uint8_t>(id), static_cast<uint8_t>(id));
  }
  // 255 parameters still fit the one-byte count.
  BCommand parsed(command.Serialize());
  EXPECT_EQ(parsed, command);

  command.SetParamByte(255, 255);
  try {
    command.Serialize();
    FAIL() << "no exception";
  } catch (const ksstd::CException& e) {
    EXPECT_STREQ(e.what(), "BCommand::Serialize(): too many parameters");
  }

  Bytes dest(command.GetSerializedSize(), 0xCC);
  try {
    command.SerializeRange(dest.data(), 0, dest.size());
    FAIL() << "no exception";
  } catch (const ksstd::CException& e) {
    EXPECT_STREQ(e.what(), "BCommand::SerializeRange(): too many parameters");
  }
  EXPECT_EQ(dest, Bytes(dest.size(), 0xCC));
}

TEST(BCommandWireTest, SerializeRangeWritesEveryWindowOfTheWireForm) {
  BCommand command(5, 4);
  command.SetParamUInt(1, 258);
  command.SetParamEmpty(2);
  command.SetParamString(3, L"a longer string value");
  const Bytes whole = ToBytes(command.Serialize());

  for (uint64_t skip = 0; skip <= whole.size() + 1; ++skip) {
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{4}, uint64_t{7}, uint64_t{whole.size()}}) {
      Bytes dest(limit + 1, 0xCC);
      const uint64_t written = command.SerializeRange(dest.data(), skip, limit);
      const uint64_t available = skip < whole.size() ? whole.size() - skip : 0;
      const uint64_t expectedCount = std::min(limit, available);
      ASSERT_EQ(written, expectedCount) << "skip " << skip << " limit " << limit;
      ASSERT_TRUE(std::equal(dest.begin(), dest.begin() + written, whole.begin() + skip))
          << "skip " << skip << " limit " << limit;
      ASSERT_EQ(dest[written], 0xCC) << "wrote past the limit, skip " << skip << " limit " << limit;
    }
  }
}

TEST(BCommandWireTest, NullDataWithLengthTerminates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BCommand command;
  EXPECT_DEATH(command.Deserialize(nullptr, 5), "");
}

// ---------------------------------------------------------------------------
// Construction, copy and move

TEST(BCommandRecordTest, AnswerConstructorsCarryTheRequestNumber) {
  auto request = std::make_shared<BCommand>(1, 2);
  request->SetParamUInt(kParamRequestId, 77);

  BCommand answer(3, 2, request);
  EXPECT_EQ(answer.GetParamUInt(kParamAnsweredRequestId), std::make_tuple(uint64_t{4}, uint32_t{77}));
  BCommand answerByRef(3, 2, *request);
  EXPECT_EQ(answerByRef, answer);

  // A request without a number still gets an answer number: 0.
  BCommand anonymous(3, 2, BCommand(1));
  EXPECT_EQ(anonymous.GetParamUInt(kParamAnsweredRequestId), std::make_tuple(uint64_t{4}, uint32_t{0}));

  BCommand notAnAnswer(3, 0, nullptr);
  EXPECT_TRUE(notAnAnswer.GetParams().empty());
  EXPECT_EQ(notAnAnswer.GetCommandClass(), 0);
}

TEST(BCommandRecordTest, CommandClassNeedsExactlyOneByte) {
  BCommand command(1, 9);
  EXPECT_EQ(command.GetCommandClass(), 9);
  command.SetParamUInt(kParamCommandClass, 9);
  EXPECT_EQ(command.GetCommandClass(), 0);
  EXPECT_TRUE(HasCommandType(std::make_shared<BCommand>(1, 9), 1));
  EXPECT_TRUE(HasCommandClass(std::make_shared<BCommand>(1, 9), 9));
  EXPECT_FALSE(HasCommandClass(std::make_shared<BCommand>(1, 9), 1));
  EXPECT_FALSE(HasCommandType(nullptr, 0));
  EXPECT_FALSE(HasCommandClass(nullptr, 0));
}

TEST(BCommandRecordTest, RemoveReservedParamsKeepsTheClass) {
  BCommand command(1);
  for (uint8_t id : {1, 237, 238, 250, 254, 255}) {
    command.SetParamByte(id, 1);
  }
  command.RemoveReservedParams();
  EXPECT_THAT(ParamIds(command), ElementsAre(1, 237, 254));
  EXPECT_TRUE(command.RemoveParam(1));
  EXPECT_FALSE(command.RemoveParam(1));
}

TEST(BCommandRecordTest, CopySharesLargeBuffersAndDeepCopiesCompanions) {
  BCommand original(4, 2);
  original.SetParamByteArray(1, ksstd::ByteArrayTupleFromBuffer("0123456789abcdef", 16));
  original.GetIPCParameterSlot() = std::make_unique<TestIPCParameter>(42);
  BCommand attached(8);
  original.SetAttachedCommand(attached);
  original.SetExtension(std::make_unique<TestExtension>());

  BCommand copy(original);
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.FindParam(1)->SharedBuffer(), original.FindParam(1)->SharedBuffer());
  ASSERT_NE(copy.GetIPCParameter(), nullptr);
  EXPECT_NE(copy.GetIPCParameter(), original.GetIPCParameter());
  EXPECT_EQ(static_cast<TestIPCParameter*>(copy.GetIPCParameter())->value, 42);
  ASSERT_NE(copy.GetAttachedCommand(), nullptr);
  EXPECT_NE(copy.GetAttachedCommand(), original.GetAttachedCommand());
  EXPECT_EQ(copy.GetAttachedCommand()->GetCommandType(), 8);
  EXPECT_EQ(copy.GetExtension(), nullptr);

  // Assigning a record without companions drops the target's.
  BCommand plain(9);
  copy = plain;
  EXPECT_EQ(copy, plain);
  EXPECT_EQ(copy.GetIPCParameter(), nullptr);
  EXPECT_EQ(copy.GetAttachedCommand(), nullptr);

  copy = copy;  // self-assignment keeps everything
  EXPECT_EQ(copy, plain);
}

TEST(BCommandRecordTest, CopyOfBorrowedValueOwnsItsBytes) {
  std::string frame(64, 'x');
  BCommand command(1);
  command.SetParamRawString(5, frame.data(), frame.size());
  EXPECT_TRUE(command.FindParam(5)->IsBorrowed());
  EXPECT_EQ(command.FindParam(5)->Data(), reinterpret_cast<const unsigned char*>(frame.data()));

  BCommand copy(command);
  BCommand assigned;
  assigned = command;
  frame.assign(64, 'y');  // the borrowed original follows, the copies do not
  for (const BCommand* c : {&copy, &assigned}) {
    EXPECT_FALSE(c->FindParam(5)->IsBorrowed());
    EXPECT_EQ(std::get<1>(c->GetParamRawString(5)), std::string(64, 'x'));
  }
  EXPECT_EQ(std::get<1>(command.GetParamRawString(5)), std::string(64, 'y'));
}

TEST(BCommandRecordTest, MoveLeavesAnEmptySource) {
  BCommand source(4, 2);
  source.SetParamUInt(1, 1);
  source.GetIPCParameterSlot() = std::make_unique<TestIPCParameter>(1);
  source.SetAttachedCommand(BCommand(8));
  const BCommand expected(source);

  BCommand moved(std::move(source));
  EXPECT_EQ(moved, expected);
  EXPECT_NE(moved.GetIPCParameter(), nullptr);
  EXPECT_NE(moved.GetAttachedCommand(), nullptr);
  EXPECT_EQ(source.GetCommandType(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(source.GetParams().empty());

  BCommand target(9);
  target.SetParamByte(7, 7);
  target.GetIPCParameterSlot() = std::make_unique<TestIPCParameter>(2);
  target.MoveAssign(moved);
  EXPECT_EQ(target, expected);
  EXPECT_EQ(static_cast<TestIPCParameter*>(target.GetIPCParameter())->value, 1);
  EXPECT_EQ(moved.GetCommandType(), 0);
  EXPECT_TRUE(moved.GetParams().empty());

  target.MoveAssign(target);
  EXPECT_EQ(target, expected);
}

TEST(BCommandRecordTest, EqualityIgnoresCompanionsButNotValues) {
  BCommand a(1);
  BCommand b(1);
  a.SetAttachedCommand(BCommand(2));
  a.GetIPCParameterSlot() = std::make_unique<TestIPCParameter>(1);
  EXPECT_EQ(a, b);
  a.SetParamByte(1, 1);
  b.SetParamByte(1, 2);
  EXPECT_FALSE(a == b);
  b.SetParamByte(1, 1);
  EXPECT_EQ(a, b);
  b.SetParamEmpty(2);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(BCommand(1) == BCommand(2));
}

TEST(BCommandRecordTest, SettingEmptyDataKeepsTheExistingValue) {
  BCommand command(1);
  command.SetParamUInt(4, 99);
  command.SetParam(4, nullptr, 10);
  command.SetParam(4, "abc", 0);
  command.SetParamBuffer(4, std::string_view());
  command.SetParamRawString(4, "abc", 0);
  EXPECT_EQ(command.GetParamUInt(4), std::make_tuple(uint64_t{4}, uint32_t{99}));
}

TEST(BCommandRecordTest, ParametersOfTwoGigabytesAreRefused) {
  // The limit is checked before a byte is read, so a small buffer will do.
  const char small[16] = {};
  const uint64_t tooLong = uint64_t{1} << 31;
  BCommand command(1);
  for (auto set : {+[](BCommand& c, const char* p, uint64_t n) { c.SetParam(1, p, n); },
                   +[](BCommand& c, const char* p, uint64_t n) { c.SetParamRawString(1, p, n); }}) {
    try {
      set(command, small, tooLong);
      FAIL() << "no exception";
    } catch (const ksstd::CException& e) {
      EXPECT_STREQ(e.what(), "parameter too long");
    }
  }
  EXPECT_FALSE(command.HasParam(1));
}

TEST(BCommandRecordTest, RequestNumbersSkipZero) {
  detail::SetRequestIdCounterForTesting(0);
  EXPECT_EQ(NextRequestId(), 1u);
  EXPECT_EQ(NextRequestId(), 2u);
  detail::SetRequestIdCounterForTesting(UINT32_MAX - 1);
  EXPECT_EQ(NextRequestId(), UINT32_MAX);
  EXPECT_EQ(NextRequestId(), 1u);
  EXPECT_EQ(NextRequestId(), 2u);
}

TEST(BCommandRecordTest, TextForms) {
  EXPECT_EQ(BCommand(12).ToLogString(), L"CC=0 CT=12");
  BCommand command(200, 250);
  EXPECT_EQ(command.ToLogString(), L"CC=250 CT=200");

  std::ostringstream narrow;
  narrow << command << ' ' << static_cast<Commands::BCommandClass>(4);
  EXPECT_EQ(narrow.str(), "CC=250 CT=200 4");

  std::wostringstream wide;
  wide << command;
  EXPECT_EQ(wide.str(), L"CC=250 CT=200");
}

TEST(BCommandRecordTest, CommandsConvertToTheirWireForm) {
  auto command = std::make_shared<BCommand>(3, 1);
  EXPECT_EQ(ToBytes(CommandToByteArrayTuple(command)), ToBytes(command->Serialize()));
  EXPECT_EQ(ToBytes(CommandToByteArrayTuple(*command)), ToBytes(command->Serialize()));
  EXPECT_EQ(ksstd::ByteArrayTupleSize(CommandToByteArrayTuple(std::shared_ptr<BCommand>())), 0u);
}

}  // namespace
}  // namespace ksbcommand
