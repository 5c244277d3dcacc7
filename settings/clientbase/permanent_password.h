#pragma once

// The permanent password: the device's own password for unattended access.
//
// Only an SRP verifier record of the password (srp_verifier_record.h) is
// stored, under "PermanentPassword", with the time of the last change under
// "PermanentPasswordDate". Callers make one handler per request:
//
//   CPermanentPasswordHandler handler(password, confirmation, settings);
//   if (!handler.IsValid()) { report handler.GetValidationResult(); }
//   handler.SetPermanentPassword();
//
// A handler is short-lived and used on one thread.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "base/signal.h"
#include "settings/core/property_value.h"
#include "settings/core/settings_interfaces.h"

namespace ksclientbase {

// The verifier record; an empty byte array means no permanent password.
inline constexpr wchar_t kPermanentPasswordKey[] = L"PermanentPassword";
// UTC time of the last change, YYYYMMDDTHHMMSS.
inline constexpr wchar_t kPermanentPasswordDateKey[] = L"PermanentPasswordDate";
// Policy: when true the permanent password must not be changed on the device.
inline constexpr wchar_t kPersonalPasswordDisableOptionKey[] = L"PersonalPasswordDisableOption";

// What user interfaces show in place of an existing password.
inline constexpr wchar_t kUnchangedPasswordPlaceholder[] = L"**********";

enum PasswordValidationState : int32_t {
  NotValidated = 0,  // only while the constructor runs
  Valid = 1,
  Unchanged = 2,  // the placeholder: keep the stored password
  Empty = 3,      // remove the permanent password
  TooWeak = 4,
  ConfirmationMismatch = 5,
};

struct PasswordValidationResult {
  bool valid = false;
  PasswordValidationState state = NotValidated;
  int32_t minimumLength = 0;
  // Room for a further figure of other validators; this handler leaves it empty.
  std::optional<int32_t> additionalInfo;
};

class CPasswordValidator {
 public:
  virtual ~CPasswordValidator();
  CPasswordValidator(const CPasswordValidator&) = delete;
  CPasswordValidator& operator=(const CPasswordValidator&) = delete;

  virtual PasswordValidationResult GetValidationResult() const = 0;

  // True for Valid and Unchanged.
  bool IsValid() const;
  PasswordValidationState GetState() const { return m_State; }

  static int32_t GetMinimumLength();
  // At least GetMinimumLength() characters from at least two of: upper-case
  // letters, lower-case letters, digits, characters that are not
  // alphanumeric (as the current locale classifies wide characters).
  static bool IsStrongPassword(const std::wstring& password);

 protected:
  CPasswordValidator(std::wstring password, kssettings::ISettingsPtr settings);

  kssettings::ISettingsPtr m_Settings;
  std::wstring m_Password;
  PasswordValidationState m_State = NotValidated;
};

class CPermanentPasswordHandler : public CPasswordValidator {
 public:
  // Seconds since the epoch, as std::time does.
  using Clock = std::function<std::time_t()>;

  // The confirmation is only compared here and not kept. `settings` may be
  // null: the handler then validates but writes nothing. `clock` defaults to
  // the system clock.
  CPermanentPasswordHandler(const std::wstring& password, const std::wstring& confirmation,
                            kssettings::ISettingsPtr settings, Clock clock = {});
  ~CPermanentPasswordHandler() override;

  PasswordValidationResult GetValidationResult() const override;

  // True for Valid, Unchanged and Empty: an empty password is acceptable,
  // it removes the permanent password.
  bool IsValid() const;

  // Stores the verifier record of a valid password, or an empty record for
  // an empty one, then the date. Does nothing for an unchanged or invalid
  // password, without settings, or when the policy forbids changes (that is
  // logged). Throws std::runtime_error when the time cannot be converted to
  // UTC; the password value is already stored then.
  void SetPermanentPassword();

  static bool HasPermanentPassword(const kssettings::ISettingsPtr& settings);
  // Called after every change of the stored record; an empty connection
  // without settings.
  static ksstd::SignalConnection ObservePermanentPassword(
      const kssettings::ISettingsPtr& settings, kssettings::SimplePropertyObserver callback,
      kssettings::PropertyTrigger trigger);

  // YYYYMMDDTHHMMSS in UTC; throws std::runtime_error when the time has no
  // UTC calendar form.
  static std::wstring FormatPasswordDate(std::time_t time);

 private:
  Clock m_Clock;
};

}  // namespace ksclientbase
