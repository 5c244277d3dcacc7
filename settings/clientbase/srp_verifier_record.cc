#include "settings/clientbase/srp_verifier_record.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>

#include "base/exception.h"
#include "base/little_endian.h"
#include "base/string_conversion.h"
#include "crypto/encrypt/crypto_hash.h"
#include "crypto/encrypt/crypto_utils.h"
#include "crypto/encrypt/srp.h"
#include "settings/core/property_value.h"
#include "settings/core/settings_interfaces.h"

namespace ksclientbase {
namespace {

constexpr std::size_t kLengthFieldSize = 4;

void SetStringValue(kssettings::ISettings& settings, const std::wstring& key,
                    const std::wstring& value) {
  settings.SetPropertyValueInternal(key, kssettings::PropertyValue(value), false,
                                    kssettings::PropertyChangedBy::User);
}

std::wstring ReadMachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) {
      continue;
    }
    const auto end = line.find_last_not_of(" \t\r\n");
    line.erase(end == std::string::npos ? 0 : end + 1);
    if (!line.empty()) {
      return ksstd::Utf8ToWide(line);
    }
  }
  return std::wstring();
}

// With a single source there is nothing to choose between: a stored
// identifier either matches the machine ID or belongs to no source at all.
std::wstring BuiltInSystemId(const std::wstring& /*storedIdentifier*/,
                             const CSRPPasswordHelper::HashFunction& /*hash*/) {
  return ReadMachineId();
}

std::mutex& ProviderMutex() {
  static std::mutex mutex;
  return mutex;
}

CSRPPasswordHelper::SystemIdProvider& Provider() {
  static CSRPPasswordHelper::SystemIdProvider provider = &BuiltInSystemId;
  return provider;
}

CSRPPasswordHelper::SystemIdProvider CurrentProvider() {
  std::lock_guard lock(ProviderMutex());
  return Provider();
}

std::wstring RandomIdentifierSource() {
  const TByteArrayPtrTuple bytes = ksencrypt::GenerateRandom8Bytes();
  uint64_t number = 0;
  if (ksstd::ByteArrayTupleSize(bytes) >= sizeof(number)) {
    number = ksstd::LoadLittleEndian<uint64_t>(ksstd::ByteArrayTupleData(bytes));
  }
  return std::to_wstring(number);
}

TByteArrayPtrTuple CopyRange(const unsigned char* data, std::size_t length) {
  return ksstd::ByteArrayTupleFromBuffer(data, static_cast<unsigned long>(length));
}

}  // namespace

std::wstring CSRPPasswordHelper::GetMyIdentifier(kssettings::ISettings& settings) {
  std::wstring source = settings.GetString(kMIDAttractionGUIDKey);
  if (source.empty()) {
    const std::wstring stored = settings.GetString(kSRPPasswordMachineIdentifierKey);
    const SystemIdProvider provider = CurrentProvider();
    if (provider) {
      source = provider(stored, &CSRPPasswordHelper::HashIdentifier);
    }
  }
  if (source.empty()) {
    std::wstring stored = settings.GetString(kSRPPasswordMachineIdentifierKey);
    if (!stored.empty()) {
      return stored;
    }
    source = RandomIdentifierSource();
  }
  const std::wstring identifier =
      HashIdentifier(std::to_wstring(kSRPIdentifierSchemeVersion) + source);
  SetStringValue(settings, kSRPPasswordMachineIdentifierKey, identifier);
  return identifier;
}

std::wstring CSRPPasswordHelper::HashIdentifier(const std::wstring& text) {
  const std::string utf8 = ksstd::WideToUtf8Checked(text, false);
  ksencrypt::CryptoHashSHA2_512 hash;
  hash.Update(std::string_view(utf8));
  const TByteArrayPtrTuple digest = hash.GetDigest();
  return ksstd::Base64EncodeW(ksstd::ByteArrayTupleData(digest), ksstd::ByteArrayTupleSize(digest),
                              ksstd::kBase64Standard, true);
}

