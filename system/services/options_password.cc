#include "system/services/options_password.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "crypto/encrypt/password_hash.h"
#include "crypto/random/random_source.h"

namespace ksclientbase {

bool CheckOptionsPassword(const TByteArrayPtrTuple& storedHash, const std::wstring& password) {
  if (ksstd::IsByteArrayTupleEmpty(storedHash)) {
    return password.empty();
  }
  const auto record = ksencrypt::PasswordHashPBKDF2::Deserialize(storedHash);
  if (!record) {
    return false;
  }
  return record->Verify(ksstd::WideToUtf8(password));
}

bool MigrateOptionsPassword(IOptionsPasswordSettings& settings, ksrandom::IRandomSource& randomSource) {
  if (!ksstd::IsByteArrayTupleEmpty(settings.GetByteArray(kOptionsPasswordHashKey))) {
    // A leftover from an earlier run that stopped between the two writes.
    settings.ResetToDefault(kOptionsPasswordAESKey);
    return false;
  }
  const std::wstring oldPassword = settings.GetString(kOptionsPasswordAESKey);
  if (oldPassword.empty()) {
    return false;
  }
  const auto record = ksencrypt::PasswordHashPBKDF2::HashPassword(ksstd::WideToUtf8(oldPassword), randomSource);
  // The hash goes in before the text goes out, so that an interruption never
  // leaves the password unset.
  settings.SetByteArray(kOptionsPasswordHashKey, record.Serialize());
  settings.ResetToDefault(kOptionsPasswordAESKey);
  kslogging::Log(kslogging::Info, L"OptionsPassword: migrated options password to new format");
  return true;
}

bool MigrateOptionsPassword(IOptionsPasswordSettings& settings) {
  ksrandom::RandomSource randomSource;
  return MigrateOptionsPassword(settings, randomSource);
}

}  // namespace ksclientbase
