#include "ipc/acknowledgement.h"

#include <exception>
#include <utility>

#include "base/exception.h"
#include "base/log_format.h"
#include "base/logging.h"

namespace ksrcmd {

RCmdAck::RCmdAck(Callback callback, std::shared_ptr<RCmdAck> parent)
    : m_Callback(std::move(callback)), m_Parent(std::move(parent)) {
  if (m_Parent) {
    m_Result = m_Parent->m_Result;
  } else {
    m_OwnResult.emplace();
    m_Result = &*m_OwnResult;
  }
}

std::shared_ptr<RCmdAck> RCmdAck::Create(Callback callback) {
  return std::shared_ptr<RCmdAck>(new RCmdAck(std::move(callback), nullptr));
}

std::shared_ptr<RCmdAck> RCmdAck::CreateChild(const std::weak_ptr<RCmdAck>& parent, Callback callback) {
  // The shared_ptr constructor from weak_ptr throws bad_weak_ptr for an
  // expired parent, which is what callers expect.
  std::shared_ptr<RCmdAck> lockedParent(parent);
  return std::shared_ptr<RCmdAck>(new RCmdAck(std::move(callback), std::move(lockedParent)));
}

RCmdAck::~RCmdAck() {
  if (m_Callback) {
    Callback callback = std::exchange(m_Callback, nullptr);
    try {
      callback(*m_Result);
    } catch (const std::exception& e) {
      kslogging::WriteLogException(L"ksrcmd::RCmdAck::~RCmdAck(): callback failed", e);
    } catch (...) {
      kslogging::WriteLog(L"ksrcmd::RCmdAck::~RCmdAck(): callback failed", kslogging::Error);
    }
  }
  // Releasing the parent may complete and destroy it in turn.
  m_Parent.reset();
}

void RCmdAck::SetResult(const ksstd::ByteArrayTuple& answer, uint32_t resultValue) {
  m_Result->resultValue = resultValue;
  m_Result->answer = ksstd::ShareByteArrayTuple(answer);
  Complete();
}

void RCmdAck::Complete() {
  // Taken out first so that neither a re-entrant SetResult nor the destructor
  // can run it a second time.
  Callback callback = std::exchange(m_Callback, nullptr);
  if (callback) {
    callback(*m_Result);
  }
  if (m_Parent) {
    m_Parent->Complete();
  }
}

void AckWrapper::operator()(uint32_t resultValue, uint64_t senderId, const ksstd::ByteArrayTuple& answer) const {
  if (!m_Callback) {
    return;
  }
  const boost::system::error_code error = ToRCommandError(resultValue);
  ksbcommand::BCommand command;
  if (!error && !ksstd::IsByteArrayTupleEmpty(answer)) {
    try {
      command.DeserializeBuffer(answer);
    } catch (const ksstd::CException&) {
      kslogging::Log(kslogging::Warning, L"ksrcmd::AckWrapper(): deserialize of data failed from %1%", senderId);
      // The parser keeps what it read before failing; hand over nothing of it.
      command = ksbcommand::BCommand();
    }
  }
  m_Callback(error, command);
}

}  // namespace ksrcmd

namespace ksproviderapi::ManagedDeviceV1 {

namespace {
constexpr uint8_t kPassThroughClass = 26;
constexpr uint8_t kPassThroughType = 204;
}  // namespace

void AckWrapper::operator()(const boost::system::error_code& error, const ksbcommand::BCommand& ack) const {
  if (!m_Callback) {
    return;
  }
  if (error) {
    m_Callback(error, ksbcommand::BCommand());
    return;
  }
  const uint8_t commandClass = ack.GetCommandClass();
  const uint8_t commandType = ack.GetCommandType();
  if (commandClass == kPassThroughClass && commandType == kPassThroughType) {
    m_Callback(error, ack);
    return;
  }
  if (commandClass == kAckCommandClass && commandType == kAckCommandType) {
    const auto [length, value] = ack.GetParamUInt(kAckParamError);
    boost::system::error_code acknowledged = make_error_code(length == 4 ? static_cast<int>(value) : 0);
    ksbcommand::BCommand payload;
    const ksbcommand::ParamValue* bytes = ack.FindParam(kAckParamPayload);
    if (bytes != nullptr && bytes->Length() != 0) {
      try {
        payload.Deserialize(bytes->Data(), bytes->Length());
      } catch (const ksstd::CException&) {
        kslogging::Log(kslogging::Error, L"AckWrapper(): deserialize of payload failed");
        payload = ksbcommand::BCommand();
        acknowledged = make_error_code(InvalidParameter);
      }
    }
    m_Callback(acknowledged, payload);
    return;
  }
  if (commandClass != 0) {
    kslogging::Log(kslogging::Error,
                   L"ksproviderapi::ManagedDeviceV1::AckWrapper(): Invalid payload: [CC=%1%, CT=%2%]",
                   static_cast<unsigned>(commandClass), static_cast<unsigned>(commandType));
  } else {
    kslogging::Log(kslogging::Error, L"ksproviderapi::ManagedDeviceV1::AckWrapper(): No Payload");
  }
  m_Callback(make_error_code(InvalidResponse), ksbcommand::BCommand());
}

ksbcommand::BCommand MakeManagedDeviceAck(uint32_t value, const ksstd::ByteArrayTuple& payload) {
  ksbcommand::BCommand ack(kAckCommandType, kAckCommandClass);
  ack.SetParamUInt(kAckParamError, value);
  if (!ksstd::IsByteArrayTupleEmpty(payload)) {
    ack.SetParamByteArray(kAckParamPayload, payload);
  }
  return ack;
}

ksstd::ByteArrayTuple MakeManagedDeviceAck(const ksstd::ByteArrayTuple& payload) {
  return MakeManagedDeviceAck(Success, payload).Serialize();
}

ManagerEntry ReadManagerEntry(const ksstd::ByteArrayTuple& bytes) {
  ksbcommand::BCommand command;
  command.DeserializeBuffer(bytes);
  ManagerEntry entry;
  entry.param1 = std::get<1>(command.GetParamUUID(1));
  entry.param2 = std::get<1>(command.GetParamUInt(2));
  entry.param3 = std::get<1>(command.GetParamUInt(3));
  entry.param4 = command.GetParamCompactInteger(4).value_or(0);
  uint32_t* const rest[] = {&entry.param5, &entry.param6, &entry.param7,
                            &entry.param8, &entry.param9, &entry.param10};
  uint8_t id = 5;
  for (uint32_t* field : rest) {
    *field = std::get<1>(command.GetParamUInt(id++));
  }
  return entry;
}

}  // namespace ksproviderapi::ManagedDeviceV1
