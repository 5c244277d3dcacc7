#include "settings/storage/encrypted_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/capturing_log.h"
#include "base/testing/hex.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"
#include "base/testing/tuple_bytes.h"
#include "crypto/legacy/legacy_byte_array_cipher.h"
#include "settings/storage/settings_file.h"
#include "settings/storage/tests/memory_storage.h"

namespace kssettings {
namespace {

using ksstd::testing::FromHex;
using ksstd::testing::LowerHex;
using testing::MemoryStorage;

constexpr PropertyFlags kLegacy = flags::kEncryptedLegacy | flags::kKindByteArray;
constexpr PropertyFlags kPadded = flags::kEncryptedPadded | flags::kKindByteArray;
constexpr PropertyFlags kPlatform = flags::kPlatformProtected | flags::kKindByteArray;

using ksstd::testing::ToTuple;
std::vector<unsigned char> Vec(const TByteArrayPtrTuple& bytes) {
  return ksstd::ByteArrayTupleData(bytes) == nullptr ? std::vector<unsigned char>()
                                                     : ksstd::ByteArrayTupleToVector(bytes);
}
std::vector<unsigned char> Text(const std::string& text) { return {text.begin(), text.end()}; }

// The bytes the storage keeps for a name (its hex text decoded).
std::vector<unsigned char> Stored(const MemoryStorage& storage, const std::wstring& name) {
  return FromHex(storage.TextOf(name));
}

TEST(EncryptedValueTest, CiphertextLengthsOfBothSchemes) {
  struct Case {
    PropertyFlags flags;
    std::size_t plain;
    std::size_t stored;
    std::size_t loaded;  // the legacy scheme keeps its zero padding
  };
  const Case cases[] = {
      {kPadded, 5, 32, 5}, {kPadded, 16, 48, 16}, {kPadded, 0, 0, 0},
      {kLegacy, 5, 16, 16}, {kLegacy, 16, 16, 16}, {kLegacy, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.flags << " " << std::dec << c.plain);
    MemoryStorage storage;
    std::vector<unsigned char> plain(c.plain);
    for (std::size_t i = 0; i < plain.size(); ++i) {
      plain[i] = static_cast<unsigned char>(0xA0 + i);
    }
    storage.SaveCryptedByteArray(L"Key", ToTuple(plain), c.flags);
    EXPECT_EQ(Stored(storage, L"Key").size(), c.stored);
    const auto loaded = storage.LoadCryptedByteArray(L"Key", c.flags);
    ASSERT_TRUE(loaded.has_value());
    std::vector<unsigned char> expected = plain;
    expected.resize(c.loaded, 0);
    EXPECT_EQ(Vec(*loaded), expected);
  }
}

TEST(EncryptedValueTest, PaddedValueOnlyDecryptsUnderItsOwnName) {
  ksstd::testing::CapturingLog log;
  MemoryStorage storage;
  storage.SaveCryptedString(L"Password", L"secret", flags::kEncryptedPadded);
  storage.Plant(L"Other", storage.TextOf(L"Password"));

  const auto other = storage.LoadCryptedByteArray(L"Other", kPadded);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(Vec(*other).empty());
  EXPECT_TRUE(log.Contains(L"StorageEncrypter::DecryptWithPadding exception: ", kslogging::Error));
  EXPECT_EQ(storage.LoadCryptedString(L"Other", kPadded), std::wstring());
  // The decrypted text never reaches the log.
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.message.find(L"secret"), std::wstring::npos) << line.message;
  }
  EXPECT_EQ(storage.LoadCryptedString(L"Password", kPadded), std::wstring(L"secret"));
}

TEST(EncryptedValueTest, TypedValuesRoundTripInBothSchemes) {
  const TByteArrayPtrTuple blob = ToTuple({0x00, 0x01, 0xFE});
  for (PropertyFlags scheme : {kLegacy, kPadded}) {
    SCOPED_TRACE(::testing::Message() << std::hex << scheme);
    MemoryStorage storage;
    storage.SaveCryptedString(L"S", L"gr\u00fc\u00dfe \U0001F600", scheme);
    storage.SaveCryptedString(L"Empty", L"", scheme);
    storage.SaveCryptedIntVector(L"I", TIntVector{1, -1, 2147483647}, scheme);
    storage.SaveCryptedInt64Vector(L"L", TInt64Vector{-5, 1LL << 40}, scheme);
    storage.SaveCryptedStringVector(L"V", TStringVector{L"one", L"", L"\u00e9t\u00e9"}, scheme);
    storage.SaveCryptedBinaryVector(L"B", TByteArrayVector{blob, ToTuple({0x42})}, scheme);

    EXPECT_EQ(storage.LoadCryptedString(L"S", scheme), std::wstring(L"gr\u00fc\u00dfe \U0001F600"));
    EXPECT_EQ(storage.LoadCryptedString(L"Empty", scheme), std::wstring());
    EXPECT_EQ(storage.LoadCryptedIntVector(L"I", scheme), (TIntVector{1, -1, 2147483647}));
    EXPECT_EQ(storage.LoadCryptedInt64Vector(L"L", scheme), (TInt64Vector{-5, 1LL << 40}));
    EXPECT_EQ(storage.LoadCryptedStringVector(L"V", scheme), (TStringVector{L"one", L"", L"\u00e9t\u00e9"}));
    const auto binary = storage.LoadCryptedBinaryVector(L"B", scheme);
    ASSERT_TRUE(binary.has_value());
    ASSERT_EQ(binary->size(), 2u);
    std::vector<unsigned char> first = Vec((*binary)[0]);
    if (scheme == kLegacy) {
      first.resize(3);
    }
    EXPECT_EQ(first, Vec(blob));
    EXPECT_EQ(storage.LoadCryptedString(L"Missing", scheme), std::nullopt);
  }
}

