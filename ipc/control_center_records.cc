#include "ipc/control_center_records.h"

#include "ipc/control_center_crypto.h"

#include "base/exception.h"
#include "base/log_format.h"
#include "base/string_conversion.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace ksclientbase::DeviceManagement {

namespace {

constexpr uint8_t kRecordType = 1;
constexpr uint8_t kRecordClass = 17;

std::mutex g_CryptoMutex;
std::shared_ptr<IControlCenterCrypto> g_Crypto;

std::shared_ptr<IControlCenterCrypto> RequireCrypto() { return GetControlCenterCrypto(); }

std::wstring ExceptionText(const std::exception& e) { return ksstd::Utf8ToWide(e.what()); }

template <typename T>
T ValueOr(const std::tuple<uint64_t, T>& read) {
  return std::get<1>(read);
}

// Parses an embedded command into a fresh record, so that a half-parsed one
// never reaches a handler. Throws what the parser throws.
std::shared_ptr<ksbcommand::BCommand> ParseEmbedded(const ksstd::ByteArrayTuple& bytes) {
  auto command = std::make_shared<ksbcommand::BCommand>();
  command->DeserializeBuffer(bytes);
  return command;
}

}  // namespace

void SetControlCenterCrypto(std::shared_ptr<IControlCenterCrypto> crypto) {
  std::lock_guard lock(g_CryptoMutex);
  g_Crypto = std::move(crypto);
}

std::shared_ptr<IControlCenterCrypto> GetControlCenterCrypto() {
  std::lock_guard lock(g_CryptoMutex);
  if (!g_Crypto) {
    g_Crypto = std::make_shared<ControlCenterCrypto>();
  }
  return g_Crypto;
}

// ---------------------------------------------------------------------------
// ControlCenterCallbackData

ControlCenterCallbackData::ControlCenterCallbackData(const ksstd::ByteArrayTuple& bytes) { Deserialize(bytes); }

ksstd::ByteArrayTuple ControlCenterCallbackData::Serialize() const {
  ksbcommand::BCommand record(kRecordType, kRecordClass);
  record.SetParamCompactInteger(1, senderDeviceID);
  if (command) {
    record.SetParamByteArray(2, command->Serialize());
  }
  record.SetParamInt(3, value3);
  record.SetParamInt(11, value11);
  if (innerCommand) {
    record.SetParamByteArray(4, innerCommand->Serialize());
  }
  record.SetParamUUID(5, identifier);
  record.SetParamUInt(6, senderType);
  record.SetParamUInt(7, accountID);
  record.SetParamUInt(8, sessionID);
  record.SetParamCompactInteger(9, targetDeviceID);
  record.SetParam(10, value10.data(), value10.size());
  return record.Serialize();
}

bool ControlCenterCallbackData::Deserialize(const ksstd::ByteArrayTuple& bytes) {
  try {
    ksbcommand::BCommand record;
    record.DeserializeBuffer(bytes);

    senderDeviceID = static_cast<int64_t>(record.GetParamCompactInteger(1).value_or(0));
    if (record.HasParam(2)) {
      command = ParseEmbedded(record.GetParam(2));
    }
    value3 = ValueOr(record.GetParamInt(3));
    value11 = ValueOr(record.GetParamInt(11));
    if (record.HasParam(4)) {
      innerCommand = ParseEmbedded(record.GetParam(4));
    }
    identifier = ValueOr(record.GetParamUUID(5));
    senderType = ValueOr(record.GetParamUInt(6));
    accountID = ValueOr(record.GetParamUInt(7));
    sessionID = ValueOr(record.GetParamUInt(8));
    targetDeviceID = static_cast<int64_t>(record.GetParamCompactInteger(9).value_or(0));
    value10 = {};
    if (const ksbcommand::ParamValue* raw = record.FindParam(10); raw != nullptr && raw->Length() == value10.size()) {
      std::memcpy(value10.data(), raw->Data(), value10.size());
    }
    return true;
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"ControlCenterImplementationInterface::CallbackData::Deserialize: invalid BCommand %1%",
                   ExceptionText(e));
    return false;
  }
}

