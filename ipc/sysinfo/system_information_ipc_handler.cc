#include "ipc/sysinfo/system_information_ipc_handler.h"

#include "base/log_format.h"
#include "wire/bcommand.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kssysinfocollector {

namespace {

constexpr uint8_t kParamFunction = 1;
constexpr uint8_t kParamArgument = 2;
constexpr int32_t kHandlerPriority = 4;
// Availability entries are small commands of their own.
constexpr uint8_t kAvailabilityEntry = 2;
constexpr uint8_t kEntryDataType = 1;
constexpr uint8_t kEntryStatus = 2;
// Only data types 0..14 exist: two bytes of the bit set.
constexpr uint64_t kDataTypeSetBytes = 2;

// Sends the answer of one request on the connection it came from.
class Responder {
 public:
  Responder(uint32_t requestNumber, int32_t functionType,
            std::shared_ptr<ksprocessconnector::IProcessConnector> connection)
      : m_RequestNumber(requestNumber), m_FunctionType(functionType), m_Connection(std::move(connection)) {}

  // An answer of the request's function, without a result yet.
  ksbcommand::BCommand MakeAnswer() const {
    ksbcommand::BCommand answer(kSystemInformationAnswer, kSystemInformationCommandClass);
    answer.SetParamInt(kParamFunction, m_FunctionType);
    return answer;
  }

  void Respond(ksbcommand::BCommand& answer) const {
    answer.SetParamUInt(ksbcommand::kParamAnsweredRequestId, m_RequestNumber);
    if (!m_Connection->SendNonAuthCommand(answer)) {
      kslogging::Log(kslogging::Warning,
                     L"SystemInformationIpcHandler::Respond: could not send the answer to ipc call %1%",
                     m_FunctionType);
      return;
    }
    kslogging::Log(kslogging::Verbose, L"SystemInformationIpcHandler::Respond: respond to ipc call %1%",
                   m_FunctionType);
  }

  void RespondWithText(const std::string& text) const {
    ksbcommand::BCommand answer = MakeAnswer();
    if (!text.empty()) {
      answer.SetParamBuffer(kParamArgument, std::string_view(text));
    }
    Respond(answer);
  }

 private:
  const uint32_t m_RequestNumber;
  const int32_t m_FunctionType;
  const std::shared_ptr<ksprocessconnector::IProcessConnector> m_Connection;
};

// Bit n of the set is bit (n mod 8) of byte (n div 8); what lies beyond the
// vocabulary is ignored, missing bytes are cleared bits.
DataTypeSet ReadDataTypeSet(const ksbcommand::BCommand& command) {
  DataTypeSet types;
  const ksbcommand::ParamValue* value = command.FindParam(kParamArgument);
  if (value == nullptr) {
    return types;
  }
  const unsigned char* bytes = value->Data();
  const uint64_t length = std::min(value->Length(), kDataTypeSetBytes);
  for (uint64_t byte = 0; byte < length; ++byte) {
    for (std::size_t bit = 0; bit < 8; ++bit) {
      const std::size_t index = static_cast<std::size_t>(byte) * 8 + bit;
      if (index < kDataTypeCount && (bytes[byte] & (1u << bit)) != 0) {
        types.set(index);
      }
    }
  }
  return types;
}

ksstd::ByteArrayTuple AvailabilityEntry(DataType type, AvailabilityStatus status) {
  ksbcommand::BCommand entry(kAvailabilityEntry);
  entry.SetParamInt(kEntryDataType, type);
  entry.SetParamInt(kEntryStatus, status);
  return ksbcommand::CommandToByteArrayTuple(entry);
}

}  // namespace

SystemInformationIpcHandler::SystemInformationIpcHandler(
    ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessNetwork> network,
    ksstd::nn_shared_ptr<ISystemInformation> systemInformation)
    : m_Network(std::move(network)), m_SystemInformation(std::move(systemInformation)) {}

SystemInformationIpcHandler::~SystemInformationIpcHandler() = default;

void SystemInformationIpcHandler::Register() {
  const std::shared_ptr<SystemInformationIpcHandler> self = shared_from_this();
  m_Network->RegisterCommandHandlers(
      kSystemInformationCommandClass, {kSystemInformationRequest},
      ksinterprocessbase::PrioritizedHandler<ksinterprocessbase::INetworkIPCCommandHandler>(kHandlerPriority, self));
}

bool SystemInformationIpcHandler::HandleIpcCommand(const ksbcommand::BCommandPtr& command,
                                                   const ksinterprocessbase::ConnectedProcessInfo& processInfo) {
  if (!command) {
    return false;
  }
  const int32_t functionType = std::get<1>(command->GetParamInt(kParamFunction));
  const uint32_t requestNumber = std::get<1>(command->GetParamUInt(ksbcommand::kParamRequestId));
  kslogging::Log(kslogging::Verbose, L"SystemInformationIpcHandler::HandleIpcCommand: received ipc call %1%",
                 functionType);

  if (functionType == kFunctionUndefined) {
    kslogging::Log(kslogging::Error, L"SystemInformationIpcHandler::HandleIpcCommand: Undefined function type");
    return false;
  }
  if (functionType != kFunctionAvailabilityList && functionType != kFunctionSeveralDataTypes &&
      functionType != kFunctionSingleDataType) {
    return false;
  }
  // Without a connection there is nobody to answer; the work would be lost.
  if (!processInfo.connection || processInfo.connection->IsStopped()) {
    kslogging::Log(kslogging::Warning,
                   L"SystemInformationIpcHandler::HandleIpcCommand: ipc call %1% without a connection declined",
                   functionType);
    return false;
  }

  auto responder = std::make_shared<const Responder>(requestNumber, functionType, processInfo.connection);
  switch (functionType) {
    case kFunctionAvailabilityList:
      m_SystemInformation->GetDataAvailability([responder](const ISystemInformation::Availability& availability) {
        std::vector<ksstd::ByteArrayTuple> entries;
        entries.reserve(availability.size());
        for (const auto& [type, status] : availability) {
          entries.push_back(AvailabilityEntry(type, status));
        }
        ksbcommand::BCommand answer = responder->MakeAnswer();
        answer.SetParamVectorOfByteArray(kParamArgument, entries);
        responder->Respond(answer);
      });
      break;
    case kFunctionSeveralDataTypes:
      m_SystemInformation->CollectData(ReadDataTypeSet(*command),
                                       [responder](const std::string& text) { responder->RespondWithText(text); });
      break;
    case kFunctionSingleDataType: {
      // A missing or wrongly sized value reads as 0.
      const auto type = static_cast<DataType>(std::get<1>(command->GetParamInt(kParamArgument)));
      m_SystemInformation->CollectSingleData(
          type, [responder](const std::string& text) { responder->RespondWithText(text); });
      break;
    }
  }
  return true;
}

}  // namespace kssysinfocollector
