#include "settings/storage/encrypted_value.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/exception.h"
#include "base/little_endian.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/crypto_hash.h"
#include "crypto/legacy/legacy_byte_array_cipher.h"
#include "crypto/legacy/legacy_rsa.h"

namespace kssettings {

namespace {

constexpr unsigned long kBlockSize = 16;
constexpr unsigned char kUtf8Bom[] = {0xEF, 0xBB, 0xBF};

TByteArrayPtrTuple EmptyBytes() { return TByteArrayPtrTuple{0, nullptr}; }

const unsigned char* Bytes(const TByteArrayPtrTuple& data) { return ksstd::ByteArrayTupleData(data); }
unsigned long Size(const TByteArrayPtrTuple& data) {
  return ksstd::ByteArrayTupleData(data) == nullptr ? 0 : ksstd::ByteArrayTupleSize(data);
}

void LogException(const wchar_t* text, const std::exception& e) {
  if (kslogging::ShouldLog(kslogging::Error)) {
    kslogging::WriteLogException(text, e);
  }
}

std::wstring CutAtZero(std::wstring text) {
  const auto zero = text.find(L'\0');
  if (zero != std::wstring::npos) {
    text.resize(zero);
  }
  return text;
}

std::wstring Utf16LeToString(const TByteArrayPtrTuple& data) {
  if (Size(data) < 2) {
    return {};
  }
  return CutAtZero(ksstd::Utf16BytesToWString(Bytes(data), Size(data), false));
}

template <typename T>
TByteArrayPtrTuple CountedVectorPlaintext(const std::vector<T>& values) {
  TByteArrayPtrTuple plain = ksstd::CreateByteArrayTuple(4 + sizeof(T) * values.size());
  unsigned char* out = ksstd::ByteArrayTupleData(plain);
  ksstd::StoreLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(values.size()));
  out += 4;
  for (T value : values) {
    ksstd::StoreLittleEndian<T>(out, value);
    out += sizeof(T);
  }
  return plain;
}

template <typename T>
std::optional<std::vector<T>> ParseCountedVector(const std::optional<TByteArrayPtrTuple>& plain) {
  if (!plain || Size(*plain) <= 3) {
    return std::nullopt;
  }
  const unsigned char* in = Bytes(*plain);
  const std::uint64_t count = ksstd::LoadLittleEndian<std::uint32_t>(in);
  // The count comes from the file: it is checked against the bytes present
  // before anything is allocated.
  if ((Size(*plain) - 4) / sizeof(T) < count) {
    return std::nullopt;
  }
  std::vector<T> values;
  values.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    values.push_back(ksstd::LoadLittleEndian<T>(in + 4 + i * sizeof(T)));
  }
  return values;
}

}  // namespace

std::shared_ptr<IProtectionProvider> GetProtectionProvider() { return nullptr; }

// --- StorageEncrypter ---

TByteArrayPtrTuple StorageEncrypter::MakeNameKey(const std::wstring& name) {
  std::vector<unsigned char> units(name.size() * 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    ksstd::StoreLittleEndian<std::uint32_t>(units.data() + 4 * i, static_cast<std::uint32_t>(name[i]));
  }
  ksencrypt::CryptoHashSHA2_256 hash;
  hash.UpdateRaw(units.data(), units.size());
  return hash.GetDigest();
}

TByteArrayPtrTuple StorageEncrypter::EncryptWithPadding(const std::wstring& name, const TByteArrayPtrTuple& data) {
  try {
    return kslegacyencryption::EncryptByteArrayWithPadding(data, MakeNameKey(name));
  } catch (const ksencrypt::EncryptionError& e) {
    LogException(L"StorageEncrypter::EncryptWithPadding", e);
    return EmptyBytes();
  }
}

TByteArrayPtrTuple StorageEncrypter::DecryptWithPadding(const std::wstring& name, const TByteArrayPtrTuple& data) {
  if (Size(data) == 0) {
    return data;
  }
  if (Size(data) % kBlockSize != 0) {
    throw ksstd::CException("StorageEncrypter::DecryptWithPadding(): invalid length");
  }
  try {
    return kslegacyencryption::DecryptByteArrayWithPadding(data, MakeNameKey(name));
  } catch (const ksencrypt::EncryptionError& e) {
    LogException(L"StorageEncrypter::DecryptWithPadding", e);
    return EmptyBytes();
  }
}

TByteArrayPtrTuple StorageEncrypter::EncryptWithoutPadding(const TByteArrayPtrTuple& data) {
  if (Size(data) == 0) {
    return EmptyBytes();
  }
  return kslegacyencryption::CEncryption::EnCryptByteArray(Bytes(data), Size(data));
}

TByteArrayPtrTuple StorageEncrypter::DecryptWithoutPadding(const TByteArrayPtrTuple& data) {
  if (Size(data) == 0) {
    return data;
  }
  if (Size(data) % kBlockSize != 0) {
    throw ksstd::CException("StorageEncrypter::DecryptWithoutPadding(): invalid length");
  }
  return kslegacyencryption::CEncryption::DeCryptByteArray(Bytes(data), Size(data));
}

