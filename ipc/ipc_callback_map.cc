#include "ipc/ipc_callback_map.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/devicemanagement_errors.h"
#include "ipc/error_categories.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace ksconfiguration {

namespace {

constexpr uint8_t kControlCommandClass = 1;
constexpr uint8_t kControlCenterCommandType = 71;
constexpr uint32_t kFunctionSendCallback = 5;

const boost::system::error_code& InvalidResponse() {
  static const boost::system::error_code code =
      ksproviderapi::ManagedDeviceV1::make_error_code(ksproviderapi::ManagedDeviceV1::InvalidResponse);
  return code;
}

}  // namespace

int32_t IPCCallbackMap::Add(ResultCallback callback) {
  std::lock_guard lock(m_Mutex);
  // IDs stay positive; after the (theoretical) wrap an ID still waiting for
  // its answer is skipped rather than overwritten.
  do {
    m_LastId = m_LastId == std::numeric_limits<int32_t>::max() ? 1 : m_LastId + 1;
  } while (m_Callbacks.count(m_LastId) != 0);
  m_Callbacks.emplace(m_LastId, std::move(callback));
  return m_LastId;
}

IPCCallbackMap::ResultCallback IPCCallbackMap::Take(int32_t id) {
  std::lock_guard lock(m_Mutex);
  auto it = m_Callbacks.find(id);
  if (it == m_Callbacks.end()) {
    return {};
  }
  ResultCallback callback = std::move(it->second);
  m_Callbacks.erase(it);
  return callback;
}

void IPCCallbackMap::HandleSendCallback(int32_t id, const boost::system::error_code& error,
                                        const ksbcommand::BCommand& answer) {
  ResultCallback callback = Take(id);
  if (callback) {
    callback(error, answer);
  }
}

void IPCCallbackMap::HandleSendCallback(const ksbcommand::BCommand& command) {
  const int32_t id = std::get<1>(command.GetParamInt(2));

  ksbcommand::BCommand answer;
  if (command.HasParam(5)) {
    try {
      answer.DeserializeBuffer(command.GetParam(5));
    } catch (const std::exception&) {
      kslogging::Log(kslogging::Error, L"IPCCallbackMap::HandleSendCallback(): Could not deserialize innerBcmd");
      // The caller still learns that its request ended, not how.
      HandleSendCallback(id, InvalidResponse(), ksbcommand::BCommand());
      return;
    }
  }

  boost::system::error_code error;
  const uint32_t value = std::get<1>(command.GetParamUInt(3));
  if (value != 0) {
    const std::string categoryName = std::get<1>(command.GetParamRawString(4));
    try {
      error = ksclientbase::MakeErrorCode(categoryName, static_cast<int>(value));
    } catch (const ksclientbase::CategoryParseError& e) {
      kslogging::Log(kslogging::Error, L"IPCCallbackMap::HandleSendCallback(): Caught CategoryParseError-Exception. %1%",
                     ksstd::Utf8ToWide(e.what()));
      // An unknown category confirms nothing: a failure, never a success.
      HandleSendCallback(id, InvalidResponse(), ksbcommand::BCommand());
      return;
    }
  }
  HandleSendCallback(id, error, answer);
}

void IPCCallbackMap::CancelAll() {
  std::map<int32_t, ResultCallback> taken;
  {
    std::lock_guard lock(m_Mutex);
    taken.swap(m_Callbacks);
  }
  const boost::system::error_code error =
      ksproviderapi::ManagedDeviceV1::make_error_code(ksproviderapi::ManagedDeviceV1::IpcNotAvailable);
  for (auto& [id, callback] : taken) {
    if (callback) {
      callback(error, ksbcommand::BCommand());
    }
  }
}

std::size_t IPCCallbackMap::Size() const {
  std::lock_guard lock(m_Mutex);
  return m_Callbacks.size();
}

ksbcommand::BCommand MakeSendCallbackAnswer(int32_t id, const boost::system::error_code& error,
                                            const ksstd::ByteArrayTuple& answerBytes) {
  ksbcommand::BCommand command(kControlCenterCommandType, kControlCommandClass);
  command.SetParamUInt(1, kFunctionSendCallback);
  command.SetParamInt(2, id);
  command.SetParamUInt(3, static_cast<uint32_t>(error.value()));
  if (error.failed()) {
    command.SetParamBuffer(4, std::string_view(error.category().name()));
  }
  if (!ksstd::IsByteArrayTupleEmpty(answerBytes)) {
    command.SetParamByteArrayTuple(5, answerBytes);
  }
  return command;
}

}  // namespace ksconfiguration
