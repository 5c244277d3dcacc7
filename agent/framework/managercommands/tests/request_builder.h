#pragma once

// What the tests of the manager command handler share: machine settings
// whose client ID the test sets, requests as a manager sends them, and the
// answer a request got through its acknowledgement.

#include "agent/framework/managercommands/manager_command_handler.h"
#include "ipc/acknowledgement.h"
#include "ipc/control_center_records.h"
#include "settings/core/settings_object.h"
#include "wire/bcommand.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ksvornick::ManagerCommandHandler::testing {

class MachineSettingsWithClientId final : public kssettings::Settings {
 public:
  explicit MachineSettingsWithClientId(int64_t clientId)
      : kssettings::Settings(L"machine", kssettings::kMachineSettingsKind, {}, false,
                             kssettings::SettingsEdition::Default, nullptr),
        m_ClientId(clientId) {}
  int64_t GetClientId() override { return m_ClientId.load(); }
  void SetClientId(int64_t id) { m_ClientId.store(id); }

 private:
  std::atomic<int64_t> m_ClientId;
};

// A valid "send monitoring data" request around `document`.
inline std::shared_ptr<ksbcommand::BCommand> MakeRequest(const std::string& document, uint32_t requestNumber = 77) {
  auto command = std::make_shared<ksbcommand::BCommand>(kSendMonitoringDataCommandType, kManagerCommandClass);
  command->SetParamUInt(255, requestNumber);
  command->SetParamUInt(1, 1);
  command->SetParamUInt(2, 11);
  command->SetParamUInt(3, 1);
  command->SetParamBuffer(4, std::string_view(document));
  return command;
}

inline ksclientbase::DeviceManagement::ControlCenterCallbackData MakeCallbackData(
    std::shared_ptr<ksbcommand::BCommand> command, int64_t targetDeviceId) {
  ksclientbase::DeviceManagement::ControlCenterCallbackData data;
  data.command = std::move(command);
  data.targetDeviceID = targetDeviceId;
  return data;
}

// What came back through one acknowledgement.
struct Answer {
  uint32_t ackResult = 0;
  // Parameter 1 of the answer command; empty when the answer is no command.
  std::optional<uint32_t> code;
  uint8_t commandClass = 0;
  uint8_t commandType = 0;
  // Parameter 250: the number of the request answered.
  uint32_t answeredRequest = 0;
};

class AnswerRecorder {
 public:
  AnswerRecorder()
      : m_Answers(std::make_shared<std::vector<Answer>>()),
        m_Ack(ksrcmd::RCmdAck::Create([answers = m_Answers](const ksrcmd::RCmdResult& result) {
          Answer answer;
          answer.ackResult = result.resultValue;
          const std::shared_ptr<ksbcommand::BCommand> command = ksbcommand::BCommand::CreateShared(result.answer);
          if (command) {
            const auto [length, value] = command->GetParamUInt(1);
            if (length == 4) {
              answer.code = value;
            }
            answer.commandClass = command->GetCommandClass();
            answer.commandType = command->GetCommandType();
            answer.answeredRequest = std::get<1>(command->GetParamUInt(250));
          }
          answers->push_back(answer);
        })) {}

  const std::shared_ptr<ksrcmd::RCmdAck>& Ack() const { return m_Ack; }
  // The answers delivered so far (one at most: the first result counts).
  const std::vector<Answer>& Answers() const { return *m_Answers; }
  bool Answered() const { return !m_Answers->empty(); }

 private:
  std::shared_ptr<std::vector<Answer>> m_Answers;
  std::shared_ptr<ksrcmd::RCmdAck> m_Ack;
};

}  // namespace ksvornick::ManagerCommandHandler::testing