// ---------------------------------------------------------------------------
// DeviceManagerAccountInfo

DeviceManagerAccountInfo::DeviceManagerAccountInfo()
    : m_Command(std::make_unique<ksbcommand::BCommand>(kRecordType, kRecordClass)) {}

DeviceManagerAccountInfo::DeviceManagerAccountInfo(const ksstd::ByteArrayTuple& bytes) : DeviceManagerAccountInfo() {
  if (ksstd::IsByteArrayTupleEmpty(bytes)) {
    return;
  }
  auto parsed = std::make_unique<ksbcommand::BCommand>();
  if (parsed->TryDeserializeAll(bytes)) {
    m_Command = std::move(parsed);
  } else {
    // A half-read account would mix the peer's values with zeros.
    kslogging::Log(kslogging::Error, L"DeviceManagerAccountInfo: invalid account info of %1% bytes",
                   ksstd::ByteArrayTupleSize(bytes));
  }
}

DeviceManagerAccountInfo::DeviceManagerAccountInfo(const DeviceManagerAccountInfo& other)
    : m_Command(std::make_unique<ksbcommand::BCommand>(*other.m_Command)) {}

DeviceManagerAccountInfo& DeviceManagerAccountInfo::operator=(const DeviceManagerAccountInfo& other) {
  if (this != &other) {
    m_Command = std::make_unique<ksbcommand::BCommand>(*other.m_Command);
  }
  return *this;
}

DeviceManagerAccountInfo::~DeviceManagerAccountInfo() = default;

int32_t DeviceManagerAccountInfo::GetAccountID() const { return ValueOr(m_Command->GetParamInt(1)); }

int32_t DeviceManagerAccountInfo::GetSessionID() const { return ValueOr(m_Command->GetParamInt(2)); }

boost::uuids::uuid DeviceManagerAccountInfo::GetAccountUUID() const { return ValueOr(m_Command->GetParamUUID(3)); }

int64_t DeviceManagerAccountInfo::GetDeviceID() const {
  return static_cast<int64_t>(m_Command->GetParamCompactInteger(6).value_or(0));
}

void DeviceManagerAccountInfo::SetDeviceID(int64_t deviceID) { m_Command->SetParamCompactInteger(6, deviceID); }

ksstd::ByteArrayTuple DeviceManagerAccountInfo::GetParam8() const { return m_Command->GetParam(8); }

ksstd::ByteArrayTuple DeviceManagerAccountInfo::GetParam9() const { return m_Command->GetParam(9); }

std::shared_ptr<ksencrypt::CryptoKeyRSA> DeviceManagerAccountInfo::GetSignatureKey() const {
  if (!m_Command->HasParam(5)) {
    return nullptr;
  }
  try {
    return RequireCrypto()->ImportRSAKey(m_Command->GetParam(5));
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"DeviceManagerAccountInfo::GetSignatureKey: could not deserialize signatureKey %1%",
                   ExceptionText(e));
    return nullptr;
  }
}

std::shared_ptr<ksencrypt::CryptoKeyMAC> DeviceManagerAccountInfo::GetMdConnection() const {
  const ksstd::ByteArrayTuple bytes = m_Command->GetParam(7);
  if (ksstd::IsByteArrayTupleEmpty(bytes)) {
    return nullptr;
  }
  try {
    return RequireCrypto()->ImportMACKey(bytes);
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"DeviceManagerAccountInfo::GetMdConnection: could not deserialize MAC key %1%",
                   ExceptionText(e));
    return nullptr;
  }
}

void DeviceManagerAccountInfo::SetMdConnection(const std::shared_ptr<ksencrypt::CryptoKeyMAC>& macKey) {
  if (!macKey) {
    return;
  }
  try {
    m_Command->SetParamByteArrayTuple(7, RequireCrypto()->ExportMACKey(*macKey));
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"DeviceManagerAccountInfo::SetMdConnection: could not export MAC key %1%",
                   ExceptionText(e));
  }
}

ksstd::ByteArrayTuple DeviceManagerAccountInfo::Serialize() const { return m_Command->Serialize(); }

}  // namespace ksclientbase::DeviceManagement