// --- StorageEncrypted ---

StorageEncrypted::StorageEncrypted() : m_encrypter(std::make_unique<StorageEncrypter>()) {}

StorageEncrypted::~StorageEncrypted() = default;

TByteArrayPtrTuple StorageEncrypted::EncryptByteArray(const std::wstring& name, const TByteArrayPtrTuple& data,
                                                      PropertyFlags flags) {
  if (flags & flags::kEncryptedPadded) {
    return m_encrypter->EncryptWithPadding(name, data);
  }
  if (flags & flags::kPlatformProtected) {
    auto provider = GetProtectionProvider();
    auto result = provider ? provider->Protect(data) : std::nullopt;
    return result ? *result : EmptyBytes();
  }
  return m_encrypter->EncryptWithoutPadding(data);
}

TByteArrayPtrTuple StorageEncrypted::DecryptByteArray(const std::wstring& name, const TByteArrayPtrTuple& data,
                                                      PropertyFlags flags) {
  if (flags & flags::kEncryptedPadded) {
    return m_encrypter->DecryptWithPadding(name, data);
  }
  if (flags & flags::kPlatformProtected) {
    auto provider = GetProtectionProvider();
    auto result = provider ? provider->Unprotect(data) : std::nullopt;
    return result ? *result : EmptyBytes();
  }
  return m_encrypter->DecryptWithoutPadding(data);
}

void StorageEncrypted::SaveCryptedByteArray(const std::wstring& name, const TByteArrayPtrTuple& value,
                                            PropertyFlags flags) {
  SaveByteArray(name, EncryptByteArray(name, value, flags));
}

std::optional<TByteArrayPtrTuple> StorageEncrypted::LoadCryptedByteArray(const std::wstring& name,
                                                                         PropertyFlags flags) {
  auto stored = LoadByteArray(name);
  if (!stored) {
    return std::nullopt;
  }
  try {
    return DecryptByteArray(name, *stored, flags);
  } catch (const ksstd::CException& e) {
    LogException(L"StorageEncrypted::LoadCryptedByteArray: DecryptByteArray()", e);
    return std::nullopt;
  }
}

void StorageEncrypted::SaveCryptedString(const std::wstring& name, const std::wstring& value, PropertyFlags flags) {
  const std::string utf8 = ksstd::WideToUtf8(value);
  TByteArrayPtrTuple plain = ksstd::CreateByteArrayTuple(utf8.size() + 4);
  unsigned char* out = ksstd::ByteArrayTupleData(plain);
  std::memcpy(out, kUtf8Bom, sizeof kUtf8Bom);
  std::memcpy(out + sizeof kUtf8Bom, utf8.data(), utf8.size());
  out[utf8.size() + 3] = 0;
  SaveCryptedByteArray(name, plain, flags);
}

std::optional<std::wstring> StorageEncrypted::LoadCryptedString(const std::wstring& name, PropertyFlags flags) {
  auto plain = LoadCryptedByteArray(name, flags);
  if (!plain) {
    return std::nullopt;
  }
  const unsigned long size = Size(*plain);
  if (size == 0) {
    return std::wstring();
  }
  const unsigned char* bytes = Bytes(*plain);
  if (size > 3 && std::memcmp(bytes, kUtf8Bom, sizeof kUtf8Bom) == 0) {
    return CutAtZero(ksstd::Utf8ToWide(std::string(reinterpret_cast<const char*>(bytes) + 3, size - 3)));
  }
  return Utf16LeToString(*plain);
}

void StorageEncrypted::SaveCryptedIntVector(const std::wstring& name, const TIntVector& value, PropertyFlags flags) {
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
    kslogging::Log(kslogging::Error,
                   L"virtual void kssettings::StorageEncrypted::SaveCryptedIntVector(const std::wstring&, const "
                   L"TIntVector&, kssettings::PropertyFlags): saving of property %1% failed",
                   name);
    return;
  }
  SaveCryptedByteArray(name, CountedVectorPlaintext(value), flags);
}

void StorageEncrypted::SaveCryptedInt64Vector(const std::wstring& name, const TInt64Vector& value,
                                              PropertyFlags flags) {
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
    kslogging::Log(kslogging::Error,
                   L"virtual void kssettings::StorageEncrypted::SaveCryptedInt64Vector(const std::wstring&, const "
                   L"TInt64Vector&, kssettings::PropertyFlags): saving of property %1% failed",
                   name);
    return;
  }
  SaveCryptedByteArray(name, CountedVectorPlaintext(value), flags);
}

std::optional<TIntVector> StorageEncrypted::LoadCryptedIntVector(const std::wstring& name, PropertyFlags flags) {
  return ParseCountedVector<std::int32_t>(LoadCryptedByteArray(name, flags));
}

