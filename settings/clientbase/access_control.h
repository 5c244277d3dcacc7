#pragma once

// RCAccessControl: what a partner may do in an incoming remote-control
// session. One access-control type (a preset or Custom) and one access value
// per feature; a larger access value is more restrictive. A plain copyable
// value: built from a preset, from its settings keys, from a received command
// or from a policy; compared, merged, logged and sent to a partner.
//
// Items change only while the type is Custom: a preset stays what it says.
// SessionRecording and DisableRemoteInputAtStart are the exceptions and can
// be set under every type.

#include "settings/core/property_value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ksbcommand {
class BCommand;
}

namespace ksclientbase {

// The settings keys of the record. The switch-sides item really is stored
// under an "AC_Client_" key.
namespace accesscontrolkeys {
inline constexpr const wchar_t* kType = L"AccessControl\\AC_Server_AccessControlType";
inline constexpr const wchar_t* kFileTransfer = L"AccessControl\\AC_Server_Custom_FileTransferAccess";
inline constexpr const wchar_t* kRemoteControl = L"AccessControl\\AC_Server_Custom_RemoteControlAccess";
inline constexpr const wchar_t* kAllowDisableRemoteInput = L"AccessControl\\AC_Server_Custom_DisableRemoteImput";
inline constexpr const wchar_t* kSwitchSides = L"AccessControl\\AC_Client_Custom_ChangeDirAllowed";
inline constexpr const wchar_t* kControlRemoteKS = L"AccessControl\\AC_Server_Custom_ControlRemoteKS";
inline constexpr const wchar_t* kAllowVPN = L"AccessControl\\AC_Server_Custom_AllowVPN";
inline constexpr const wchar_t* kAllowPartnerViewDesktop = L"AccessControl\\AC_Server_Custom_AllowPartnerViewDesktop";
inline constexpr const wchar_t* kShareMyFiles = L"AccessControl\\AC_Server_Custom_AllowMeToUploadToFileBox";
inline constexpr const wchar_t* kShareFilesWithMe = L"AccessControl\\AC_Server_Custom_AllowMeToDownloadFromFileBox";
inline constexpr const wchar_t* kPrintOnMyPrinters = L"AccessControl\\AC_Server_Custom_AllowToPrintOnMyPrinters";
inline constexpr const wchar_t* kPrintOnRemotePrinters =
    L"AccessControl\\AC_Server_Custom_AllowToPrintOnRemotePrinters";
inline constexpr const wchar_t* kSessionRecording = L"AccessControl\\AC_Server_Custom_AllowSessionRecording";
inline constexpr const wchar_t* kExecuteScripts = L"AccessControl\\AC_Server_Custom_AllowExecuteScripts";
inline constexpr const wchar_t* kRemoteTerminal = L"AccessControl\\AC_Server_Custom_AllowRemoteTerminal";
inline constexpr const wchar_t* kInSessionChat = L"AccessControl\\AC_Server_Custom_AllowInSessionChat";
inline constexpr const wchar_t* kManageVirtualMonitors = L"AccessControl\\AC_Server_Custom_AllowManageVirtualMonitors";
inline constexpr const wchar_t* kPortForwarding = L"AccessControl\\AC_Server_Custom_AllowPortForwarding";
inline constexpr const wchar_t* kBrightloomLogging = L"AccessControl\\AC_Server_Custom_AllowBrightloomLogging";
// Registered with the others; this record neither reads nor writes it.
inline constexpr const wchar_t* kDisableRemoteInputAtStart = L"AccessControl\\AC_Server_Custom_DisableRemoteInputAtStart";
}  // namespace accesscontrolkeys

struct RCAccessControlTables;

class RCAccessControl {
 public:
  enum Access : std::int32_t { Allowed = 0, AfterConfirmation = 1, Denied = 2 };

  enum AccessControlType : std::int32_t {
    FullAccess = 0,
    ConfirmAll = 1,
    ViewAndShow = 2,
    Custom = 3,
    Presentation = 4,
    FileTransferFullAccess = 5,
    FileTransferConfirmAll = 6,
    VPNFullAccess = 7,
    VPNConfirmAll = 8,
    Undefined = 9,
    DenyAccess = 10,
  };

