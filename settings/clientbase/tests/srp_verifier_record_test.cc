#include "settings/clientbase/srp_verifier_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/testing/capturing_log.h"
#include "crypto/encrypt/srp.h"
#include "settings/clientbase/tests/password_test_settings.h"

namespace ksclientbase {
namespace {

using Bytes = std::vector<unsigned char>;

TByteArrayPtrTuple Tuple(const Bytes& bytes) { return ksstd::ByteArrayTupleFromVector(bytes); }
Bytes ToBytes(const TByteArrayPtrTuple& tuple) { return ksstd::ByteArrayTupleToVector(tuple); }

// SHA-512, standard padded Base64, as the openssl and base64 tools print it.
constexpr wchar_t kHashOf3abc[] =
    L"Nyq4Nqbf/8VtWE5FtcnRMjtmrooVIJTfwZjmm1N2iuSIPaQri85UjLlN+cSAQiZ64z72hoTVHxc2wfYAXri7ow==";
constexpr wchar_t kHashOfEmpty[] =
    L"z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==";
constexpr wchar_t kHashOf3eAcute[] =
    L"V9jM18qpsZFs6T2oeX/r3bTwoRGhKlKvd+QD9te6cl/knURScrCIXkERxN8YgoTpQi2SbxkoMkRBir0pZKnikQ==";

TEST(SRPHashIdentifierTest, HashesUtf8WithSha512InPaddedBase64) {
  const struct {
    std::wstring text;
    const wchar_t* expected;
  } cases[] = {
      {L"3abc", kHashOf3abc},
      {L"", kHashOfEmpty},
      {L"3\u00e9", kHashOf3eAcute},                      // two UTF-8 bytes, not one Latin-1 byte
      {std::wstring(1, wchar_t(0xD800)), kHashOfEmpty},  // a lone surrogate is not text
  };
  for (const auto& c : cases) {
    const std::wstring hash = CSRPPasswordHelper::HashIdentifier(c.text);
    EXPECT_EQ(hash, c.expected);
    EXPECT_EQ(hash.size(), 88u);
  }
}

TEST(SRPVerifierRecordTest, WritesVerifierFirstThenSaltAndReadsBack) {
  const Bytes verifier = {1, 2, 3};
  const Bytes salt = {9, 8};
  const TByteArrayPtrTuple record =
      CSRPPasswordHelper::WriteVerifierRecord({Tuple(verifier), Tuple(salt)});
  EXPECT_EQ(ToBytes(record), (Bytes{3, 0, 0, 0, 1, 2, 3, 2, 0, 0, 0, 9, 8}));

  const auto [readVerifier, readSalt] = CSRPPasswordHelper::ReadVerifierRecord(record);
  EXPECT_EQ(ToBytes(readVerifier), verifier);
  EXPECT_EQ(ToBytes(readSalt), salt);
  // The parts own their bytes: the record may go away.
  EXPECT_NE(ksstd::ByteArrayTupleData(readVerifier), ksstd::ByteArrayTupleData(record) + 4);
}

TEST(SRPVerifierRecordTest, WriteRefusesPartsTheLayoutCannotHold) {
  // A size above 32 bits would be cut in the length field; the check comes
  // before any byte is read, so a short buffer suffices.
  const TByteArrayPtrTuple oversized(0x100000000ul, Tuple({1}).get<1>());
  const struct {
    const char* name;
    TByteArrayPtrTuple verifier;
    TByteArrayPtrTuple salt;
  } cases[] = {
      {"empty verifier", TByteArrayPtrTuple(0, nullptr), Tuple({1})},
      {"empty salt", Tuple({1}), TByteArrayPtrTuple(0, nullptr)},
      {"size without buffer", TByteArrayPtrTuple(4, nullptr), Tuple({1})},
      {"oversized verifier", oversized, Tuple({1})},
      {"oversized salt", Tuple({1}), oversized},
  };
  for (const auto& c : cases) {
    try {
      CSRPPasswordHelper::WriteVerifierRecord({c.verifier, c.salt});
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ksstd::SerializationException& e) {
      EXPECT_EQ(e.GetCode(), 9) << c.name;
    }
  }
}

TEST(SRPVerifierRecordTest, ReadRefusesAnythingButAnExactRecord) {
  const struct {
    const char* name;
    Bytes record;
  } cases[] = {
      {"empty", {}},
      {"seven bytes", {1, 0, 0, 0, 7, 1, 0}},
      {"bare length fields", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"verifier length 0", {0, 0, 0, 0, 1, 0, 0, 0, 5}},
      {"salt length 0", {1, 0, 0, 0, 7, 0, 0, 0, 0}},
      {"one trailing byte", {1, 0, 0, 0, 7, 1, 0, 0, 0, 5, 0}},
      {"salt one byte short", {1, 0, 0, 0, 7, 2, 0, 0, 0, 5}},
      {"verifier runs past the end", {6, 0, 0, 0, 7, 1, 0, 0, 0, 5}},
      // 8 + V wraps to 0 in 32 bits: a wrapping check would read the salt
      // length 4 GiB past the buffer.
      {"verifier length wraps", {0xF8, 0xFF, 0xFF, 0xFF, 7, 1, 0, 0, 0, 5}},
      {"verifier length at maximum", {0xFF, 0xFF, 0xFF, 0xFF, 7, 1, 0, 0, 0, 5}},
      {"salt length far past the end", {1, 0, 0, 0, 7, 0xFC, 0xFF, 0xFF, 0xFF, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    try {
      CSRPPasswordHelper::ReadVerifierRecord(Tuple(c.record));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ksstd::SerializationException& e) {
      EXPECT_EQ(e.GetCode(), 9) << c.name;
    }
  }
  EXPECT_THROW(CSRPPasswordHelper::ReadVerifierRecord(TByteArrayPtrTuple(13, nullptr)),
               ksstd::SerializationException);
}

class SRPIdentifierTest : public testing::PasswordSettingsTest {
 protected:
  std::wstring StoredIdentifier() { return settings_->GetString(kSRPPasswordMachineIdentifierKey); }
};

TEST_F(SRPIdentifierTest, DerivesFromTheFirstSourceAvailable) {
  const std::wstring kStored = CSRPPasswordHelper::HashIdentifier(L"3old");
  const struct {
    const char* name;
    std::wstring guid;
    std::wstring systemId;
    std::wstring stored;
    std::wstring expected;
    bool systemInfoAsked;
  } cases[] = {
      {"GUID wins over everything", L"abc", L"sys", kStored, kHashOf3abc, false},
      {"GUID without anything stored", L"abc", L"", L"", kHashOf3abc, false},
      {"system ID without GUID", L"", L"abc", kStored, kHashOf3abc, true},
      {"stored identifier kept as it is", L"", L"", kStored, kStored, true},
      {"stored text kept even if not a hash", L"", L"", L"legacy", L"legacy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set(kMIDAttractionGUIDKey, c.guid);
    Set(kSRPPasswordMachineIdentifierKey, c.stored);
    systemId_ = c.systemId;
    storedSeenBySystemInfo_.reset();
    EXPECT_EQ(CSRPPasswordHelper::GetMyIdentifier(*settings_), c.expected);
    EXPECT_EQ(StoredIdentifier(), c.expected);
    EXPECT_EQ(storedSeenBySystemInfo_.has_value(), c.systemInfoAsked);
    if (c.systemInfoAsked) {
      EXPECT_EQ(*storedSeenBySystemInfo_, c.stored);
      EXPECT_EQ(hashOfAbc_, CSRPPasswordHelper::HashIdentifier(L"abc"));
    }
    // Stable across calls.
    EXPECT_EQ(CSRPPasswordHelper::GetMyIdentifier(*settings_), c.expected);
  }
}

TEST_F(SRPIdentifierTest, KeptIdentifierIsNotWrittenAgain) {
  Set(kSRPPasswordMachineIdentifierKey, L"kept");
  storage_->ClearWrites();
  EXPECT_EQ(CSRPPasswordHelper::GetMyIdentifier(*settings_), L"kept");
  EXPECT_TRUE(storage_->Writes().empty());
}

TEST_F(SRPIdentifierTest, WithoutAnySourceARandomIdentifierIsMadeOnceAndKept) {
  const std::wstring first = CSRPPasswordHelper::GetMyIdentifier(*settings_);
  EXPECT_EQ(first.size(), 88u);
  EXPECT_EQ(StoredIdentifier(), first);
  EXPECT_EQ(CSRPPasswordHelper::GetMyIdentifier(*settings_), first);

  // Another device without sources draws its own number.
  Set(kSRPPasswordMachineIdentifierKey, L"");
  const std::wstring second = CSRPPasswordHelper::GetMyIdentifier(*settings_);
  EXPECT_EQ(second.size(), 88u);
  EXPECT_NE(second, first);
}

TEST_F(SRPIdentifierTest, RecordHoldsTheSrpVerifierOfSaltIdentifierAndPassword) {
  ksstd::testing::CapturingLog log;
  Set(kMIDAttractionGUIDKey, L"abc");
  const std::wstring password = L"Secret-Pass-1";
  const TByteArrayPtrTuple record =
      CSRPPasswordHelper::CreatePasswordVerifierRecord(password, *settings_);
  const auto [verifier, salt] = CSRPPasswordHelper::ReadVerifierRecord(record);
  EXPECT_EQ(ksstd::ByteArrayTupleSize(salt), 8u);
  EXPECT_EQ(ToBytes(verifier),
            ToBytes(ksencrypt::SRP::CreatePasswordVerifier(salt, kHashOf3abc, password)));
  EXPECT_EQ(StoredIdentifier(), kHashOf3abc);

  const auto [otherVerifier, otherSalt] = CSRPPasswordHelper::ReadVerifierRecord(
      CSRPPasswordHelper::CreatePasswordVerifierRecord(password, *settings_));
  EXPECT_NE(ToBytes(otherSalt), ToBytes(salt));
  EXPECT_NE(ToBytes(otherVerifier), ToBytes(verifier));

  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.message.find(password), std::wstring::npos) << line.message;
  }
}

TEST_F(SRPIdentifierTest, EmptyPasswordGivesNoRecordButStillStoresTheIdentifier) {
  Set(kMIDAttractionGUIDKey, L"abc");
  const TByteArrayPtrTuple record =
      CSRPPasswordHelper::CreatePasswordVerifierRecord(L"", *settings_);
  EXPECT_EQ(ksstd::ByteArrayTupleSize(record), 0u);
  EXPECT_EQ(StoredIdentifier(), kHashOf3abc);
}

}  // namespace
}  // namespace ksclientbase