std::optional<TInt64Vector> StorageEncrypted::LoadCryptedInt64Vector(const std::wstring& name,
                                                                     PropertyFlags flags) {
  return ParseCountedVector<std::int64_t>(LoadCryptedByteArray(name, flags));
}

void StorageEncrypted::SaveCryptedStringVector(const std::wstring& name, const TStringVector& value,
                                               PropertyFlags flags) {
  TByteArrayVector encrypted;
  encrypted.reserve(value.size());
  for (const std::wstring& element : value) {
    encrypted.push_back(EncryptByteArray(name, ksstd::WStringToUtf16ByteArray(element, false), flags));
  }
  SaveBinaryVector(name, encrypted);
}

std::optional<TStringVector> StorageEncrypted::LoadCryptedStringVector(const std::wstring& name,
                                                                       PropertyFlags flags) {
  auto stored = LoadBinaryVector(name);
  if (!stored) {
    return std::nullopt;
  }
  TStringVector result;
  result.reserve(stored->size());
  try {
    for (const TByteArrayPtrTuple& element : *stored) {
      result.push_back(Utf16LeToString(DecryptByteArray(name, element, flags)));
    }
  } catch (const ksstd::CException& e) {
    LogException(L"StorageEncrypted::LoadCryptedStringVector(): DecryptByteArray(): ", e);
    return TStringVector();
  }
  return result;
}

void StorageEncrypted::SaveCryptedBinaryVector(const std::wstring& name, const TByteArrayVector& value,
                                               PropertyFlags flags) {
  TByteArrayVector encrypted;
  encrypted.reserve(value.size());
  for (const TByteArrayPtrTuple& element : value) {
    encrypted.push_back(EncryptByteArray(name, element, flags));
  }
  SaveBinaryVector(name, encrypted);
}

std::optional<TByteArrayVector> StorageEncrypted::LoadCryptedBinaryVector(const std::wstring& name,
                                                                          PropertyFlags flags) {
  auto stored = LoadBinaryVector(name);
  if (!stored) {
    return std::nullopt;
  }
  TByteArrayVector result;
  result.reserve(stored->size());
  try {
    for (const TByteArrayPtrTuple& element : *stored) {
      result.push_back(DecryptByteArray(name, element, flags));
    }
  } catch (const ksstd::CException& e) {
    LogException(L"StorageEncrypted::LoadCryptedBinaryVector() DecryptByteArray() failed:", e);
    return std::nullopt;
  }
  return result;
}

void StorageEncrypted::SaveProtectedString(const std::wstring& name, const std::wstring& value) {
  TByteArrayPtrTuple plain = ksstd::CreateByteArrayTuple(value.size() * 4);
  for (std::size_t i = 0; i < value.size(); ++i) {
    ksstd::StoreLittleEndian<std::uint32_t>(ksstd::ByteArrayTupleData(plain) + 4 * i,
                                            static_cast<std::uint32_t>(value[i]));
  }
  auto provider = GetProtectionProvider();
  auto protectedBytes = provider ? provider->Protect(plain) : std::nullopt;
  if (protectedBytes) {
    SaveByteArray(name, *protectedBytes);
  }
}

std::optional<std::wstring> StorageEncrypted::LoadProtectedString(const std::wstring& name) {
  auto stored = LoadByteArray(name);
  if (!stored) {
    return std::nullopt;
  }
  auto provider = GetProtectionProvider();
  auto plain = provider ? provider->Unprotect(*stored) : std::nullopt;
  if (!plain) {
    return std::nullopt;
  }
  std::wstring text;
  const unsigned long units = Size(*plain) / 4;
  text.reserve(units);
  for (unsigned long i = 0; i < units; ++i) {
    text.push_back(static_cast<wchar_t>(ksstd::LoadLittleEndian<std::uint32_t>(Bytes(*plain) + 4 * i)));
  }
  return text;
}

void StorageEncrypted::SaveProtectedBinaryVector(const std::wstring& name, const TByteArrayVector& value) {
  auto provider = GetProtectionProvider();
  if (!provider) {
    return;
  }
  TByteArrayVector protectedElements;
  protectedElements.reserve(value.size());
  for (const TByteArrayPtrTuple& element : value) {
    auto result = provider->Protect(element);
    if (!result) {
      return;
    }
    protectedElements.push_back(*result);
  }
  SaveBinaryVector(name, protectedElements);
}

std::optional<TByteArrayVector> StorageEncrypted::LoadProtectedBinaryVector(const std::wstring& name) {
  auto stored = LoadBinaryVector(name);
  if (!stored) {
    return std::nullopt;
  }
  auto provider = GetProtectionProvider();
  if (!provider) {
    return std::nullopt;
  }
  TByteArrayVector result;
  result.reserve(stored->size());
  for (const TByteArrayPtrTuple& element : *stored) {
    auto plain = provider->Unprotect(element);
    if (!plain) {
      return std::nullopt;
    }
    result.push_back(*plain);
  }
  return result;
}

}  // namespace kssettings
