#include "settings/shared/session_information.h"

#include "base/little_endian.h"
#include "wire/bcommand.h"
#include "settings/clientbase/application_type.h"
#include "settings/shared/name_cache.h"

#include <algorithm>
#include <utility>

namespace ksshared {

namespace {

using ksbcommand::BCommand;

constexpr int32_t kConnectionKindWithoutSecondState = 9;
constexpr uint32_t kNoValue = 4294967295u;

// A negative identifier would otherwise travel as a large unsigned number.
int64_t NonNegative(int64_t value) { return std::max<int64_t>(value, 0); }

uint32_t StateCode(int32_t state) { return state == 1 ? 1u : 2u; }

template <typename T>
bool Present(const std::tuple<uint64_t, T>& value) {
  return std::get<0>(value) != 0;
}

}  // namespace

InfoCommandHelper::InfoCommandHelper(kssettings::ISettingsPtr settings, std::shared_ptr<ISessionInformation> session,
                                     uint8_t localFlag, uint8_t peerAnswer)
    : m_Settings(std::move(settings)), m_Session(std::move(session)), m_LocalFlag(localFlag),
      m_PeerAnswer(peerAnswer) {}

std::shared_ptr<InfoCommandHelper> InfoCommandHelper::Create(kssettings::ISettingsPtr settings,
                                                             std::shared_ptr<ISessionInformation> session,
                                                             const std::weak_ptr<IInfoCommandCreator>& creator,
                                                             uint8_t localFlag) {
  uint8_t answer = 0;
  if (std::shared_ptr<IInfoCommandCreator> alive = creator.lock()) {
    answer = alive->GetAnswer();
  }
  return std::make_shared<InfoCommandHelper>(std::move(settings), std::move(session), localFlag, answer);
}

void InfoCommandHelper::WriteBaseParams(BCommand& command) {
  command.SetParamBool(15, true);
  command.SetParamBool(20, true);
  command.SetParamBool(29, false);
  command.SetParamBool(30, ksclientbase::BuildPredicateFalse());
  command.SetParamBool(31, ksclientbase::BuildPredicateFalse());
  command.SetParamBool(47, false);
  command.SetParamUInt(58, 0);
  command.SetParamUInt(71, kNoValue);
  command.SetParamBool(73, false);
  command.SetParamBool(85, !ksclientbase::IsApplicationTypeIn_21_23_25_27());
  command.SetParamBool(87, false);
  command.SetParamBool(89, ksclientbase::BuildPredicateFalse());
  command.SetParamBool(90, ksclientbase::BuildPredicateFalse());
  command.SetParamBool(103, ksclientbase::BuildPredicateTrue());
  command.SetParamBool(94, m_Settings->GetBool(L"EnableScreenRecordingConfirmation"));
}

void InfoCommandHelper::WriteBaseInfo(BCommand& command) {
  WriteBaseParams(command);
  command.SetParamBool(14, false);
}

void InfoCommandHelper::WriteSessionInfo(BCommand& command, const LocalSessionData& local, bool partial) {
  const bool full = !partial;
  WriteBaseParams(command);
  command.SetParamUInt(61, kNoValue);
  command.SetParamUInt(62, kNoValue);
  command.SetParamUInt(25, 1);
  command.SetParamInt(60, local.b);
  command.SetParamInt(66, local.a);
  command.SetParamInt(69, local.c);
  if (full) {
    // L would only be taken by a build with three switches on that this one
    // never has.
    for (uint8_t id : {18, 16, 17}) {
      command.SetParamBool(id, false);
    }
    command.SetParamBool(7, local.d ? local.e : false);
    command.SetParamBool(40, false);
    command.SetParamBool(57, false);
    command.SetParamBool(8, local.p);
    command.SetParamBool(44, local.f);
    command.SetParamInt(93, 1);
    if (local.f && local.g) {
      command.SetParamBool(65, local.h);
    }
    command.SetParamBool(68, local.i);
  }
  command.SetParamBool(70, local.j);
  if (full) {
    for (uint8_t id : {14, 36, 37, 23, 21, 50}) {
      command.SetParamBool(id, false);
    }
    command.SetParamBool(64, true);
    command.SetParamBool(98, false);
  }
  if (local.m != 0 && local.n != 0) {
    command.SetParamInt(75, local.m);
    command.SetParamInt(76, local.n);
  }
  if (full && !local.values.empty()) {
    std::vector<uint8_t> bytes(local.values.size() * 8);
    uint8_t* out = bytes.data();
    for (uint32_t value : local.values) {
      ksstd::StoreLittleEndian<uint32_t>(out, 4);
      ksstd::StoreLittleEndian<uint32_t>(out + 4, value);
      out += 8;
    }
    command.SetParam(82, bytes.data(), bytes.size());
  }
  command.SetParamBool(88, false);
  command.SetParamBool(91, false);
  command.SetParamBool(96, m_LocalFlag != 0);
  command.SetParamBool(97, true);
  command.SetParamBool(99, false);
  command.SetParamBool(100, true);
  command.SetParamBool(101, false);
  command.SetParamUInt16(105, 2);
}

void InfoCommandHelper::WriteIdentityInfo(BCommand& command, const IIdentityState& identity, bool flag) {
  command.SetParamCompactInteger(0, NonNegative(m_Settings->GetInt64(L"ClientIdOfSession_64")));
  command.SetParamCompactInteger(45, NonNegative(m_Settings->GetInt64(L"ClientIDOfServer_64")));
  command.SetParamBool(46, true);
  command.SetParamString(5, m_Settings->GetString(L"Username"));
  command.SetParamString(13, m_Settings->GetString(L"Version"));
  const kssettings::TStringVector updateVersion = m_Settings->GetStringVector(L"UpdateVersion");
  if (!updateVersion.empty()) {
    command.SetParamString(72, updateVersion.front());
  }
  command.SetParamUInt(19, 32768);
  command.SetParamString(38, m_Session->GetFirstDescriptiveText());
  command.SetParamString(39, m_Session->GetSecondDescriptiveText());
  command.SetParamBool(34, flag);
  command.SetParamUInt(41, StateCode(identity.GetFirstState()));
  if (m_Session->GetConnectionKind() != kConnectionKindWithoutSecondState) {
    command.SetParamUInt(42, StateCode(identity.GetSecondState()));
  }
  command.SetParamUInt(74, static_cast<uint32_t>(GetSharedLevel()));
  command.SetParamBool(107, m_Settings->GetBool(L"ACFullAccessOnLoginScreen"));
}

void InfoCommandHelper::ReadPartnerInfo(const BCommand& command, PartnerInfo& info) {
  if (std::optional<uint64_t> id = command.GetParamCompactInteger(0)) {
    m_Session->SetPartnerClientIdOfSession(static_cast<int64_t>(*id));
  }
  if (std::optional<uint64_t> id = command.GetParamCompactInteger(45)) {
    m_Session->SetPartnerClientIdOfServer(static_cast<int64_t>(*id));
  }
  if (auto marker = command.GetParamBool(46); Present(marker)) {
    m_Session->SetPartnerMarker(std::get<1>(marker));
  }
  if (command.HasParam(26) || command.HasParam(27)) {
    info.firstText = std::get<1>(command.GetParamString(27));
    info.secondText = std::get<1>(command.GetParamString(28));
  }
  if (command.HasParam(28)) {
    m_Session->SetPartnerName(std::get<1>(command.GetParamString(28)));
  } else if (command.HasParam(5)) {
    m_Session->SetPartnerName(std::get<1>(command.GetParamString(5)));
  }
  if (auto number = command.GetParamUInt(19); Present(number)) {
    info.number = std::get<1>(number);
  }
  if (command.HasParam(13)) {
    info.version = std::get<1>(command.GetParamString(13));
  }
  if (command.HasParam(72)) {
    info.updateVersion = std::get<1>(command.GetParamString(72));
  }
  for (uint8_t index = 0; index < 4; ++index) {
    if (auto value = command.GetParamInt(static_cast<uint8_t>(75 + index)); Present(value)) {
      info.values[index] = std::get<1>(value);
    }
  }
  if (auto flag = command.GetParamBool(106); Present(flag)) {
    info.flag = std::get<1>(flag);
  }
}

void InfoCommandHelper::ReadPartnerFlags(const BCommand& command, std::array<bool, 8>& flags) {
  static constexpr uint8_t kParams[8] = {29, 30, 31, 89, 90, 83, 85, 103};
  for (std::size_t index = 0; index < flags.size(); ++index) {
    if (index == 1 && m_Session->GetConnectionKind() == kConnectionKindWithoutSecondState) {
      flags[index] = true;
      continue;
    }
    if (auto value = command.GetParamBool(kParams[index]); Present(value)) {
      flags[index] = std::get<1>(value);
    }
  }
  if (auto confirmation = command.GetParamBool(94); Present(confirmation)) {
    m_Session->SetScreenRecordingConfirmation(std::get<1>(confirmation) ? 1 : 0);
  }
}

void ConnectionParamManager::Add(const std::shared_ptr<ISessionInformation>& record) {
  std::lock_guard lock(m_Mutex);
  std::erase_if(m_Records, [](const std::weak_ptr<ISessionInformation>& entry) { return entry.expired(); });
  m_Records.push_back(record);
}

std::shared_ptr<ISessionInformation> ConnectionParamManager::Find(int32_t sessionId) {
  std::lock_guard lock(m_Mutex);
  for (const std::weak_ptr<ISessionInformation>& entry : m_Records) {
    std::shared_ptr<ISessionInformation> record = entry.lock();
    if (record && record->GetSessionId() == sessionId) {
      return record;
    }
  }
  return nullptr;
}

std::size_t ConnectionParamManager::EntryCount() const {
  std::lock_guard lock(m_Mutex);
  return m_Records.size();
}

}  // namespace ksshared
