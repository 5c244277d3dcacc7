#include "base/byte_array.h"

#include "base/exception.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ksstd {
namespace {

ByteArrayTuple Bytes(const std::vector<unsigned char>& bytes) { return ByteArrayTupleFromVector(bytes); }

ByteArrayTuple NoBuffer(unsigned long size = 0) { return ByteArrayTuple(size, nullptr); }

std::string StreamText(const ByteArrayTuple& tuple) {
  std::ostringstream out;
  out << tuple;
  return out.str();
}

TEST(CExceptionTest, Constructors) {
  EXPECT_EQ(5, CException(5).GetCode());
  EXPECT_STREQ("", CException(5).what());
  EXPECT_EQ(0, CException(std::string("boom")).GetCode());
  EXPECT_STREQ("boom", CException(std::string("boom")).what());
  EXPECT_EQ(3, CException(3, "x").GetCode());
  EXPECT_STREQ("x", CException(3, "x").what());
  EXPECT_STREQ("caf\xC3\xA9", CException(std::wstring(L"caf\u00e9")).what());
  EXPECT_EQ(0, CException(std::wstring(L"caf\u00e9")).GetCode());
  // A wide message that is not valid text becomes empty rather than half kept.
  EXPECT_STREQ("", CException(std::wstring(L"a") + static_cast<wchar_t>(0xD800)).what());

  const SerializationException serialization;
  EXPECT_EQ(9, serialization.GetCode());
  EXPECT_STREQ("", serialization.what());
  const std::exception& base = serialization;
  EXPECT_STREQ("", base.what());
}

TEST(ByteArrayTupleTest, CreateAndInit) {
  const ByteArrayTuple created = CreateByteArrayTuple(7);
  EXPECT_EQ(7u, ByteArrayTupleSize(created));
  EXPECT_NE(nullptr, ByteArrayTupleData(created));

  const ByteArrayTuple zeroed = CreateZeroedByteArrayTuple(5);
  EXPECT_EQ(std::vector<unsigned char>(5, 0), ByteArrayTupleToVector(zeroed));
  const ByteArrayTuple zeroedEmpty = CreateZeroedByteArrayTuple(0);
  EXPECT_EQ(0u, ByteArrayTupleSize(zeroedEmpty));
  EXPECT_EQ(nullptr, ByteArrayTupleData(zeroedEmpty));

  ByteArrayTuple tuple = Bytes({1, 2});
  InitEmptyByteArrayTuple(tuple);
  EXPECT_EQ(0u, ByteArrayTupleSize(tuple));
  EXPECT_EQ(nullptr, ByteArrayTupleData(tuple));
  AllocateByteArrayTuple(tuple, 3);
  EXPECT_EQ(3u, ByteArrayTupleSize(tuple));
  EXPECT_NE(nullptr, ByteArrayTupleData(tuple));
}

TEST(ByteArrayTupleTest, FromBufferCopies) {
  unsigned char raw[] = {9, 8, 7};
  const ByteArrayTuple fromBuffer = ByteArrayTupleFromBuffer(raw, 3);
  const ByteArrayTuple fromPair = ByteArrayTupleFromPair({3, raw});
  ByteArrayTuple assigned = Bytes({1});
  AssignByteArrayTupleFromBuffer(assigned, raw, 3);
  raw[0] = 0;
  for (const ByteArrayTuple* t : {&fromBuffer, &fromPair, static_cast<const ByteArrayTuple*>(&assigned)}) {
    EXPECT_EQ((std::vector<unsigned char>{9, 8, 7}), ByteArrayTupleToVector(*t));
  }
  // A size without a buffer has no readable bytes.
  EXPECT_TRUE(ByteArrayTupleToVector(NoBuffer(4)).empty());
}

TEST(ByteArrayTupleTest, CopyShareAndMove) {
  const ByteArrayTuple original = Bytes({1, 2, 3});

  ByteArrayTuple deep = CopyByteArrayTuple(original);
  ByteArrayTuple shared = ShareByteArrayTuple(original);
  EXPECT_NE(ByteArrayTupleData(original), ByteArrayTupleData(deep));
  EXPECT_EQ(ByteArrayTupleData(original), ByteArrayTupleData(shared));
  EXPECT_EQ(ByteArrayTupleData(original), ByteArrayTupleData(CopyByteArrayTupleShared(original, true)));
  EXPECT_NE(ByteArrayTupleData(original), ByteArrayTupleData(CopyByteArrayTupleShared(original, false)));
  ByteArrayTupleData(deep)[0] = 42;
  EXPECT_EQ(1, ByteArrayTupleData(original)[0]);

  // A deep copy keeps the "no buffer" state instead of inventing one.
  EXPECT_TRUE(ByteArrayTupleEqual(NoBuffer(), CopyByteArrayTuple(NoBuffer())));

  ByteArrayTuple source = CopyByteArrayTuple(original);
  const unsigned char* data = ByteArrayTupleData(source);
  ByteArrayTuple moved = MoveByteArrayTuple(source);
  EXPECT_EQ(data, ByteArrayTupleData(moved));
  EXPECT_EQ(0u, ByteArrayTupleSize(source));
  EXPECT_EQ(nullptr, ByteArrayTupleData(source));

  ByteArrayTuple target = Bytes({7});
  MoveAssignByteArrayTuple(target, moved);
  EXPECT_EQ(data, ByteArrayTupleData(target));
  EXPECT_TRUE(IsByteArrayTupleEmpty(moved));
  MoveAssignByteArrayTuple(target, target);
  EXPECT_EQ(data, ByteArrayTupleData(target));

  CopyAssignByteArrayTuple(target, original);
  EXPECT_TRUE(ByteArrayTupleEqual(original, target));
  EXPECT_NE(ByteArrayTupleData(original), ByteArrayTupleData(target));
  const unsigned char* before = ByteArrayTupleData(target);
  CopyAssignByteArrayTuple(target, target);
  EXPECT_EQ(before, ByteArrayTupleData(target));
}

TEST(ByteArrayTupleTest, EqualityAndOrder) {
  struct Case {
    const char* name;
    ByteArrayTuple a;
    ByteArrayTuple b;
    bool equal;
    bool less;  // a < b
  };
  const Case cases[] = {
      {"same bytes", Bytes({1, 2}), Bytes({1, 2}), true, false},
      {"byte differs", Bytes({1, 2}), Bytes({1, 3}), false, true},
      {"unsigned compare", Bytes({0x7F}), Bytes({0x80}), false, true},
      {"prefix is less", Bytes({1, 2}), Bytes({1, 2, 0}), false, true},
      {"longer but bigger first byte", Bytes({2}), Bytes({1, 9, 9}), false, false},
      {"zero size, buffer vs none", Bytes({}), NoBuffer(), false, false},
      {"zero size, both none", NoBuffer(), NoBuffer(), true, false},
      {"empty before bytes", NoBuffer(), Bytes({0}), false, true},
      {"bytes not before empty", Bytes({0}), NoBuffer(), false, false},
      {"size without buffer", NoBuffer(2), Bytes({1, 2}), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.equal, ByteArrayTupleEqual(c.a, c.b));
    EXPECT_EQ(c.equal, ByteArrayTupleEqual(c.b, c.a));
    EXPECT_EQ(!c.equal, ByteArrayTupleNotEqual(c.a, c.b));
    EXPECT_EQ(c.less, ByteArrayTupleLess(c.a, c.b));
  }
}

TEST(ByteArrayTupleTest, ConcatAndAppend) {
  const ByteArrayTuple first = Bytes({1, 2});
  const ByteArrayTuple second = Bytes({3});
  const ByteArrayTuple joined = ConcatByteArrayTuples(first, second);
  EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), ByteArrayTupleToVector(joined));
  EXPECT_EQ((std::vector<unsigned char>{3}), ByteArrayTupleToVector(ConcatByteArrayTuples(NoBuffer(), second)));

  // Appending gives the target a buffer of its own; a sharer keeps the old bytes.
  ByteArrayTuple target = CopyByteArrayTuple(first);
  const ByteArrayTuple sharer = ShareByteArrayTuple(target);
  AppendByteArrayTuple(target, second);
  EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), ByteArrayTupleToVector(target));
  EXPECT_EQ((std::vector<unsigned char>{1, 2}), ByteArrayTupleToVector(sharer));

  const unsigned char more[] = {4, 5};
  AppendBufferToByteArrayTuple(target, {2, more});
  EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 4, 5}), ByteArrayTupleToVector(target));

  ByteArrayTuple empty = NoBuffer();
  AppendBufferToByteArrayTuple(empty, {2, more});
  EXPECT_EQ((std::vector<unsigned char>{4, 5}), ByteArrayTupleToVector(empty));
}

