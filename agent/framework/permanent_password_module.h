#pragma once

// Sets the device's permanent password, the fixed password with which
// partners connect unattended, from the start-up command.
//
// The text has to pass the agent's own password rules first (they are
// stricter than what the settings store accepts); only then is it handed to
// the settings store, which validates it once more and keeps the SRP
// verifier record of it, never the password itself.
//
//   auto module = ksvornick::PermanentPassword::Create(settings);
//   int32_t result = module->SetPassword(password);  // 0, 1 or 2 as below
//
// A module serves one command run on one thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kssettings {
class ISettings;
}

namespace ksvornick::PermanentPassword {

// Results of SetPassword and of a password setter.
inline constexpr int32_t kPasswordStored = 0;
// Refused by the rules below or by the settings store's validation.
inline constexpr int32_t kPasswordRejected = 1;
// The settings object no longer exists (or was never given).
inline constexpr int32_t kSettingsUnavailable = 2;

class IPermanentPassword {
 public:
  virtual ~IPermanentPassword() = default;
  // `password` is UTF-8.
  virtual int32_t SetPassword(const std::string& password) = 0;
};

// (password, confirmation), both UTF-8 -> one of the results above.
using PasswordSetter =
    std::function<int32_t(const std::string& password, const std::string& confirmation)>;

class PermanentPassword : public IPermanentPassword {
 public:
  explicit PermanentPassword(PasswordSetter setter);
  ~PermanentPassword() override;

  // Applies CheckPasswordRules and, when they pass, the setter with the
  // password as its own confirmation. Throws std::bad_function_call when the
  // setter is empty. Any result but kPasswordStored is logged.
  int32_t SetPassword(const std::string& password) override;

 private:
  PasswordSetter m_Setter;
};

// kPasswordStored when the UTF-8 text is 8 to 12 bytes, every byte printable
// ASCII (space to tilde), with at least one upper-case letter, one
// lower-case letter, one digit and one of  < > \ ? ( ) % & + _ space - $ ! ~ .
// Otherwise kPasswordRejected, with the first broken rule logged.
int32_t CheckPasswordRules(const std::string& password);

// A module whose setter stores through the settings store of `settings`.
// Only the weak reference is kept: the module never keeps the settings
// object alive, and reports kSettingsUnavailable once it is gone. Once the
// store accepts the password the result is kPasswordStored, also when the
// store then declines to write it because a policy fixes the password (the
// store logs that itself), and when the settings file cannot be written at
// that moment (the settings keep the change and retry it with their next
// write and when they are released).
std::unique_ptr<PermanentPassword> Create(std::weak_ptr<kssettings::ISettings> settings);

}  // namespace ksvornick::PermanentPassword
