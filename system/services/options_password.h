#pragma once

// The options password guards changes to the client's options. Only a salted
// PBKDF2-HMAC-SHA-512 hash of it is kept in the settings; an older format kept
// the password itself as text and is turned into the hash whenever the
// network side loads its settings.
//
// The settings live in a higher layer, which hands them in through
// IOptionsPasswordSettings.

#include <string>

#include "base/byte_array.h"

namespace ksrandom {
class IRandomSource;
}

namespace ksclientbase {

inline constexpr wchar_t kOptionsPasswordHashKey[] = L"OptionsPasswordHash";
inline constexpr wchar_t kOptionsPasswordAESKey[] = L"OptionsPasswordAES";

// The two keys above as the settings object offers them.
class IOptionsPasswordSettings {
 public:
  virtual ~IOptionsPasswordSettings() = default;
  virtual TByteArrayPtrTuple GetByteArray(const std::wstring& key) = 0;
  virtual std::wstring GetString(const std::wstring& key) = 0;
  virtual void SetByteArray(const std::wstring& key, const TByteArrayPtrTuple& value) = 0;
  // Writes the key's registered default value back to it.
  virtual void ResetToDefault(const std::wstring& key) = 0;
};

// No stored hash: true only for an empty password. A stored value that is not
// a hash record matches no password. The derived key is compared in constant
// time.
bool CheckOptionsPassword(const TByteArrayPtrTuple& storedHash, const std::wstring& password);

// Turns a password kept in the old text form into a hash record with a fresh
// salt from `randomSource` and empties the old key; with a hash already
// stored it only empties the old key. True when it stored a new hash.
bool MigrateOptionsPassword(IOptionsPasswordSettings& settings, ksrandom::IRandomSource& randomSource);
// The same with the process random source.
bool MigrateOptionsPassword(IOptionsPasswordSettings& settings);

}  // namespace ksclientbase