TEST(ByteArrayTupleTest, ConvertString) {
  const ByteArrayTuple withZero = ConvertStringToByteArrayTuple("abc", true);
  EXPECT_EQ((std::vector<unsigned char>{'a', 'b', 'c', 0}), ByteArrayTupleToVector(withZero));
  EXPECT_EQ(3u, ByteArrayTupleSize(ConvertStringToByteArrayTuple("abc", false)));
  const ByteArrayTuple emptyWithZero = ConvertStringToByteArrayTuple("", true);
  EXPECT_EQ(std::vector<unsigned char>{0}, ByteArrayTupleToVector(emptyWithZero));
}

TEST(ByteArrayTupleTest, Utf16Bytes) {
  const ByteArrayTuple emoji = WStringToUtf16ByteArray(L"\U0001F600", false);
  EXPECT_EQ((std::vector<unsigned char>{0x3D, 0xD8, 0x00, 0xDE}), ByteArrayTupleToVector(emoji));
  EXPECT_EQ(6u, ByteArrayTupleSize(WStringToUtf16ByteArray(L"\U0001F600", true)));
  const ByteArrayTuple dropped =
      WStringToUtf16ByteArray(std::wstring(L"A") + static_cast<wchar_t>(0xDC00) + L"\u00e9", true);
  EXPECT_EQ((std::vector<unsigned char>{0x41, 0, 0xE9, 0, 0, 0}), ByteArrayTupleToVector(dropped));

  const std::wstring text = L"h\u00e9\U0001F600!";
  const ByteArrayTuple encoded = WStringToUtf16ByteArray(text, true);
  EXPECT_EQ(text, Utf16BytesToWString(ByteArrayTupleData(encoded), ByteArrayTupleSize(encoded), true));
  const ByteArrayTuple bare = WStringToUtf16ByteArray(text, false);
  EXPECT_EQ(text, Utf16BytesToWString(ByteArrayTupleData(bare), ByteArrayTupleSize(bare), false));

  // At an odd address, with a stray last byte, and a lone surrogate in the middle.
  const unsigned char raw[] = {0xEE, 0x41, 0x00, 0x00, 0xD8, 0x42, 0x00, 0x07};
  EXPECT_EQ(L"AB", Utf16BytesToWString(raw + 1, 7, false));
  EXPECT_EQ(L"A", Utf16BytesToWString(raw + 1, 6, true));
  EXPECT_EQ(L"", Utf16BytesToWString(raw + 1, 1, true));
  EXPECT_EQ(L"", Utf16BytesToWString(raw + 1, 0, false));
}

