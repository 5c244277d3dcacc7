#include "agent/startup/wizard/eula_models.h"

#include "agent/startup/wizard/eula_texts.h"
#include "ipc/daemon_runtime_info.h"
#include "settings/core/settings_interfaces.h"
#include "system/strings/string_table.h"

#include <system_error>

namespace ksviewlayer::ConfigurationWizard {

std::string FillTemplate(std::string text, std::initializer_list<std::string> values) {
  int number = 1;
  for (const std::string& value : values) {
    const std::string placeholder = "%" + std::to_string(number++) + "%";
    // Values are inserted after the search position, so a value that holds
    // a placeholder is not filled again.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

ClientIotResourceModel::ClientIotResourceModel(std::filesystem::path eulaFile) : m_EulaFile(std::move(eulaFile)) {}

std::string ClientIotResourceModel::GetText3992() { return ksshared::GetTextByIdUtf8(EulaTexts::kResourceTexts[0]); }
std::string ClientIotResourceModel::GetText3993() { return ksshared::GetTextByIdUtf8(EulaTexts::kResourceTexts[1]); }
std::string ClientIotResourceModel::GetText3994() { return ksshared::GetTextByIdUtf8(EulaTexts::kResourceTexts[2]); }

std::string ClientIotResourceModel::GetEulaText() {
  std::string agreement;
  std::error_code error;
  if (!m_EulaFile.empty() && std::filesystem::exists(m_EulaFile, error) && !error) {
    const std::uintmax_t size = std::filesystem::file_size(m_EulaFile, error);
    if (error || size <= kMaxAgreementBytes) {
      agreement = ksstd::ReadFileContents(m_EulaFile);
    }
  }
  if (!agreement.empty()) {
    return agreement + "\n\n" +
           FillTemplate(ksshared::GetTextByIdUtf8(EulaTexts::kAgreementFileNote), {m_EulaFile.string()});
  }
  return FillTemplate(ksshared::GetTextByIdUtf8(EulaTexts::kAgreementMissing),
                      {ksshared::GetTextByIdUtf8(EulaTexts::kAgreementMissingParts[0]),
                       ksshared::GetTextByIdUtf8(EulaTexts::kAgreementMissingParts[1]),
                       ksshared::GetTextByIdUtf8(EulaTexts::kAgreementMissingParts[2])});
}

}  // namespace ksviewlayer::ConfigurationWizard

namespace ksterminalconfigwizardbase {

ConfigurationWizardEulaModel::ConfigurationWizardEulaModel(std::shared_ptr<kssettings::ISettings> settings)
    : m_Settings(std::move(settings)) {}

ksviewlayer::ConfigurationWizard::IEulaModel::State ConfigurationWizardEulaModel::GetState() {
  return m_Settings && m_Settings->GetBool(kEulaAcceptedKey) ? kAccepted : kNotAccepted;
}

std::int32_t ConfigurationWizardEulaModel::Accept() {
  if (GetState() == kAccepted) {
    return 0;
  }
  if (m_Settings) {
    m_Settings->SetPropertyValueInternal(kEulaAcceptedKey, kssettings::PropertyValue(true), false,
                                         kssettings::PropertyChangedBy::User);
  }
  return 1;
}

}  // namespace ksterminalconfigwizardbase
