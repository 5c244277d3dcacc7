#include "settings/clientbase/accesslists/black_whitelist_check_remote.h"

#include "base/exception.h"
#include "base/log_format.h"
#include "wire/bcommand.h"
#include "wire/helper_commands.h"
#include "wire/sessionprotocol/participant_identifier.h"

#include <string>
#include <utility>
#include <vector>

namespace ksshared {

namespace {

constexpr uint8_t kParamKey = 1;
constexpr uint8_t kParamDeviceIds = 2;
constexpr uint8_t kParamAccountIds = 3;
constexpr uint8_t kParamNames = 4;
constexpr uint8_t kParamResult = 5;
constexpr uint8_t kParamCompanyIds = 6;
constexpr uint8_t kParamRequester = 248;

}  // namespace

class CBlackWhitelistCheckRemote::Internal {
 public:
  Internal(kssettings::ISettingsPtr settings, bool listsEnabled)
      : m_Settings(std::move(settings)), m_ListsEnabled(listsEnabled) {}

  std::shared_ptr<ksbcommand::BCommand> ReceivedRequest(int32_t connectionType, const ksbcommand::BCommand& request) {
    const kssessionprotocol::ParticipantIdentifier requester =
        kssessionprotocol::ToOptionalParticipantId(request.GetParam(kParamRequester))
            .value_or(kssessionprotocol::ParticipantIdentifier{});
    std::shared_ptr<ksbcommand::BCommand> answer = kshelper::CreateCommandClass4WithPair(
        kBlackWhitelistCheckCommandType,
        {static_cast<uint64_t>(requester.deviceId), requester.sessionNumber});

    // The byte length tells an empty key (still a key) from none.
    const auto [keyBytes, key] = request.GetParamString(kParamKey, true);
    if (keyBytes == 0) {
      kslogging::Log(kslogging::Error,
                     L"CBlackWhitelistCheckRemote::Internal::ReceivedRequest: request has no key, ignoring it");
      return std::make_shared<ksbcommand::BCommand>();
    }
    answer->SetParamString(kParamKey, key);
    kslogging::Log(kslogging::Info, L"CBlackWhitelistCheckRemote::Internal::ReceivedRequest: received request %1%",
                   key);

    const auto [deviceBytes, deviceIds] = request.GetParamVectorOfUInt(kParamDeviceIds);
    const auto [accountBytes, accountIds] = request.GetParamVectorOfInt(kParamAccountIds);
    auto [companyBytes, companyIds] = request.GetParamVectorOfUInt(kParamCompanyIds);
    const auto [nameBytes, names] = request.GetParamVectorOfString(kParamNames);
    if (deviceBytes == 0 || accountBytes == 0 || nameBytes == 0) {
      kslogging::Log(kslogging::Error,
                     L"CBlackWhitelistCheckRemote::Internal::ReceivedRequest: not all input vectors are provided");
      return answer;
    }
    if (companyBytes == 0) {
      companyIds.assign(deviceIds.size(), 0);
    }
    if (deviceIds.empty() || accountIds.size() != deviceIds.size() || names.size() != deviceIds.size() ||
        companyIds.size() != deviceIds.size()) {
      kslogging::Log(
          kslogging::Error,
          L"CBlackWhitelistCheckRemote::Internal::ReceivedRequest: input vectors are empty or have different sizes");
      return answer;
    }

    const bool allowed = m_ListsEnabled ? Check(connectionType, deviceIds, accountIds, names, companyIds) : true;
    kslogging::Log(kslogging::Info,
                   L"CBlackWhitelistCheckRemote::Internal::ReceivedRequest: result of check for request %1% is '%2%'",
                   key, allowed ? L"allowed" : L"not allowed");
    answer->SetParamBool(kParamResult, allowed);
    return answer;
  }

 private:
  bool Check(int32_t connectionType, const std::vector<uint32_t>& deviceIds, const std::vector<int32_t>& accountIds,
             const std::vector<std::wstring>& names, const std::vector<uint32_t>& companyIds) const {
    const BlackWhiteListReadOnly lists(m_Settings);
    const bool allowListMode = lists.UseWhitelist();
    for (std::size_t i = 0; i < deviceIds.size(); ++i) {
      const bool allowed =
          lists.IsAllowed(connectionType, static_cast<int64_t>(deviceIds[i]), accountIds[i], names[i], companyIds[i]);
      if (allowListMode && allowed) {
        return true;
      }
      if (!allowListMode && !allowed) {
        return false;
      }
    }
    return !allowListMode;
  }

  const kssettings::ISettingsPtr m_Settings;
  const bool m_ListsEnabled;
};

CBlackWhitelistCheckRemote::CBlackWhitelistCheckRemote(kssettings::ISettingsPtr settings, bool listsEnabled) {
  if (!settings) {
    throw ksstd::CException(std::string("CBlackWhitelistCheckRemote: no settings object"));
  }
  m_Internal = std::make_unique<Internal>(std::move(settings), listsEnabled);
}

CBlackWhitelistCheckRemote::~CBlackWhitelistCheckRemote() = default;

std::shared_ptr<ksbcommand::BCommand> CBlackWhitelistCheckRemote::ReceivedRequest(int32_t connectionType,
                                                                                  const ksbcommand::BCommand& request) {
  return m_Internal->ReceivedRequest(connectionType, request);
}

}  // namespace ksshared
