#pragma once

// The models of the text-console EULA step: whether the agreement was
// accepted (the machine setting "EulaAccepted") and the texts it shows.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kssettings {
class ISettings;
}

namespace ksviewlayer::ConfigurationWizard {

class IEulaModel {
 public:
  enum State : std::int32_t { kAccepted = 1, kNotAccepted = 2 };
  virtual ~IEulaModel() = default;
  // 0 when the agreement was accepted already, 1 when this call accepted it.
  virtual std::int32_t Accept() = 0;
  virtual State GetState() = 0;
};

class IResourceModel {
 public:
  virtual ~IResourceModel() = default;
  virtual std::string GetText3992() = 0;
  virtual std::string GetText3993() = 0;
  virtual std::string GetText3994() = 0;
  virtual std::string GetEulaText() = 0;
};

// The agent's agreement file and language texts.
class ClientIotResourceModel final : public IResourceModel {
 public:
  // Agreement files above this size are not shown.
  static constexpr std::uintmax_t kMaxAgreementBytes = 4 * 1024 * 1024;

  explicit ClientIotResourceModel(std::filesystem::path eulaFile);

  std::string GetText3992() override;
  std::string GetText3993() override;
  std::string GetText3994() override;
  // The file's text followed by the note that names the file; the
  // replacement text when the file is missing, unreadable or empty.
  std::string GetEulaText() override;

 private:
  const std::filesystem::path m_EulaFile;
};

// Replaces "%1%", "%2%", ... by the given texts; placeholders without a
// value are left as they are.
std::string FillTemplate(std::string text, std::initializer_list<std::string> values);

}  // namespace ksviewlayer::ConfigurationWizard

namespace ksterminalconfigwizardbase {

class ConfigurationWizardEulaModel final : public ksviewlayer::ConfigurationWizard::IEulaModel {
 public:
  static constexpr const wchar_t* kEulaAcceptedKey = L"EulaAccepted";

  explicit ConfigurationWizardEulaModel(std::shared_ptr<kssettings::ISettings> settings);

  std::int32_t Accept() override;
  State GetState() override;

 private:
  const std::shared_ptr<kssettings::ISettings> m_Settings;
};

}  // namespace ksterminalconfigwizardbase