TByteArrayPtrTuple CSRPPasswordHelper::CreatePasswordVerifierRecord(
    const std::wstring& password, kssettings::ISettings& settings) {
  const std::wstring identifier = GetMyIdentifier(settings);
  if (password.empty()) {
    return TByteArrayPtrTuple(0, nullptr);
  }
  const TByteArrayPtrTuple salt = ksencrypt::GenerateRandom8Bytes();
  const TByteArrayPtrTuple verifier =
      ksencrypt::SRP::CreatePasswordVerifier(salt, identifier, password);
  if (ksstd::IsByteArrayTupleEmpty(verifier) || ksstd::IsByteArrayTupleEmpty(salt)) {
    return TByteArrayPtrTuple(0, nullptr);
  }
  TByteArrayPtrTuple record = WriteVerifierRecord({verifier, salt});
  if (!identifier.empty()) {
    SetStringValue(settings, kSRPPasswordMachineIdentifierKey, identifier);
  }
  return record;
}

TByteArrayPtrTuple CSRPPasswordHelper::WriteVerifierRecord(const VerifierAndSalt& verifierAndSalt) {
  const auto& [verifier, salt] = verifierAndSalt;
  constexpr unsigned long kMaxPart = std::numeric_limits<uint32_t>::max();
  if (ksstd::IsByteArrayTupleEmpty(verifier) || ksstd::IsByteArrayTupleEmpty(salt) ||
      ksstd::ByteArrayTupleSize(verifier) > kMaxPart ||
      ksstd::ByteArrayTupleSize(salt) > kMaxPart) {
    throw ksstd::SerializationException();
  }
  const uint32_t verifierSize = static_cast<uint32_t>(ksstd::ByteArrayTupleSize(verifier));
  const uint32_t saltSize = static_cast<uint32_t>(ksstd::ByteArrayTupleSize(salt));
  // Both sizes fit 32 bits, so the 64-bit sum cannot wrap.
  TByteArrayPtrTuple record = ksstd::CreateByteArrayTuple(
      static_cast<unsigned long>(2 * kLengthFieldSize + uint64_t{verifierSize} + saltSize));
  unsigned char* out = ksstd::ByteArrayTupleData(record);
  ksstd::StoreLittleEndian<uint32_t>(out, verifierSize);
  out += kLengthFieldSize;
  std::memcpy(out, ksstd::ByteArrayTupleData(verifier), verifierSize);
  out += verifierSize;
  ksstd::StoreLittleEndian<uint32_t>(out, saltSize);
  out += kLengthFieldSize;
  std::memcpy(out, ksstd::ByteArrayTupleData(salt), saltSize);
  return record;
}

CSRPPasswordHelper::VerifierAndSalt CSRPPasswordHelper::ReadVerifierRecord(
    const TByteArrayPtrTuple& record) {
  // Every bound is checked by subtracting from what is left, never by adding
  // a length from the record to an offset, so no length can wrap a check.
  const uint64_t size = ksstd::ByteArrayTupleSize(record);
  const unsigned char* data = ksstd::ByteArrayTupleData(record);
  if (size < 2 * kLengthFieldSize || data == nullptr) {
    throw ksstd::SerializationException();
  }
  const uint64_t verifierSize = ksstd::LoadLittleEndian<uint32_t>(data);
  if (verifierSize == 0 || verifierSize > size - 2 * kLengthFieldSize) {
    throw ksstd::SerializationException();
  }
  const unsigned char* saltField = data + kLengthFieldSize + verifierSize;
  const uint64_t saltSize = ksstd::LoadLittleEndian<uint32_t>(saltField);
  if (saltSize == 0 || saltSize != size - 2 * kLengthFieldSize - verifierSize) {
    throw ksstd::SerializationException();
  }
  return {CopyRange(data + kLengthFieldSize, verifierSize),
          CopyRange(saltField + kLengthFieldSize, saltSize)};
}

void CSRPPasswordHelper::SetSystemIdProvider(SystemIdProvider provider) {
  SystemIdProvider previous;
  std::lock_guard lock(ProviderMutex());
  // The old function is destroyed after the lock is released: it may own
  // objects whose destructors take locks of their own.
  previous = std::exchange(Provider(), provider ? std::move(provider) : &BuiltInSystemId);
}

}  // namespace ksclientbase
