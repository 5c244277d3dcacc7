#include "settings/shared/number_helpers.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "base/testing/hex.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ParseNonNegativeInt64Test, Texts) {
  struct Case {
    std::wstring text;
    int64_t expected;
  };
  const Case cases[] = {
      {L"123456789", 123456789},
      {L"123 456 789", 123456789},
      {L"123\u00A0456\u00A0789", 123456789},
      {L"12\t34\n", 1234},
      {L"Office PC (123 456 789)", 123456789},
      {L"(1)(2)", 2},
      {L"(12) 34", 12},
      {L"( 7 )", 7},
      {L"007", 7},
      {L"0", 0},
      {L"+5", 5},
      // Nothing usable between the last parentheses: the whole text, which
      // still holds the ")", never converts.
      {L"(12)()", 0},
      {L"12)", 0},
      {L")", 0},
      {L"(5", 0},
      {L"12 (34", 0},
      {L"", 0},
      {L"   ", 0},
      {L"-5", 0},
      {L"-0", 0},
      {L"12a", 0},
      {L"r123", 0},
      {L"0x1F", 0},
      {std::wstring(L"12\0 34", 6), 0},
      {L"9223372036854775807", kMax},
      {L"9 223 372 036 854 775 807", kMax},
      {L"9223372036854775806", kMax - 1},
      {L"9223372036854775808", 0},
      {L"99999999999999999999", 0},
      {L"+9223372036854775807", 0},
      {L"09223372036854775807", 0},
      {L"-9223372036854775809", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseNonNegativeInt64(c.text), c.expected) << std::string(c.text.begin(), c.text.end());
  }
}

TEST(IdListTest, ToUInt32Vector) {
  struct Case {
    TInt64Vector input;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {{5, -1, 0, 4294967295}, {5, 0, 0, 4294967295u}},
      {{5, 4294967296, 7}, {0, 0, 0}},  // one value too large clears the whole list
      {{kMax, -kMax - 1}, {0, 0}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUInt32Vector(c.input), c.expected) << c.input.size();
  }
}

TEST(IdListTest, ToInt64VectorExtendsWithZeros) {
  EXPECT_EQ(ToInt64Vector({0, 2147483648u, 4294967295u}), (TInt64Vector{0, 2147483648, 4294967295}));
  EXPECT_TRUE(ToInt64Vector({}).empty());
}

TEST(IdListTest, ToUInt64VectorIfNonNegative) {
  struct Case {
    TInt64Vector input;
    std::optional<std::vector<uint64_t>> expected;
  };
  const Case cases[] = {
      {{}, std::vector<uint64_t>{}},
      {{0, kMax}, std::vector<uint64_t>{0, static_cast<uint64_t>(kMax)}},
      {{1, -1, 2}, std::nullopt},
      {{-kMax - 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUInt64VectorIfNonNegative(c.input), c.expected) << c.input.size();
  }
}

THashTransformationPtr NewMd5() { return std::make_unique<CryptoPP::Weak1::MD5>(); }

std::string HexOf(const TByteArrayPtrTuple& digest) {
  return ksstd::testing::Hex(ksstd::ByteArrayTupleData(digest), ksstd::ByteArrayTupleSize(digest));
}

const std::string kMd5OfAbc = "900150983CD24FB0D6963F7D28E17F72";
const std::string kMd5OfNothing = "D41D8CD98F00B204E9800998ECF8427E";
const unsigned char kAbc[] = {'a', 'b', 'c'};

TEST(DigestTest, FeedingInPiecesGivesTheSameDigest) {
  THashTransformationPtr whole = NewMd5();
  EXPECT_TRUE(HashUpdate(whole, kAbc, 3));
  EXPECT_EQ(HexOf(HashFinal(whole)), kMd5OfAbc);

  THashTransformationPtr pieces = NewMd5();
  EXPECT_FALSE(HashUpdate(pieces, kAbc, 0));
  EXPECT_FALSE(HashUpdate(pieces, nullptr, 0));
  for (const unsigned char& byte : kAbc) {
    EXPECT_TRUE(HashUpdate(pieces, &byte, 1));
  }
  const TByteArrayPtrTuple digest = HashFinal(pieces);
  EXPECT_EQ(ksstd::ByteArrayTupleSize(digest), 16u);
  EXPECT_EQ(HexOf(digest), kMd5OfAbc);

  // Finishing restarts the hash.
  EXPECT_EQ(HexOf(HashFinal(pieces)), kMd5OfNothing);
}

TEST(DigestTest, VerifyComparesTheWholeDigestAndRestarts) {
  THashTransformationPtr reference = NewMd5();
  HashUpdate(reference, kAbc, 3);
  const TByteArrayPtrTuple good = HashFinal(reference);
  const TByteArrayPtrTuple truncated = ksstd::ByteArrayTupleFromBuffer(ksstd::ByteArrayTupleData(good), 15);
  TByteArrayPtrTuple flipped = ksstd::CopyByteArrayTuple(good);
  ksstd::ByteArrayTupleData(flipped)[15] ^= 1;

  struct Case {
    const char* name;
    TByteArrayPtrTuple expected;
    bool matches;
  };
  const Case cases[] = {
      {"same", good, true},
      {"first 15 bytes", truncated, false},
      {"last bit differs", flipped, false},
      {"empty", TByteArrayPtrTuple(0, nullptr), false},
      {"size without buffer", TByteArrayPtrTuple(16, nullptr), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THashTransformationPtr hasher = NewMd5();
    HashUpdate(hasher, kAbc, 3);
    EXPECT_EQ(HashVerify(hasher, c.expected), c.matches);
    // Whatever the answer, the next message starts from scratch.
    HashUpdate(hasher, kAbc, 3);
    EXPECT_EQ(HexOf(HashFinal(hasher)), kMd5OfAbc);
  }
}

TEST(DigestTest, EmptyHasherIsRefusedWithoutCrashing) {
  THashTransformationPtr empty;
  EXPECT_FALSE(HashUpdate(empty, kAbc, 3));
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(HashFinal(empty)));
  EXPECT_FALSE(HashVerify(empty, TByteArrayPtrTuple(0, nullptr)));
}

}  // namespace