// The padded scheme's plaintext is recovered exactly, so it shows the byte
// layout of each value kind.
TEST(EncryptedValueTest, PlaintextLayouts) {
  struct Case {
    const char* what;
    void (*save)(MemoryStorage&);
    std::string plaintext;
  };
  const Case cases[] = {
      {"string", [](MemoryStorage& s) { s.SaveCryptedString(L"K", L"abc", kPadded); }, "EFBBBF 616263 00"},
      {"int vector", [](MemoryStorage& s) { s.SaveCryptedIntVector(L"K", TIntVector{1, -1}, kPadded); },
       "02000000 01000000 FFFFFFFF"},
      {"int64 vector", [](MemoryStorage& s) { s.SaveCryptedInt64Vector(L"K", TInt64Vector{-2}, kPadded); },
       "01000000 FEFFFFFFFFFFFFFF"},
      {"empty int vector", [](MemoryStorage& s) { s.SaveCryptedIntVector(L"K", TIntVector{}, kPadded); },
       "00000000"},
  };
  StorageEncrypter encrypter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStorage storage;
    c.save(storage);
    EXPECT_EQ(Vec(encrypter.DecryptWithPadding(L"K", ToTuple(Stored(storage, L"K")))), FromHex(c.plaintext));
  }

  MemoryStorage storage;
  storage.SaveCryptedStringVector(L"K", TStringVector{L"A\U0001F600"}, kPadded);
  const std::string element = storage.TextOf(L"K");
  EXPECT_EQ(Vec(encrypter.DecryptWithPadding(L"K", ToTuple(FromHex(element)))), FromHex("4100 3DD8 00DE"));
}

