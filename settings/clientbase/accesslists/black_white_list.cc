#include "settings/clientbase/accesslists/black_white_list.h"

#include "base/exception.h"
#include "base/log_format.h"

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace ksshared {

namespace {

namespace keys = blackwhitelistkeys;

// Held around the settings reads of one operation, by every reader in the
// process, so that readers on different threads do not interleave their
// reads of one list. Writers of the settings do not take it.
std::mutex& BlackWhiteListReadMutex() {
  static std::mutex mutex;
  return mutex;
}

constexpr const wchar_t* kDeviceIdNotANumber =
    L"Whitelist / Blacklist registry KSID entry could not be converted into number.";

struct StoredList {
  kssettings::TStringVector deviceIds;
  kssettings::TStringVector accountNames;
  TIntVector accountIds;
  kssettings::TStringVector companyNames;
  TIntVector companyIds;
};

StoredList ReadStoredList(kssettings::ISettings& settings, bool allowList) {
  std::lock_guard lock(BlackWhiteListReadMutex());
  StoredList list;
  list.deviceIds = settings.GetStringVector(allowList ? keys::kWhitelist : keys::kBlacklist);
  list.accountNames = settings.GetStringVector(allowList ? keys::kWhitelistBuddy : keys::kBlacklistBuddy);
  list.accountIds =
      settings.GetIntVector(allowList ? keys::kWhitelistBuddyAccountID : keys::kBlacklistBuddyAccountID);
  list.companyNames = settings.GetStringVector(allowList ? keys::kWhitelistCompany : keys::kBlacklistCompany);
  list.companyIds = settings.GetIntVector(allowList ? keys::kWhitelistCompanyID : keys::kBlacklistCompanyID);
  return list;
}

// A stored device ID; nullopt (logged) when it does not parse. A text with
// anything but digits is logged even when it parses ("+5"), and once more
// when it does not.
std::optional<int64_t> ParseStoredDeviceId(const std::wstring& text) {
  // The standard locale's digits are exactly '0' to '9'; asking its ctype
  // facet per character took half the time of the whole check.
  if (!std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
    kslogging::Log(kslogging::Warning, kDeviceIdNotANumber);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  int64_t value = 0;
  if (!boost::conversion::try_lexical_convert(text, value)) {
    kslogging::Log(kslogging::Warning, kDeviceIdNotANumber);
    return std::nullopt;
  }
  return std::max<int64_t>(value, 0);
}

bool Matches(const BlackWhiteListEntry& entry, int64_t deviceId, int32_t accountId, uint32_t companyId) {
  if (entry.GetState() != BlackWhiteListEntry::Complete) {
    return false;
  }
  switch (entry.GetType()) {
    case BlackWhiteListEntry::DeviceId:
      return deviceId > 0 && deviceId == entry.GetDeviceId();
    case BlackWhiteListEntry::Account:
      return accountId != 0 && accountId == entry.GetAccountId();
    case BlackWhiteListEntry::Company:
      // Stored as signed, sent as unsigned: the same 32 bits.
      return companyId != 0 && companyId == static_cast<uint32_t>(entry.GetCompanyId());
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// BlackWhiteListEntry

BlackWhiteListEntry BlackWhiteListEntry::ForDevice(int64_t deviceId) {
  BlackWhiteListEntry entry;
  entry.m_Type = DeviceId;
  entry.m_DeviceId = deviceId;
  entry.ComputeState();
  return entry;
}

BlackWhiteListEntry BlackWhiteListEntry::ForAccount(int32_t accountId, std::wstring accountName) {
  BlackWhiteListEntry entry;
  entry.m_Type = Account;
  entry.m_AccountId = accountId;
  entry.m_AccountName = std::move(accountName);
  entry.ComputeState();
  return entry;
}

BlackWhiteListEntry BlackWhiteListEntry::ForCompany(int32_t companyId, std::wstring companyName) {
  BlackWhiteListEntry entry;
  entry.m_Type = Company;
  entry.m_CompanyId = companyId;
  entry.m_CompanyName = std::move(companyName);
  entry.ComputeState();
  return entry;
}

void BlackWhiteListEntry::ComputeState() {
  switch (m_Type) {
    case DeviceId:
      m_State = m_DeviceId > 0 ? Complete : Invalid;
      return;
    case Account:
      if (m_AccountName.empty() && m_AccountId == 0) {
        m_State = Invalid;
      } else {
        m_State = !m_AccountName.empty() && m_AccountId != 0 ? Complete : Incomplete;
      }
      return;
    case Company:
      if (m_CompanyName.empty()) {
        m_State = Invalid;
      } else {
        m_State = m_CompanyId != 0 ? Complete : Incomplete;
      }
      return;
    default:
      m_State = Invalid;
      return;
  }
}

// ---------------------------------------------------------------------------
// BlackWhiteListReadOnly

BlackWhiteListReadOnly::BlackWhiteListReadOnly(kssettings::ISettingsPtr settings) : m_Settings(std::move(settings)) {
  if (!m_Settings) {
    throw ksstd::CException(std::string("BlackWhiteListReadOnly: no settings object"));
  }
}

BlackWhiteListReadOnly::~BlackWhiteListReadOnly() = default;

bool BlackWhiteListReadOnly::IsAppliedOnMeeting() const {
  std::lock_guard lock(BlackWhiteListReadMutex());
  return m_Settings->GetBool(keys::kApplyOnMeeting);
}

bool BlackWhiteListReadOnly::UseWhitelist() const {
  std::lock_guard lock(BlackWhiteListReadMutex());
  return m_Settings->GetBool(keys::kUseWhitelist);
}

bool BlackWhiteListReadOnly::UseBlacklist() const { return !UseWhitelist(); }

bool BlackWhiteListReadOnly::HasAccountOrCompanyEntries() const {
  std::lock_guard lock(BlackWhiteListReadMutex());
  if (m_Settings->GetBool(keys::kUseWhitelist)) {
    return !m_Settings->GetIntVector(keys::kWhitelistBuddyAccountID).empty() ||
           !m_Settings->GetIntVector(keys::kWhitelistCompanyID).empty();
  }
  // The allow list may have been switched on since the first read; its
  // entries are not the ones asked about then.
  if (m_Settings->GetBool(keys::kUseWhitelist)) {
    return false;
  }
  return !m_Settings->GetIntVector(keys::kBlacklistBuddyAccountID).empty() ||
         !m_Settings->GetIntVector(keys::kBlacklistCompanyID).empty();
}

std::vector<BlackWhiteListEntry> BlackWhiteListReadOnly::GetEntries(int32_t listKind) const {
  const StoredList stored = ReadStoredList(*m_Settings, listKind == AllowList);

  std::vector<BlackWhiteListEntry> entries;
  entries.reserve(stored.deviceIds.size() + stored.accountIds.size() + stored.companyIds.size());
  for (const std::wstring& text : stored.deviceIds) {
    if (std::optional<int64_t> deviceId = ParseStoredDeviceId(text)) {
      entries.push_back(BlackWhiteListEntry::ForDevice(*deviceId));
    }
  }

  if (stored.accountIds.size() == stored.accountNames.size()) {
    for (std::size_t i = 0; i < stored.accountIds.size(); ++i) {
      entries.push_back(BlackWhiteListEntry::ForAccount(stored.accountIds[i], stored.accountNames[i]));
    }
  } else {
    kslogging::Log(kslogging::Warning, L"Whitelist / Blacklist: AccountID vector unequal size with buddy vector.");
  }

  if (stored.companyIds.size() == stored.companyNames.size()) {
    for (std::size_t i = 0; i < stored.companyIds.size(); ++i) {
      entries.push_back(BlackWhiteListEntry::ForCompany(stored.companyIds[i], stored.companyNames[i]));
    }
  } else {
    kslogging::Log(kslogging::Warning,
                   L"Whitelist / Blacklist: CompanyID vector unequal size with company name vector.");
  }
  return entries;
}

bool BlackWhiteListReadOnly::IsAllowed(int32_t connectionType, int64_t deviceId, int32_t accountId,
                                       const std::wstring& partnerName, uint32_t companyId) const {
  if (connectionType == kMeetingConnectionType && !IsAppliedOnMeeting()) {
    return true;
  }
  const bool denyMode = UseBlacklist();
  const std::vector<BlackWhiteListEntry> entries = GetEntries(denyMode ? DenyList : AllowList);
  const bool listed = std::any_of(entries.begin(), entries.end(), [&](const BlackWhiteListEntry& entry) {
    return Matches(entry, deviceId, accountId, companyId);
  });
  if (listed) {
    return !denyMode;
  }
  kslogging::Log(kslogging::Verbose,
                 L"BlackWhiteListReadOnly: No entry for %1% (%2%) black / whitelist item found. Return value %3%",
                 deviceId, partnerName, denyMode ? 1 : 0);
  return denyMode;
}

}  // namespace ksshared
