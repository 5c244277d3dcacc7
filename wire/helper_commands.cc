#include "wire/helper_commands.h"

#include "base/exception.h"
#include "base/little_endian.h"
#include "base/string_conversion.h"
#include "wire/ipc_routing.h"

#include <string>
#include <vector>

namespace kshelper {

std::shared_ptr<ksbcommand::BCommand> CreateCommandClass4(uint8_t commandType, int32_t knownStream) {
  auto command = std::make_shared<ksbcommand::BCommand>(commandType, kSessionCommandClass);
  SetKnownStream(*command, knownStream);
  return command;
}

std::shared_ptr<ksbcommand::BCommand> CreateCommandClass4WithPair(uint8_t commandType,
                                                                  const std::pair<uint64_t, uint32_t>& participant) {
  auto command = std::make_shared<ksbcommand::BCommand>(commandType, kSessionCommandClass);
  SetKnownStream(*command, kPrivateStream);
  SetTargetParticipant(*command, participant.first, participant.second);
  return command;
}

// ---------------------------------------------------------------------------
// Path element lists

ksstd::ByteArrayTuple PathToByteArrayTuple(const std::filesystem::path& path) {
  std::vector<std::string> elements;
  uint64_t total = 0;
  for (const std::filesystem::path& element : path) {
    if (element == ".") {
      continue;
    }
    const std::u8string utf8 = element.u8string();
    elements.emplace_back(utf8.begin(), utf8.end());
    total += 4 + utf8.size();
  }
  ksstd::ByteArrayTuple list = ksstd::CreateByteArrayTuple(total);
  uint8_t* out = ksstd::ByteArrayTupleData(list);
  for (const std::string& element : elements) {
    ksstd::StoreLittleEndian<uint32_t>(out, static_cast<uint32_t>(element.size()));
    out += 4;
    std::copy(element.begin(), element.end(), out);
    out += element.size();
  }
  return list;
}

std::filesystem::path ByteArrayTupleToPath(const ksstd::ByteArrayTuple& list) {
  const uint8_t* data = ksstd::ByteArrayTupleData(list);
  const uint64_t length = data ? ksstd::ByteArrayTupleSize(list) : 0;
  std::filesystem::path result;
  uint64_t pos = 0;
  while (pos < length) {
    if (length - pos < 4) {
      throw ksstd::CException("ByteArrayTupleToPath(): element length runs past the end");
    }
    const uint32_t size = ksstd::LoadLittleEndian<uint32_t>(data + pos);
    pos += 4;
    if (length - pos < size) {
      throw ksstd::CException("ByteArrayTupleToPath(): element length runs past the end");
    }
    const std::string element(reinterpret_cast<const char*>(data + pos), size);
    pos += size;

    if (!element.empty() && ksstd::Utf8ToWideChecked(element, false).empty()) {
      continue;
    }
    if (element == "/") {
      if (result.empty()) {
        result = "/";
      }
      continue;
    }
    // Appending an absolute element replaces the whole path, and the OS
    // stops reading a name at a NUL: either would let a peer step out of the
    // folder the first elements named.
    if ((!element.empty() && element.front() == '/') || element.find('\0') != std::string::npos) {
      continue;
    }
    result /= std::filesystem::path(element);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Remote-support answer table

namespace {

enum RemoteSupportCommand : uint8_t {
  RSCmdRequestSession = 1,
  RSCmdRequestSessionResponse = 2,
  RSCmdDiscoverModules = 3,
  RSCmdDiscoverModulesResponse = 4,
  RSCmdSetupComplete = 5,
  RSCmdSetupCompleteResponse = 6,
  RSCmdSubscribeModules = 7,
  RSCmdSubscribeModulesResponse = 8,
  RSCmdSubscribeModulesConfirmed = 9,
  RSCmdUnsubscribeModules = 10,
  RSCmdUnsubscribeModulesResponse = 11,
  RSCmdSessionTeardown = 12,
  RSCmdSessionTeardownResponse = 13,
  RSCmdSessionEnd = 15,
  RSCmdDiscoverProvidedFeatures = 20,
  RSCmdDiscoverProvidedFeaturesResponse = 21,
  RSCmdRequestProvidedFeatures = 22,
  RSCmdRequestProvidedFeaturesResponse = 23,
  RSCmdRequestInstalledApps = 25,
  RSCmdRequestInstalledAppsResponse = 26,
  RSCmdRequestAppIcon = 27,
  RSCmdRequestAppIconResponse = 28,
  RSCmdRequestAppInstallation = 29,
  RSCmdRequestAppInstallationResponse = 30,
  RSCmdRequestAppUninstallation = 31,
  RSCmdRequestAppUninstallationResponse = 32,
  RSCmdRequestRunningProcesses = 34,
  RSCmdRequestRunningProcessesResponse = 35,
  RSCmdRequestStopProcesses = 36,
  RSCmdRequestStopProcessesResponse = 37,
  RSCmdRequestProcessIcon = 38,
  RSCmdRequestProcessIconResponse = 39,
  RSCmdWifiConfigurationOperation = 42,
  RSCmdWifiConfigurationOperationResponse = 43,
  RSCmdRequestSystemLog = 44,
  RSCmdRequestSystemLogResponse = 45,
  RSCmdRequestSystemLogUpdate = 46,
  RSCmdRequestSystemLogUpdateResponse = 47,
  RSCmdSubscribeModulesConfirmedResponse = 50,
  RSCmdEmailConfigurationOperation = 51,
  RSCmdEmailConfigurationOperationResponse = 52,
  RSCmdExchangeConfigurationOperation = 53,
  RSCmdExchangeConfigurationOperationResponse = 54,
  RSCmdMobileConfiguration = 55,
  RSCmdMobileConfigurationResponse = 56,
  RSCmdSendAccessControls = 58,
  RSCmdAskConfirmation = 61,
  RSCmdAskConfirmationResponse = 62,
  RSCmdExpandScreenGrabbing = 63,
  RSCmdExpandScreenGrabbingResponse = 64,
  RSCmdRequestScreenSharingSession = 66,
  RSCmdRequestScreenSharingSessionResponse = 67,
  RSCmdRequestAppStart = 87,
  RSCmdRequestAppStartResponse = 88,
  RSCmdQuickStepsRequestList = 104,
  RSCmdQuickStepsList = 105,
  RSCmdQuickStepsInject = 107,
  RSCmdQuickStepsInjectResponse = 108,
};

}  // namespace

RemoteSupportAnswerTable MakeRemoteSupportAnswerTable() {
  return {
      {RSCmdRequestSessionResponse, RSCmdRequestSession},
      {RSCmdDiscoverModulesResponse, RSCmdDiscoverModules},
      {RSCmdSetupCompleteResponse, RSCmdSetupComplete},
      {RSCmdSubscribeModulesResponse, RSCmdSubscribeModules},
      {RSCmdSubscribeModulesConfirmedResponse, RSCmdSubscribeModulesConfirmed},
      {RSCmdUnsubscribeModulesResponse, RSCmdUnsubscribeModules},
      {RSCmdSessionTeardownResponse, RSCmdSessionTeardown},
      // The end follows the teardown's response, not a request.
      {RSCmdSessionEnd, RSCmdSessionTeardownResponse},
      {RSCmdDiscoverProvidedFeaturesResponse, RSCmdDiscoverProvidedFeatures},
      {RSCmdRequestProvidedFeaturesResponse, RSCmdRequestProvidedFeatures},
      {RSCmdRequestInstalledAppsResponse, RSCmdRequestInstalledApps},
      {RSCmdRequestAppIconResponse, RSCmdRequestAppIcon},
      {RSCmdRequestAppInstallationResponse, RSCmdRequestAppInstallation},
      {RSCmdRequestAppUninstallationResponse, RSCmdRequestAppUninstallation},
      {RSCmdRequestRunningProcessesResponse, RSCmdRequestRunningProcesses},
      {RSCmdRequestStopProcessesResponse, RSCmdRequestStopProcesses},
      {RSCmdRequestProcessIconResponse, RSCmdRequestProcessIcon},
      {RSCmdWifiConfigurationOperationResponse, RSCmdWifiConfigurationOperation},
      {RSCmdRequestSystemLogResponse, RSCmdRequestSystemLog},
      {RSCmdRequestSystemLogUpdateResponse, RSCmdRequestSystemLogUpdate},
      {RSCmdEmailConfigurationOperationResponse, RSCmdEmailConfigurationOperation},
      {RSCmdExchangeConfigurationOperationResponse, RSCmdExchangeConfigurationOperation},
      {RSCmdMobileConfigurationResponse, RSCmdMobileConfiguration},
      {RSCmdSendAccessControls, RSCmdSendAccessControls},
      {RSCmdAskConfirmationResponse, RSCmdAskConfirmation},
      {RSCmdExpandScreenGrabbingResponse, RSCmdExpandScreenGrabbing},
      {RSCmdRequestScreenSharingSessionResponse, RSCmdRequestScreenSharingSession},
      {RSCmdRequestAppStartResponse, RSCmdRequestAppStart},
      {RSCmdQuickStepsList, RSCmdQuickStepsRequestList},
      {RSCmdQuickStepsInjectResponse, RSCmdQuickStepsInject},
  };
}

uint8_t GetRequestOfAnswer(const RemoteSupportAnswerTable& table, uint8_t commandType) {
  const auto it = table.find(commandType);
  return it == table.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// Session result texts

const std::wstring SessionResultText::Success = L"Success";
const std::wstring SessionResultText::ConnectFailed = L"ConnectFailed";
const std::wstring SessionResultText::ConnectForbidden = L"ConnectForbidden";
const std::wstring SessionResultText::ConnectAlreadyJoined = L"ConnectAlreadyJoined";
const std::wstring SessionResultText::KeyError = L"KeyError";

bool IsSessionResultSuccess(std::wstring_view text) { return text == L"Success"; }

}  // namespace kshelper
