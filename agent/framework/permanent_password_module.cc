#include "agent/framework/permanent_password_module.h"

#include <string.h>

#include <string_view>
#include <utility>

#include "base/logging.h"
#include "base/string_conversion.h"
#include "settings/clientbase/permanent_password.h"
#include "settings/core/settings_interfaces.h"

namespace ksvornick::PermanentPassword {
namespace {

constexpr std::size_t kMinimumPasswordBytes = 8;
constexpr std::size_t kMaximumPasswordBytes = 12;
constexpr std::string_view kSpecialCharacters = "<>\\?()%&+_ -$!~";

void LogError(const wchar_t* message) {
  if (kslogging::ShouldLog(kslogging::Error)) {
    kslogging::WriteLog(message, kslogging::Error);
  }
}

// Clears a string that held the password once this scope ends, also when
// the store throws. Copies the library makes on its own are out of reach.
template <typename Text>
class WipeOnExit {
 public:
  explicit WipeOnExit(Text& text) : m_Text(text) {}
  ~WipeOnExit() { explicit_bzero(m_Text.data(), m_Text.size() * sizeof(typename Text::value_type)); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Text& m_Text;
};

// Character classes by byte value, not by locale: the rules are about ASCII.
bool IsUpperCase(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLowerCase(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpecial(char c) { return kSpecialCharacters.find(c) != std::string_view::npos; }
bool IsPrintableAscii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 32 && byte <= 126;
}

int32_t StoreThroughSettings(const std::weak_ptr<kssettings::ISettings>& weakSettings,
                             const std::string& password, const std::string& confirmation) {
  const kssettings::ISettingsPtr settings = weakSettings.lock();
  if (!settings) {
    return kSettingsUnavailable;
  }
  std::wstring widePassword = ksstd::Utf8ToWide(password);
  const WipeOnExit wipePassword(widePassword);
  std::wstring wideConfirmation = ksstd::Utf8ToWide(confirmation);
  const WipeOnExit wipeConfirmation(wideConfirmation);

  ksclientbase::CPermanentPasswordHandler handler(widePassword, wideConfirmation, settings);
  if (!handler.GetValidationResult().valid) {
    return kPasswordRejected;
  }
  handler.SetPermanentPassword();
  return kPasswordStored;
}

}  // namespace

PermanentPassword::PermanentPassword(PasswordSetter setter) : m_Setter(std::move(setter)) {}

PermanentPassword::~PermanentPassword() = default;

int32_t PermanentPassword::SetPassword(const std::string& password) {
  // The rules come first so that a rejected text never reaches the settings.
  if (CheckPasswordRules(password) != kPasswordStored) {
    return kPasswordRejected;
  }
  const int32_t result = m_Setter(password, password);
  if (result != kPasswordStored) {
    LogError(L"[VOR:PermanentPassword] Password failed validation");
  }
  return result;
}

int32_t CheckPasswordRules(const std::string& password) {
  if (password.empty()) {
    LogError(L"[VOR:PermanentPassword] Password is empty");
    return kPasswordRejected;
  }
  if (password.size() < kMinimumPasswordBytes) {
    LogError(L"[VOR:PermanentPassword] Password is too short");
    return kPasswordRejected;
  }
  if (password.size() > kMaximumPasswordBytes) {
    LogError(L"[VOR:PermanentPassword] Password is too long");
    return kPasswordRejected;
  }
  bool upper = false;
  bool lower = false;
  bool digit = false;
  bool special = false;
  for (const char c : password) {
    // Every byte of a multi-byte character falls outside the range.
    if (!IsPrintableAscii(c)) {
      LogError(L"[VOR:PermanentPassword] Password contains invalid Characters");
      return kPasswordRejected;
    }
    upper = upper || IsUpperCase(c);
    lower = lower || IsLowerCase(c);
    digit = digit || IsDigit(c);
    special = special || IsSpecial(c);
  }
  if (!(upper && lower && digit && special)) {
    LogError(L"[VOR:PermanentPassword] Password does not meet the security requirements");
    return kPasswordRejected;
  }
  return kPasswordStored;
}

std::unique_ptr<PermanentPassword> Create(std::weak_ptr<kssettings::ISettings> settings) {
  return std::make_unique<PermanentPassword>(
      [settings = std::move(settings)](const std::string& password,
                                       const std::string& confirmation) {
        return StoreThroughSettings(settings, password, confirmation);
      });
}

}  // namespace ksvornick::PermanentPassword
