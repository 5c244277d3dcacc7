#include "agent/startup/wizard/eula_view.h"

#include "agent/startup/wizard/eula_texts.h"
#include "settings/clientbase/process_control.h"
#include "system/strings/string_table.h"

namespace ksviewlayer::ConfigurationWizard {

std::shared_ptr<EulaView> EulaView::Create(std::unique_ptr<IEulaModel> eulaModel,
                                           std::shared_ptr<IResourceModel> resourceModel,
                                           std::shared_ptr<TextConsole> console, ShutdownRequest shutdown) {
  if (!eulaModel || !resourceModel) {
    return nullptr;
  }
  if (!console) {
    console = std::make_shared<TextConsole>();
  }
  if (!shutdown) {
    shutdown = [](std::int32_t exitCode) { kssystem::RequestShutdown(exitCode); };
  }
  return std::make_shared<EulaView>(std::move(eulaModel), std::move(resourceModel), std::move(console),
                                    std::move(shutdown));
}

EulaView::EulaView(std::unique_ptr<IEulaModel> eulaModel, std::shared_ptr<IResourceModel> resourceModel,
                   std::shared_ptr<TextConsole> console, ShutdownRequest shutdown)
    : m_EulaModel(std::move(eulaModel)),
      m_ResourceModel(std::move(resourceModel)),
      m_Console(std::move(console)),
      m_Shutdown(std::move(shutdown)) {}

void EulaView::Run() {
  if (m_EulaModel->GetState() == IEulaModel::kAccepted) {
    return;
  }
  if (!RunDialogue()) {
    m_Shutdown(0);
  }
}

bool EulaView::RunDialogue() {
  TextConsole& console = *m_Console;
  const std::string yes = TextConsole::ToLower(ksshared::GetTextByIdUtf8(EulaTexts::kYesWord));
  const std::string no = TextConsole::ToLower(ksshared::GetTextByIdUtf8(EulaTexts::kNoWord));
  const std::string choices = "(" + yes + "/" + no + ")";

  console.PrintLine(console.WrapText(ksshared::GetTextByIdUtf8(EulaTexts::kIntroduction), TextConsole::kPadAfter));
  const bool confirmEachPoint =
      console.AskYesNo(ksshared::GetTextByIdUtf8(EulaTexts::kFirstQuestion) + " " + choices, yes, no);
  if (console.IsCancelled()) {
    return false;
  }

  console.PrintNewLines(1);
  console.PrintLine(console.WrapText(m_ResourceModel->GetEulaText(), TextConsole::kPadAfter));
  console.PrintNewLines(2);
  console.PrintNewLines(1);

  const std::string acceptQuestion =
      FillTemplate(ksshared::GetTextByIdUtf8(EulaTexts::kAcceptQuestion), {yes, no});
  if (!console.AskYesNo(acceptQuestion, yes, no)) {
    return false;
  }

  console.PrintNewLines(1);
  if (confirmEachPoint) {
    const std::string confirmQuestion = ksshared::GetTextByIdUtf8(EulaTexts::kConfirmQuestion) + " " + choices;
    for (const std::int32_t point : EulaTexts::kConfirmations) {
      console.PrintLine(console.WrapText(ksshared::GetTextByIdUtf8(point), TextConsole::kPadAfter));
      if (!console.AskYesNo(confirmQuestion, yes, no)) {
        return false;
      }
      console.PrintNewLines(1);
    }
  }

  console.PrintNewLines(1);
  if (console.IsCancelled()) {
    return false;
  }
  AcceptEula();
  return true;
}

void EulaView::AcceptEula() {
  if (m_EulaModel->Accept() == 0) {
    m_Console->PrintNewLines(1);
    m_Console->PrintLine(
        m_Console->WrapText(ksshared::GetTextByIdUtf8(EulaTexts::kAlreadyAccepted), TextConsole::kPadAfter));
    m_Console->PrintNewLines(1);
  }
}

}  // namespace ksviewlayer::ConfigurationWizard
