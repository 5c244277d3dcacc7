#include "settings/clientbase/permanent_password.h"

#include <ctime>
#include <cwchar>
#include <cwctype>
#include <stdexcept>
#include <utility>

#include "base/log_format.h"
#include "settings/clientbase/srp_verifier_record.h"

namespace ksclientbase {
namespace {

constexpr int32_t kMinimumPasswordLength = 6;

PasswordValidationState Validate(const std::wstring& password, const std::wstring& confirmation) {
  // The placeholder stands for the stored password, which is neither known
  // nor tested here.
  if (password == kUnchangedPasswordPlaceholder) {
    return Unchanged;
  }
  if (password.empty()) {
    return Empty;
  }
  if (!CPasswordValidator::IsStrongPassword(password)) {
    return TooWeak;
  }
  return password == confirmation ? Valid : ConfirmationMismatch;
}

}  // namespace

CPasswordValidator::CPasswordValidator(std::wstring password, kssettings::ISettingsPtr settings)
    : m_Settings(std::move(settings)), m_Password(std::move(password)) {}

CPasswordValidator::~CPasswordValidator() = default;

bool CPasswordValidator::IsValid() const { return m_State == Valid || m_State == Unchanged; }

int32_t CPasswordValidator::GetMinimumLength() { return kMinimumPasswordLength; }

bool CPasswordValidator::IsStrongPassword(const std::wstring& password) {
  if (password.size() < static_cast<std::size_t>(kMinimumPasswordLength)) {
    return false;
  }
  bool upper = false;
  bool lower = false;
  bool digit = false;
  bool other = false;
  for (const wchar_t c : password) {
    const auto wc = static_cast<std::wint_t>(c);
    upper = upper || std::iswupper(wc);
    lower = lower || std::iswlower(wc);
    digit = digit || std::iswdigit(wc);
    other = other || !std::iswalnum(wc);
  }
  return int{upper} + int{lower} + int{digit} + int{other} >= 2;
}

CPermanentPasswordHandler::CPermanentPasswordHandler(const std::wstring& password,
                                                     const std::wstring& confirmation,
                                                     kssettings::ISettingsPtr settings, Clock clock)
    : CPasswordValidator(password, std::move(settings)), m_Clock(std::move(clock)) {
  m_State = Validate(password, confirmation);
}

CPermanentPasswordHandler::~CPermanentPasswordHandler() = default;

PasswordValidationResult CPermanentPasswordHandler::GetValidationResult() const {
  PasswordValidationResult result;
  result.valid = IsValid();
  result.state = m_State;
  result.minimumLength = GetMinimumLength();
  return result;
}

bool CPermanentPasswordHandler::IsValid() const {
  return CPasswordValidator::IsValid() || m_State == Empty;
}

void CPermanentPasswordHandler::SetPermanentPassword() {
  if (!m_Settings) {
    return;
  }
  if (m_Settings->GetBool(kPersonalPasswordDisableOptionKey)) {
    kslogging::Log(kslogging::Info,
                   L"ksclientbase::CPermanentPasswordHandler::SetPermanentPassword: Permanent "
                   L"password change is not possible because of policy enforcement!");
    return;
  }
  if (!IsValid() || m_State == Unchanged) {
    return;
  }
  const TByteArrayPtrTuple record =
      m_State == Valid ? CSRPPasswordHelper::CreatePasswordVerifierRecord(m_Password, *m_Settings)
                       : TByteArrayPtrTuple(0, nullptr);
  m_Settings->SetPropertyValueInternal(kPermanentPasswordKey, kssettings::PropertyValue(record),
                                       false, kssettings::PropertyChangedBy::User);
  const std::time_t now = m_Clock ? m_Clock() : std::time(nullptr);
  m_Settings->SetPropertyValueInternal(kPermanentPasswordDateKey,
                                       kssettings::PropertyValue(FormatPasswordDate(now)), false,
                                       kssettings::PropertyChangedBy::User);
}

bool CPermanentPasswordHandler::HasPermanentPassword(const kssettings::ISettingsPtr& settings) {
  return settings &&
         ksstd::ByteArrayTupleSize(settings->GetByteArrayPtrTuple(kPermanentPasswordKey)) != 0;
}

ksstd::SignalConnection CPermanentPasswordHandler::ObservePermanentPassword(
    const kssettings::ISettingsPtr& settings, kssettings::SimplePropertyObserver callback,
    kssettings::PropertyTrigger trigger) {
  if (!settings) {
    return ksstd::SignalConnection();
  }
  return settings->RegisterSimpleObserverForProperty(kPermanentPasswordKey, std::move(callback),
                                                     trigger);
}

std::wstring CPermanentPasswordHandler::FormatPasswordDate(std::time_t time) {
  std::tm utc{};
  if (gmtime_r(&time, &utc) == nullptr) {
    throw std::runtime_error("could not convert calendar time to UTC time");
  }
  wchar_t text[32];
  const std::size_t length =
      std::wcsftime(text, sizeof(text) / sizeof(text[0]), L"%Y%m%dT%H%M%S", &utc);
  if (length == 0) {
    throw std::runtime_error("could not convert calendar time to UTC time");
  }
  return std::wstring(text, length);
}

}  // namespace ksclientbase