TEST(EncryptedValueTest, DecryptedBytesOfOtherLayoutsAreRead) {
  struct Case {
    const char* what;
    std::string plaintext;
    std::optional<TIntVector> ints;
    std::optional<std::wstring> text;
  };
  const Case cases[] = {
      {"count larger than the elements", "05000000 01000000 02000000", std::nullopt, {}},
      {"three bytes only", "010000", std::nullopt, {}},
      {"bytes behind the elements ignored", "01000000 07000000 AABB", TIntVector{7}, {}},
      {"UTF-16 without byte-order mark", "6800 6900 0000 7800", {}, std::wstring(L"hi")},
      {"odd last byte ignored", "6800 69", {}, std::wstring(L"h")},
      {"UTF-8 cut at zero", "EFBBBF 6869 00 7A", {}, std::wstring(L"hi")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStorage storage;
    storage.SaveCryptedByteArray(L"K", ToTuple(FromHex(c.plaintext)), kPadded);
    if (c.text) {
      EXPECT_EQ(storage.LoadCryptedString(L"K", kPadded), c.text);
    } else {
      EXPECT_EQ(storage.LoadCryptedIntVector(L"K", kPadded), c.ints);
    }
  }
}

TEST(EncryptedValueTest, MisalignedCiphertextIsRefused) {
  const std::string twentyBytes(40, 'a');
  for (PropertyFlags scheme : {kLegacy, kPadded}) {
    SCOPED_TRACE(::testing::Message() << std::hex << scheme);
    ksstd::testing::CapturingLog log;
    MemoryStorage storage;
    storage.Plant(L"K", twentyBytes);
    storage.Plant(L"V", "00112233445566778899aabbccddeeff " + twentyBytes);

    EXPECT_EQ(storage.LoadCryptedByteArray(L"K", scheme), std::nullopt);
    EXPECT_TRUE(log.Contains(L"StorageEncrypted::LoadCryptedByteArray: DecryptByteArray() exception: "
                             L"StorageEncrypter::DecryptWith",
                             kslogging::Error));
    EXPECT_EQ(storage.LoadCryptedString(L"K", scheme), std::nullopt);
    EXPECT_EQ(storage.LoadCryptedIntVector(L"K", scheme), std::nullopt);
    EXPECT_EQ(storage.LoadCryptedStringVector(L"V", scheme), TStringVector());
    EXPECT_TRUE(log.Contains(L"StorageEncrypted::LoadCryptedStringVector(): DecryptByteArray(): "));
    EXPECT_EQ(storage.LoadCryptedBinaryVector(L"V", scheme), std::nullopt);
    EXPECT_TRUE(log.Contains(L"StorageEncrypted::LoadCryptedBinaryVector() DecryptByteArray() failed:"));
  }
}

TEST(EncryptedValueTest, WithoutProtectionProviderNothingIsProtected) {
  MemoryStorage storage;
  storage.SaveProtectedString(L"PS", L"secret");
  storage.SaveProtectedBinaryVector(L"PB", TByteArrayVector{ToTuple({1, 2})});
  EXPECT_TRUE(storage.texts.empty());

  storage.Plant(L"PS", "00112233");
  storage.Plant(L"PB", "0011 2233");
  EXPECT_EQ(storage.LoadProtectedString(L"PS"), std::nullopt);
  EXPECT_EQ(storage.LoadProtectedBinaryVector(L"PB"), std::nullopt);

  storage.SaveCryptedByteArray(L"CB", ToTuple({1, 2, 3}), kPlatform);
  ASSERT_TRUE(storage.ValueExists(L"CB"));
  EXPECT_EQ(storage.TextOf(L"CB"), "");
  const auto loaded = storage.LoadCryptedByteArray(L"CB", kPlatform);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(Vec(*loaded).empty());
}

// The legacy scheme is AES-128-CBC without padding under the process-wide
// legacy key and IV, whichever pair is set.
TEST(EncryptedValueTest, LegacySchemeUsesTheConfiguredLegacyKey) {
  const kslegacyencryption::LegacyKeyAndIV original = kslegacyencryption::GetLegacyKeyAndIV();
  kslegacyencryption::LegacyKeyAndIV custom{};
  for (int i = 0; i < 16; ++i) {
    custom.key[i] = static_cast<unsigned char>(i);
    custom.iv[i] = static_cast<unsigned char>(0xF0 + i);
  }
  kslegacyencryption::SetLegacyKeyAndIV(custom);
  MemoryStorage storage;
  storage.SaveCryptedByteArray(L"K", ToTuple(Text("legacy value")), kLegacy);
  kslegacyencryption::SetLegacyKeyAndIV(original);

  ksstd::testing::TempDir dir("ks-legacy");
  dir.WriteFile("ct", Stored(storage, L"K"));
  const auto result = ksstd::testing::RunOpenSslIn(
      dir.Path(), "enc -d -aes-128-cbc -nopad -K " + LowerHex({custom.key.begin(), custom.key.end()}) + " -iv " +
                      LowerHex({custom.iv.begin(), custom.iv.end()}) + " -in ct -out pt");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::vector<unsigned char> expected = Text("legacy value");
  expected.resize(16, 0);
  EXPECT_EQ(dir.ReadFile("pt"), expected);
}

// The padded scheme interoperates with the standard tool: key = SHA-256 of
// the name in UTF-32LE, IV = the first 16 stored bytes.
class PaddedSchemeToolTest : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kName = L"Secret\u00c4";

  // The key as the tool computes it, independent of the storage's code.
  std::string ToolKey() {
    dir.WriteFile("name", FromHex("53000000 65000000 63000000 72000000 65000000 74000000 C4000000"));
    auto digest = ksstd::testing::ToolOutput("openssl dgst -sha256 -r " + dir.PathOf("name"));
    EXPECT_TRUE(digest.has_value());
    return digest ? digest->substr(0, 64) : std::string();
  }

  ksstd::testing::TempDir dir{"ks-padded"};
};

TEST_F(PaddedSchemeToolTest, StoredValueDecryptsWithTheTool) {
  MemoryStorage storage;
  storage.SaveCryptedString(kName, L"top secret", flags::kEncryptedPadded);
  const std::vector<unsigned char> stored = Stored(storage, kName);
  ASSERT_EQ(stored.size(), 32u);
  dir.WriteFile("ct", std::vector<unsigned char>(stored.begin() + 16, stored.end()));
  const auto result = ksstd::testing::RunOpenSslIn(
      dir.Path(), "enc -d -aes-256-cbc -K " + ToolKey() + " -iv " +
                      LowerHex({stored.begin(), stored.begin() + 16}) + " -in ct -out pt");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(dir.ReadFile("pt"), FromHex("EFBBBF 746F7020736563726574 00"));
}

TEST_F(PaddedSchemeToolTest, ValueEncryptedByTheToolLoadsFromTheSettingsFile) {
  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  dir.WriteText("pt", std::string("\xEF\xBB\xBFhello from the tool") + '\0');
  const auto result =
      ksstd::testing::RunOpenSslIn(dir.Path(), "enc -aes-256-cbc -K " + ToolKey() + " -iv " + iv + " -in pt -out ct");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  dir.WriteText("settings.conf", "Kestrune Global Settings\n\n[bin  ] Secret\xC3\x84 = " + iv +
                                     LowerHex(dir.ReadFile("ct")) + "\n");

  auto storage = CreateStorageTextfile(kStorageMachineFormat, dir.PathOf("settings.conf"), kAccessReadOnly, L"");
  EXPECT_EQ(storage->LoadCryptedString(kName, flags::kEncryptedPadded), std::wstring(L"hello from the tool"));
}

}  // namespace
}  // namespace kssettings
