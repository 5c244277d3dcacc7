#pragma once

// The device owner's allow list ("white") and deny list ("black") of
// partners, kept in the user settings. A partner is named by device ID, by
// account (ID and name) or by company (ID and name); only IDs ever match,
// names are kept for display. One bool setting chooses the list in force;
// the other list is ignored.
//
// With the allow list in force an identity that is on no list is refused;
// with the deny list in force it is allowed. An empty allow list therefore
// refuses everyone, an empty deny list allows everyone.
//
// Nothing is cached: every query reads the settings again, so the next query
// sees a change at once. Any thread may query; the reads of one operation
// are serialised by a lock private to this class.

#include "settings/clientbase/application_type.h"
#include "settings/core/settings_interfaces.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ksshared {

namespace blackwhitelistkeys {
inline constexpr const wchar_t* kUseWhitelist = L"UseWhitelist";
inline constexpr const wchar_t* kApplyOnMeeting = L"Apply_Blacklist_Or_Whitelist_On_Meeting";
inline constexpr const wchar_t* kWhitelist = L"Whitelist";
inline constexpr const wchar_t* kWhitelistBuddy = L"WhitelistBuddy";
inline constexpr const wchar_t* kWhitelistBuddyAccountID = L"WhitelistBuddyAccountID";
inline constexpr const wchar_t* kWhitelistCompany = L"WhitelistCompany";
inline constexpr const wchar_t* kWhitelistCompanyID = L"WhitelistCompanyID";
inline constexpr const wchar_t* kBlacklist = L"Blacklist";
inline constexpr const wchar_t* kBlacklistBuddy = L"BlacklistBuddy";
inline constexpr const wchar_t* kBlacklistBuddyAccountID = L"BlacklistBuddyAccountID";
inline constexpr const wchar_t* kBlacklistCompany = L"BlacklistCompany";
inline constexpr const wchar_t* kBlacklistCompanyID = L"BlacklistCompanyID";
}  // namespace blackwhitelistkeys

// The build switch every consumer asks before it consults the lists. Off in
// the agent: the login server skips them and the remote check answers every
// well-formed request with "allowed".
constexpr bool BlackWhiteListsEnabled() { return ksclientbase::BuildPredicateFalse(); }

// The connection type of meetings, to which the lists apply only on request.
inline constexpr int32_t kMeetingConnectionType = 9;

// One list entry. Its state is fixed from the other fields when it is built;
// only a Complete entry ever matches.
class BlackWhiteListEntry {
 public:
  enum Type : int32_t { Unset = 0, DeviceId = 1, Account = 2, Company = 3 };
  enum State : int32_t { Complete = 1, Incomplete = 2, Invalid = 3 };

  BlackWhiteListEntry() = default;
  static BlackWhiteListEntry ForDevice(int64_t deviceId);
  static BlackWhiteListEntry ForAccount(int32_t accountId, std::wstring accountName);
  static BlackWhiteListEntry ForCompany(int32_t companyId, std::wstring companyName);

  int32_t GetType() const { return m_Type; }
  int32_t GetState() const { return m_State; }
  int64_t GetDeviceId() const { return m_DeviceId; }
  int32_t GetAccountId() const { return m_AccountId; }
  int32_t GetCompanyId() const { return m_CompanyId; }
  const std::wstring& GetAccountName() const { return m_AccountName; }
  const std::wstring& GetCompanyName() const { return m_CompanyName; }

  friend bool operator==(const BlackWhiteListEntry&, const BlackWhiteListEntry&) = default;

 private:
  void ComputeState();

  int32_t m_Type = Unset;
  int32_t m_State = Invalid;
  int64_t m_DeviceId = 0;
  int32_t m_AccountId = 0;
  int32_t m_CompanyId = 0;
  std::wstring m_AccountName;
  std::wstring m_CompanyName;
};

// Answers from the lists as they are in the settings at the time of the
// call. Cheap to make: users create one for each use.
class BlackWhiteListReadOnly {
 public:
  enum ListKind : int32_t { DenyList = 0, AllowList = 1 };

  // Throws ksstd::CException for a null settings object.
  explicit BlackWhiteListReadOnly(kssettings::ISettingsPtr settings);
  virtual ~BlackWhiteListReadOnly();

  bool IsAppliedOnMeeting() const;
  bool UseWhitelist() const;
  bool UseBlacklist() const;
  // Whether the list in force holds an account ID or a company ID.
  bool HasAccountOrCompanyEntries() const;
  // Kind 1 reads the allow list, any other value the deny list. Device-ID
  // entries come first, then accounts, then companies, each in stored order.
  // Malformed device IDs and account or company lists whose ID and name
  // lists differ in length are left out with a Warning.
  std::vector<BlackWhiteListEntry> GetEntries(int32_t listKind) const;
  // Whether this identity may connect. 0 as an ID (and a negative device ID)
  // matches nothing; the name only goes into the log.
  bool IsAllowed(int32_t connectionType, int64_t deviceId, int32_t accountId, const std::wstring& partnerName,
                 uint32_t companyId) const;

 private:
  const kssettings::ISettingsPtr m_Settings;
};

}  // namespace ksshared