  // Item numbers used by setAccess/getAccess, the parameter maps and the
  // signals of other components. 7 and 10 name no item; 20 is a second number
  // for AllowDisableRemoteInput.
  enum WhatAccess : std::int32_t {
    FileTransfer = 0,
    RemoteControl = 1,
    AllowDisableRemoteInput = 2,
    SwitchSides = 3,
    ControlRemoteKS = 4,
    AllowVPN = 5,
    AllowPartnerViewDesktop = 6,
    ShareMyFiles = 8,
    ShareFilesWithMe = 9,
    PrintOnRemotePrinters = 11,
    PrintOnMyPrinters = 12,
    SessionRecording = 13,
    ExecuteScripts = 14,
    RemoteTerminal = 15,
    InSessionChat = 16,
    ManageVirtualMonitors = 17,
    PortForwarding = 18,
    BrightloomLogging = 19,
    DisableRemoteInput = 20,
  };

  // WhatAccess -> command parameter ID.
  using ParameterIdMap = std::map<WhatAccess, std::uint8_t>;

  using GetIntFunction = std::function<std::int32_t(const std::wstring& key)>;
  using SetIntFunction = std::function<void(const std::wstring& key, std::int32_t value)>;
  using SetValueFunction = std::function<void(const std::wstring& key, const kssettings::PropertyValue& value)>;

  // Fills the items from the preset of the type; a type outside 0..10 gets
  // the Custom preset's items (and keeps its number). BrightloomLogging of
  // FullAccess and ConfirmAll is Allowed for brightloomAllowed 1, else
  // AfterConfirmation.
  explicit RCAccessControl(AccessControlType type = FullAccess, std::uint8_t brightloomAllowed = 0);

  AccessControlType GetType() const { return m_Type; }
  // Only the type; the items stay.
  void SetType(AccessControlType type) { m_Type = type; }

  Access GetRemoteControl() const { return m_RemoteControl; }
  Access GetFileTransfer() const { return m_FileTransfer; }
  Access GetAllowDisableRemoteInput() const { return m_AllowDisableRemoteInput; }
  bool GetDisableRemoteInputAtStart() const { return m_DisableRemoteInputAtStart; }
  Access GetSwitchSides() const { return m_SwitchSides; }
  Access GetControlRemoteKS() const { return m_ControlRemoteKS; }
  Access GetAllowVPN() const { return m_AllowVPN; }
  Access GetAllowPartnerViewDesktop() const { return m_AllowPartnerViewDesktop; }
  Access GetShareMyFiles() const { return m_ShareMyFiles; }
  Access GetShareFilesWithMe() const { return m_ShareFilesWithMe; }
  Access GetPrintOnMyPrinters() const { return m_PrintOnMyPrinters; }
  Access GetPrintOnRemotePrinters() const { return m_PrintOnRemotePrinters; }
  Access GetSessionRecording() const { return m_SessionRecording; }
  // Absent: the side that filled the record does not support the feature.
  std::optional<Access> GetExecuteScripts() const { return m_ExecuteScripts; }
  Access GetRemoteTerminal() const { return m_RemoteTerminal; }
  Access GetInSessionChat() const { return m_InSessionChat; }
  Access GetManageVirtualMonitors() const { return m_ManageVirtualMonitors; }
  Access GetPortForwarding() const { return m_PortForwarding; }
  std::optional<Access> GetBrightloomLogging() const { return m_BrightloomLogging; }

  // No effect unless the type is Custom.
  void SetRemoteControl(Access value);
  void SetFileTransfer(Access value);
  void SetAllowDisableRemoteInput(Access value);
  void SetSwitchSides(Access value);
  void SetControlRemoteKS(Access value);
  void SetAllowVPN(Access value);
  void SetAllowPartnerViewDesktop(Access value);
  void SetShareMyFiles(Access value);
  void SetShareFilesWithMe(Access value);
  void SetPrintOnMyPrinters(Access value);
  void SetPrintOnRemotePrinters(Access value);
  void SetExecuteScripts(Access value);
  void SetRemoteTerminal(Access value);
  void SetInSessionChat(Access value);
  void SetManageVirtualMonitors(Access value);
  void SetPortForwarding(Access value);
  void SetBrightloomLogging(Access value);
  // These two work under every type.
  void SetSessionRecording(Access value) { m_SessionRecording = value; }
  void SetDisableRemoteInputAtStart(bool value) { m_DisableRemoteInputAtStart = value; }