TEST(ByteArrayTupleTest, Base64) {
  const ByteArrayTuple bytes = Bytes({'a', 'b'});
  EXPECT_EQ("YWI=", ByteArrayTupleToBase64(bytes));
  EXPECT_EQ(L"YWI=", ByteArrayTupleToBase64W(bytes));
  EXPECT_EQ("", ByteArrayTupleToBase64(NoBuffer(3)));
  EXPECT_TRUE(ByteArrayTupleEqual(bytes, ByteArrayTupleFromBase64("YWI=")));
  EXPECT_TRUE(ByteArrayTupleEqual(bytes, ByteArrayTupleFromBase64("Y W\nI")));
}

TEST(ByteArrayTupleTest, StreamOutputAndLogText) {
  struct Case {
    ByteArrayTuple tuple;
    std::string text;
  };
  std::vector<unsigned char> thirtyTwo(32, 0xFF);
  const Case cases[] = {
      {Bytes({0x01, 0xAB}), "{0x01ab}"},
      {Bytes({}), "{}"},
      {NoBuffer(), "{}"},
      {NoBuffer(5), "{}"},
      {CreateZeroedByteArrayTuple(33), "{33 bytes}"},
      {Bytes(thirtyTwo), "{0x" + std::string(64, 'f') + "}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, StreamText(c.tuple));
    EXPECT_EQ(c.text, ByteArrayTupleToLogText(c.tuple));
  }
}

}  // namespace
}  // namespace ksstd
