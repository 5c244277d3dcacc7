#pragma once

// The EULA dialogue on the text console: an introduction, a first question
// (whether the user wants to confirm each point separately), the agreement,
// the acceptance question and, after a yes to the first question, three
// points to confirm one by one. Only a complete yes accepts the agreement;
// a no or a cancel leaves the setting alone and asks the process to end
// with exit code 0.

#include "agent/startup/wizard/eula_models.h"
#include "agent/startup/wizard/text_console.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace ksviewlayer::ConfigurationWizard {

class IView {
 public:
  virtual ~IView() = default;
};

class EulaView final : public IView {
 public:
  // Asks the process to end; null: kssystem::RequestShutdown.
  using ShutdownRequest = std::function<void(std::int32_t exitCode)>;

  // Empty when a model is missing. The console defaults to the standard
  // streams.
  static std::shared_ptr<EulaView> Create(std::unique_ptr<IEulaModel> eulaModel,
                                          std::shared_ptr<IResourceModel> resourceModel,
                                          std::shared_ptr<TextConsole> console = nullptr,
                                          ShutdownRequest shutdown = {});

  void Run();

  // Use Create; public for std::make_shared.
  EulaView(std::unique_ptr<IEulaModel> eulaModel, std::shared_ptr<IResourceModel> resourceModel,
           std::shared_ptr<TextConsole> console, ShutdownRequest shutdown);

 private:
  // True when the user accepted.
  bool RunDialogue();
  void AcceptEula();

  const std::unique_ptr<IEulaModel> m_EulaModel;
  const std::shared_ptr<IResourceModel> m_ResourceModel;
  const std::shared_ptr<TextConsole> m_Console;
  const ShutdownRequest m_Shutdown;
};

}  // namespace ksviewlayer::ConfigurationWizard