  // Routes to the item's setter, so the Custom rule holds. 7 and 10 do
  // nothing; an unknown number is logged.
  void setAccess(WhatAccess what, Access value);
  // Denied for an absent optional item, for 7 and 10 and (logged) for an
  // unknown number.
  Access getAccess(WhatAccess what) const;

  // Item by item, without the type and SessionRecording. An optional item
  // absent on either side matches anything.
  bool IsEquivalent(const RCAccessControl& other) const;
  // A Custom record equal to FullAccess, ConfirmAll or ViewAndShow (tried in
  // this order) takes that type.
  void NormalizeType();
  // A Custom record with the more restrictive value of each item. An optional
  // item is absent when b's is; an absent a's counts as Denied.
  static RCAccessControl MostRestrictive(const RCAccessControl& a, const RCAccessControl& b);

  // The map both command helpers use: parameters 1..18 in item order, the
  // type in parameter kTypeParameterId.
  static const ParameterIdMap& DefaultParameterIds();
  static constexpr std::uint8_t kTypeParameterId = 0;

  // The type as a signed parameter, each mapped item as an unsigned one (an
  // absent optional item as Denied).
  void WriteToBCommand(ksbcommand::BCommand& command, const ParameterIdMap& ids, std::uint8_t typeId) const;
  // Returns the type read, Undefined (and no change) when the command has
  // none. Custom reads the items, exchanging the sender's own files/printers
  // for the receiver's shared files/remote printers; any other type takes
  // the preset. SessionRecording is read under every type.
  AccessControlType ReadFromBCommand(const ksbcommand::BCommand& command, const ParameterIdMap& ids,
                                     std::uint8_t typeId);
  static bool TryGetParameterID(const ParameterIdMap& ids, WhatAccess what, std::uint8_t& id);
  static bool TryGetAccessParameterFromBCommand(const ksbcommand::BCommand& command, std::uint8_t id,
                                                Access& value);

  // Settings helpers. The function objects are required: an empty one throws
  // std::bad_function_call.
  static AccessControlType ReadTypeFromSettings(const GetIntFunction& getInt);
  static void WriteTypeToSettings(AccessControlType type, const SetIntFunction& setInt);
  // A Custom record from the item keys (SessionRecording excepted; it has
  // its own reader).
  static RCAccessControl ReadCustomFromSettings(const GetIntFunction& getInt);
  void ReadSessionRecordingFromSettings(const GetIntFunction& getInt);
  // Every item key, SessionRecording last; not the type.
  void WriteCustomToSettings(const SetValueFunction& setValue) const;

  // The items for logs; neither the type nor DisableRemoteInputAtStart.
  std::wstring ToString() const;
  static std::wstring AccessToString(std::optional<Access> value);

 private:
  friend struct RCAccessControlTables;

  AccessControlType m_Type = FullAccess;
  Access m_RemoteControl = Allowed;
  Access m_FileTransfer = Allowed;
  Access m_AllowDisableRemoteInput = Allowed;
  bool m_DisableRemoteInputAtStart = false;
  Access m_SwitchSides = Allowed;
  Access m_ControlRemoteKS = Allowed;
  Access m_AllowVPN = Allowed;
  Access m_AllowPartnerViewDesktop = Allowed;
  Access m_ShareMyFiles = Allowed;
  Access m_ShareFilesWithMe = Allowed;
  Access m_PrintOnMyPrinters = Allowed;
  Access m_PrintOnRemotePrinters = Allowed;
  Access m_SessionRecording = Allowed;
  std::optional<Access> m_ExecuteScripts;
  Access m_RemoteTerminal = Allowed;
  Access m_InSessionChat = Allowed;
  Access m_ManageVirtualMonitors = Allowed;
  Access m_PortForwarding = Allowed;
  std::optional<Access> m_BrightloomLogging;
};

// The access controls of an incoming connection as its type-41 command
// states them: a Custom record whose items of parameters 1 to 10 come from
// the command (an absent or wrongly sized parameter as Allowed), those of 11
// to 15 only when present, SessionRecording from FullAccess. Bytes that are
// not exactly one type-41 command give the FullAccess record; callers use
// the result only when its type is Custom.
RCAccessControl ReadRCAccessControlFromCommand(const ksstd::ByteArrayTuple& bytes);

}  // namespace ksclientbase
