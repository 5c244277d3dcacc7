#include "settings/clientbase/access_control.h"

#include "base/log_format.h"
#include "base/text_format.h"
#include "wire/bcommand.h"

#include <algorithm>
#include <array>

namespace ksclientbase {

// One row per item: how it is numbered, where it lives, its settings key and
// its value in each preset (A Allowed, C AfterConfirmation, D Denied, * the
// Brightloom choice), columns by type 0..10.
struct RCAccessControlTables {
  using Access = RCAccessControl::Access;
  struct Item {
    RCAccessControl::WhatAccess what;
    Access RCAccessControl::*plain;
    std::optional<Access> RCAccessControl::*optional;
    const wchar_t* key;
    const char* presets;
  };

  // In the order in which the items are written to the settings; the order
  // is visible to settings observers, so SessionRecording stays last.
  static const std::array<Item, 18>& Items() {
    namespace k = accesscontrolkeys;
    using R = RCAccessControl;
    static const std::array<Item, 18> items = {{
        {R::FileTransfer, &R::m_FileTransfer, nullptr, k::kFileTransfer, "ACDDDACDDDD"},
        {R::RemoteControl, &R::m_RemoteControl, nullptr, k::kRemoteControl, "ACDDCDDDDDD"},
        {R::AllowDisableRemoteInput, &R::m_AllowDisableRemoteInput, nullptr, k::kAllowDisableRemoteInput,
         "ACDDADDDDDD"},
        {R::SwitchSides, &R::m_SwitchSides, nullptr, k::kSwitchSides, "AADDCDDDDDD"},
        {R::ControlRemoteKS, &R::m_ControlRemoteKS, nullptr, k::kControlRemoteKS, "ACDDDDDDDDD"},
        {R::AllowVPN, &R::m_AllowVPN, nullptr, k::kAllowVPN, "ACDDDDDACDD"},
        {R::AllowPartnerViewDesktop, &R::m_AllowPartnerViewDesktop, nullptr, k::kAllowPartnerViewDesktop,
         "ACCDADDDDDD"},
        {R::ShareMyFiles, &R::m_ShareMyFiles, nullptr, k::kShareMyFiles, "AADDDDDDDDD"},
        {R::ShareFilesWithMe, &R::m_ShareFilesWithMe, nullptr, k::kShareFilesWithMe, "AADDDDDDDDD"},
        {R::PrintOnMyPrinters, &R::m_PrintOnMyPrinters, nullptr, k::kPrintOnMyPrinters, "ACDDDDDDDDD"},
        {R::PrintOnRemotePrinters, &R::m_PrintOnRemotePrinters, nullptr, k::kPrintOnRemotePrinters, "ACDDDDDDDDD"},
        {R::ExecuteScripts, nullptr, &R::m_ExecuteScripts, k::kExecuteScripts, "CCDDDDDDDDD"},
        {R::RemoteTerminal, &R::m_RemoteTerminal, nullptr, k::kRemoteTerminal, "ACDDDDDDDDD"},
        {R::InSessionChat, &R::m_InSessionChat, nullptr, k::kInSessionChat, "AADAAAAAAAD"},
        {R::ManageVirtualMonitors, &R::m_ManageVirtualMonitors, nullptr, k::kManageVirtualMonitors, "ADDADDDDDAD"},
        {R::PortForwarding, &R::m_PortForwarding, nullptr, k::kPortForwarding, "ADDDDDDDDDD"},
        {R::BrightloomLogging, nullptr, &R::m_BrightloomLogging, k::kBrightloomLogging, "**DDDDDDDDD"},
        {R::SessionRecording, &R::m_SessionRecording, nullptr, k::kSessionRecording, "AAAAAAAAAAA"},
    }};
    return items;
  }

  static bool IsSessionRecording(const Item& item) { return item.what == RCAccessControl::SessionRecording; }

  // Where a received item goes. What the sender calls its own files and
  // printers are, for the receiver, files shared with it and remote printers.
  struct ReadTarget {
    RCAccessControl::WhatAccess what;
    Access RCAccessControl::*plain;
    std::optional<Access> RCAccessControl::*optional;
  };
  static const std::array<ReadTarget, 17>& ReadTargets() {
    using R = RCAccessControl;
    static const std::array<ReadTarget, 17> targets = {{
        {R::FileTransfer, &R::m_FileTransfer, nullptr},
        {R::RemoteControl, &R::m_RemoteControl, nullptr},
        {R::AllowDisableRemoteInput, &R::m_AllowDisableRemoteInput, nullptr},
        {R::SwitchSides, &R::m_SwitchSides, nullptr},
        {R::ControlRemoteKS, &R::m_ControlRemoteKS, nullptr},
        {R::AllowVPN, &R::m_AllowVPN, nullptr},
        {R::AllowPartnerViewDesktop, &R::m_AllowPartnerViewDesktop, nullptr},
        {R::ShareMyFiles, &R::m_ShareFilesWithMe, nullptr},
        {R::ShareFilesWithMe, &R::m_ShareMyFiles, nullptr},
        {R::PrintOnMyPrinters, &R::m_PrintOnRemotePrinters, nullptr},
        {R::PrintOnRemotePrinters, &R::m_PrintOnMyPrinters, nullptr},
        {R::ExecuteScripts, nullptr, &R::m_ExecuteScripts},
        {R::RemoteTerminal, &R::m_RemoteTerminal, nullptr},
        {R::InSessionChat, &R::m_InSessionChat, nullptr},
        {R::ManageVirtualMonitors, &R::m_ManageVirtualMonitors, nullptr},
        {R::PortForwarding, &R::m_PortForwarding, nullptr},
        {R::BrightloomLogging, nullptr, &R::m_BrightloomLogging},
    }};
    return targets;
  }

  // The items of an access-control command, in the order they are written.
  static constexpr std::array<RCAccessControl::WhatAccess, 18> kWriteOrder = {
      RCAccessControl::FileTransfer,          RCAccessControl::RemoteControl,
      RCAccessControl::AllowDisableRemoteInput, RCAccessControl::SwitchSides,
      RCAccessControl::ControlRemoteKS,       RCAccessControl::AllowVPN,
      RCAccessControl::AllowPartnerViewDesktop, RCAccessControl::ShareMyFiles,
      RCAccessControl::ShareFilesWithMe,      RCAccessControl::PrintOnMyPrinters,
      RCAccessControl::PrintOnRemotePrinters, RCAccessControl::SessionRecording,
      RCAccessControl::ExecuteScripts,        RCAccessControl::RemoteTerminal,
      RCAccessControl::InSessionChat,         RCAccessControl::ManageVirtualMonitors,
      RCAccessControl::PortForwarding,        RCAccessControl::BrightloomLogging,
  };
};

namespace {

using Tables = RCAccessControlTables;
using Access = RCAccessControl::Access;

Access PresetValue(char code, std::uint8_t brightloomAllowed) {
  switch (code) {
    case 'A':
      return RCAccessControl::Allowed;
    case 'C':
      return RCAccessControl::AfterConfirmation;
    case '*':
      return brightloomAllowed == 1 ? RCAccessControl::Allowed : RCAccessControl::AfterConfirmation;
    default:
      return RCAccessControl::Denied;
  }
}

Access MoreRestrictive(Access a, Access b) { return std::max(a, b); }

void LogUnknownWhat(RCAccessControl::WhatAccess what) {
  kslogging::Log(kslogging::Error, L"RCAccessControl::setAccess: Unknown WhatAccess %1%", static_cast<int>(what));
}

}  // namespace

RCAccessControl::RCAccessControl(AccessControlType type, std::uint8_t brightloomAllowed) : m_Type(type) {
  const int column = (type >= FullAccess && type <= DenyAccess) ? static_cast<int>(type) : static_cast<int>(Custom);
  for (const auto& item : Tables::Items()) {
    const Access value = PresetValue(item.presets[column], brightloomAllowed);
    if (item.plain != nullptr) {
      this->*item.plain = value;
    } else {
      this->*item.optional = value;
    }
  }
}

#define KS_CUSTOM_SETTER(Name, field) \
  void RCAccessControl::Set##Name(Access value) { \
    if (m_Type == Custom) {                      \
      field = value;                             \
    }                                            \
  }
KS_CUSTOM_SETTER(RemoteControl, m_RemoteControl)
KS_CUSTOM_SETTER(FileTransfer, m_FileTransfer)
KS_CUSTOM_SETTER(AllowDisableRemoteInput, m_AllowDisableRemoteInput)
KS_CUSTOM_SETTER(SwitchSides, m_SwitchSides)
KS_CUSTOM_SETTER(ControlRemoteKS, m_ControlRemoteKS)
KS_CUSTOM_SETTER(AllowVPN, m_AllowVPN)
KS_CUSTOM_SETTER(AllowPartnerViewDesktop, m_AllowPartnerViewDesktop)
KS_CUSTOM_SETTER(ShareMyFiles, m_ShareMyFiles)
KS_CUSTOM_SETTER(ShareFilesWithMe, m_ShareFilesWithMe)
KS_CUSTOM_SETTER(PrintOnMyPrinters, m_PrintOnMyPrinters)
KS_CUSTOM_SETTER(PrintOnRemotePrinters, m_PrintOnRemotePrinters)
KS_CUSTOM_SETTER(ExecuteScripts, m_ExecuteScripts)
KS_CUSTOM_SETTER(RemoteTerminal, m_RemoteTerminal)
KS_CUSTOM_SETTER(InSessionChat, m_InSessionChat)
KS_CUSTOM_SETTER(ManageVirtualMonitors, m_ManageVirtualMonitors)
KS_CUSTOM_SETTER(PortForwarding, m_PortForwarding)
KS_CUSTOM_SETTER(BrightloomLogging, m_BrightloomLogging)
#undef KS_CUSTOM_SETTER

void RCAccessControl::setAccess(WhatAccess what, Access value) {
  switch (what) {
    case FileTransfer:
      SetFileTransfer(value);
      return;
    case RemoteControl:
      SetRemoteControl(value);
      return;
    case AllowDisableRemoteInput:
    case DisableRemoteInput:
      SetAllowDisableRemoteInput(value);
      return;
    case SwitchSides:
      SetSwitchSides(value);
      return;
    case ControlRemoteKS:
      SetControlRemoteKS(value);
      return;
    case AllowVPN:
      SetAllowVPN(value);
      return;
    case AllowPartnerViewDesktop:
      SetAllowPartnerViewDesktop(value);
      return;
    case ShareMyFiles:
      SetShareMyFiles(value);
      return;
    case ShareFilesWithMe:
      SetShareFilesWithMe(value);
      return;
    case PrintOnRemotePrinters:
      SetPrintOnRemotePrinters(value);
      return;
    case PrintOnMyPrinters:
      SetPrintOnMyPrinters(value);
      return;
    case SessionRecording:
      SetSessionRecording(value);
      return;
    case ExecuteScripts:
      SetExecuteScripts(value);
      return;
    case RemoteTerminal:
      SetRemoteTerminal(value);
      return;
    case InSessionChat:
      SetInSessionChat(value);
      return;
    case ManageVirtualMonitors:
      SetManageVirtualMonitors(value);
      return;
    case PortForwarding:
      SetPortForwarding(value);
      return;
    case BrightloomLogging:
      SetBrightloomLogging(value);
      return;
  }
  if (what == 7 || what == 10) {
    return;
  }
  LogUnknownWhat(what);
}

RCAccessControl::Access RCAccessControl::getAccess(WhatAccess what) const {
  switch (what) {
    case FileTransfer:
      return m_FileTransfer;
    case RemoteControl:
      return m_RemoteControl;
    case AllowDisableRemoteInput:
    case DisableRemoteInput:
      return m_AllowDisableRemoteInput;
    case SwitchSides:
      return m_SwitchSides;
    case ControlRemoteKS:
      return m_ControlRemoteKS;
    case AllowVPN:
      return m_AllowVPN;
    case AllowPartnerViewDesktop:
      return m_AllowPartnerViewDesktop;
    case ShareMyFiles:
      return m_ShareMyFiles;
    case ShareFilesWithMe:
      return m_ShareFilesWithMe;
    case PrintOnRemotePrinters:
      return m_PrintOnRemotePrinters;
    case PrintOnMyPrinters:
      return m_PrintOnMyPrinters;
    case SessionRecording:
      return m_SessionRecording;
    case ExecuteScripts:
      return m_ExecuteScripts.value_or(Denied);
    case RemoteTerminal:
      return m_RemoteTerminal;
    case InSessionChat:
      return m_InSessionChat;
    case ManageVirtualMonitors:
      return m_ManageVirtualMonitors;
    case PortForwarding:
      return m_PortForwarding;
    case BrightloomLogging:
      return m_BrightloomLogging.value_or(Denied);
  }
  if (what != 7 && what != 10) {
    LogUnknownWhat(what);
  }
  return Denied;
}

bool RCAccessControl::IsEquivalent(const RCAccessControl& other) const {
  if (m_DisableRemoteInputAtStart != other.m_DisableRemoteInputAtStart) {
    return false;
  }
  for (const auto& item : Tables::Items()) {
    if (Tables::IsSessionRecording(item)) {
      continue;
    }
    if (item.plain != nullptr) {
      if (this->*item.plain != other.*item.plain) {
        return false;
      }
    } else {
      const auto& mine = this->*item.optional;
      const auto& theirs = other.*item.optional;
      if (mine && theirs && *mine != *theirs) {
        return false;
      }
    }
  }
  return true;
}

void RCAccessControl::NormalizeType() {
  if (m_Type != Custom) {
    return;
  }
  for (AccessControlType preset : {FullAccess, ConfirmAll, ViewAndShow}) {
    if (IsEquivalent(RCAccessControl(preset, 0))) {
      m_Type = preset;
      return;
    }
  }
}

RCAccessControl RCAccessControl::MostRestrictive(const RCAccessControl& a, const RCAccessControl& b) {
  RCAccessControl result(FullAccess, 0);
  result.m_Type = Custom;
  for (const auto& item : Tables::Items()) {
    if (item.plain != nullptr) {
      result.*item.plain = MoreRestrictive(a.*item.plain, b.*item.plain);
    } else if (const auto& fromB = b.*item.optional) {
      result.*item.optional = MoreRestrictive((a.*item.optional).value_or(Denied), *fromB);
    } else {
      result.*item.optional = std::nullopt;
    }
  }
  result.m_DisableRemoteInputAtStart = false;
  return result;
}

const RCAccessControl::ParameterIdMap& RCAccessControl::DefaultParameterIds() {
  static const ParameterIdMap ids = [] {
    ParameterIdMap map;
    std::uint8_t id = 1;
    for (WhatAccess what : Tables::kWriteOrder) {
      map[what] = id++;
    }
    return map;
  }();
  return ids;
}

void RCAccessControl::WriteToBCommand(ksbcommand::BCommand& command, const ParameterIdMap& ids,
                                      std::uint8_t typeId) const {
  command.SetParamInt(typeId, m_Type);
  for (WhatAccess what : Tables::kWriteOrder) {
    std::uint8_t id = 0;
    if (TryGetParameterID(ids, what, id)) {
      // getAccess gives Denied for an absent optional item, as peers expect.
      command.SetParamUInt(id, static_cast<std::uint32_t>(getAccess(what)));
    }
  }
}

RCAccessControl::AccessControlType RCAccessControl::ReadFromBCommand(const ksbcommand::BCommand& command,
                                                                     const ParameterIdMap& ids, std::uint8_t typeId) {
  const auto [typeLength, typeValue] = command.GetParamInt(typeId);
  if (typeLength == 0) {
    return Undefined;
  }
  const auto type = static_cast<AccessControlType>(typeValue);
  if (type == Custom) {
    m_Type = Custom;
    for (const auto& target : Tables::ReadTargets()) {
      std::uint8_t id = 0;
      Access value = Denied;
      const bool found = TryGetParameterID(ids, target.what, id) && TryGetAccessParameterFromBCommand(command, id, value);
      if (target.plain != nullptr) {
        if (found) {
          this->*target.plain = value;
        }
      } else {
        this->*target.optional = found ? std::optional<Access>(value) : std::nullopt;
      }
    }
  } else {
    *this = RCAccessControl(type, 0);
  }

  std::uint8_t id = 0;
  Access recording = Denied;
  if (TryGetParameterID(ids, SessionRecording, id) && TryGetAccessParameterFromBCommand(command, id, recording)) {
    SetSessionRecording(recording);
  }
  return type;
}

bool RCAccessControl::TryGetParameterID(const ParameterIdMap& ids, WhatAccess what, std::uint8_t& id) {
  const auto it = ids.find(what);
  if (it == ids.end()) {
    kslogging::Log(kslogging::Error, L"RCAccessControl::TryGetParameterID: Unknown accessControlWhat %1%",
                   static_cast<int>(what));
    return false;
  }
  id = it->second;
  return true;
}

bool RCAccessControl::TryGetAccessParameterFromBCommand(const ksbcommand::BCommand& command, std::uint8_t id,
                                                        Access& value) {
  const auto [length, raw] = command.GetParamUInt(id);
  if (length == 0) {
    kslogging::Log(kslogging::Verbose, L"RCAccessControl::TryGetAccessParameterFromBCommand: No data for %1%",
                   static_cast<int>(id));
    return false;
  }
  value = static_cast<Access>(static_cast<std::int32_t>(raw));
  return true;
}

RCAccessControl::AccessControlType RCAccessControl::ReadTypeFromSettings(const GetIntFunction& getInt) {
  return static_cast<AccessControlType>(getInt(accesscontrolkeys::kType));
}

void RCAccessControl::WriteTypeToSettings(AccessControlType type, const SetIntFunction& setInt) {
  setInt(accesscontrolkeys::kType, type);
}

RCAccessControl RCAccessControl::ReadCustomFromSettings(const GetIntFunction& getInt) {
  RCAccessControl result(FullAccess, 0);
  result.m_Type = Custom;
  for (const auto& item : Tables::Items()) {
    if (Tables::IsSessionRecording(item)) {
      continue;
    }
    const auto value = static_cast<Access>(getInt(item.key));
    if (item.plain != nullptr) {
      result.*item.plain = value;
    } else {
      result.*item.optional = value;
    }
  }
  return result;
}

void RCAccessControl::ReadSessionRecordingFromSettings(const GetIntFunction& getInt) {
  SetSessionRecording(static_cast<Access>(getInt(accesscontrolkeys::kSessionRecording)));
}

void RCAccessControl::WriteCustomToSettings(const SetValueFunction& setValue) const {
  for (const auto& item : Tables::Items()) {
    const Access value = item.plain != nullptr ? this->*item.plain : (this->*item.optional).value_or(Denied);
    setValue(item.key, kssettings::PropertyValue(static_cast<std::int32_t>(value)));
  }
}

std::wstring RCAccessControl::AccessToString(std::optional<Access> value) {
  if (!value) {
    return L"Not Supported";
  }
  switch (*value) {
    case Allowed:
      return L"Allowed";
    case AfterConfirmation:
      return L"After confirmation";
    case Denied:
      return L"Denied";
  }
  if (*value > Denied) {
    return L"Unknown or invalid access value: " + std::to_wstring(static_cast<std::int32_t>(*value));
  }
  return {};
}

std::wstring RCAccessControl::ToString() const {
  const auto text = [](const std::optional<Access>& value) { return AccessToString(value); };
  return ksstd::Format(
      L"RCAccessControl: RemoteControl='%1%', FileTransfer='%2%', ControlRemoteKS = '%3%', SwitchSides = '%4%', "
      L"AllowDisableRemoteInput='%5%', AllowVPN = '%6%', AllowPartnerViewDesktop = '%7%', ShareMyFiles = '%8%', "
      L"ShareFilesWithMe = '%9%', PrintOnMyPrinters='%10%', PrintOnRemotePrinters='%11%', SessionRecording = "
      L"'%12%', ExecuteScripts = '%13%', RemoteTerminal = '%14%', InSessionChat = '%15%', ManageVirtualMonitors = "
      L"'%16%', PortForwarding = '%17%', BrightloomLogging = '%18%' ",
      text(m_RemoteControl), text(m_FileTransfer), text(m_ControlRemoteKS), text(m_SwitchSides),
      text(m_AllowDisableRemoteInput), text(m_AllowVPN), text(m_AllowPartnerViewDesktop), text(m_ShareMyFiles),
      text(m_ShareFilesWithMe), text(m_PrintOnMyPrinters), text(m_PrintOnRemotePrinters), text(m_SessionRecording),
      text(m_ExecuteScripts), text(m_RemoteTerminal), text(m_InSessionChat), text(m_ManageVirtualMonitors),
      text(m_PortForwarding), text(m_BrightloomLogging));
}

RCAccessControl ReadRCAccessControlFromCommand(const ksstd::ByteArrayTuple& bytes) {
  constexpr std::uint8_t kAccessControlCommandType = 41;
  using Setter = void (RCAccessControl::*)(RCAccessControl::Access);
  struct Param {
    std::uint8_t id;
    Setter first;
    Setter second;
    bool onlyWhenPresent;
  };
  // In the order of application. Parameters 7 and 8 each stand for a pair.
  using R = RCAccessControl;
  static constexpr Param kParams[] = {
      {10, &R::SetSwitchSides, nullptr, false},
      {1, &R::SetAllowPartnerViewDesktop, nullptr, false},
      {2, &R::SetRemoteControl, nullptr, false},
      {6, &R::SetControlRemoteKS, nullptr, false},
      {4, &R::SetAllowVPN, nullptr, false},
      {9, &R::SetExecuteScripts, nullptr, false},
      {3, &R::SetFileTransfer, nullptr, false},
      {7, &R::SetShareMyFiles, &R::SetShareFilesWithMe, false},
      {5, &R::SetAllowDisableRemoteInput, nullptr, false},
      {8, &R::SetPrintOnMyPrinters, &R::SetPrintOnRemotePrinters, false},
      {11, &R::SetInSessionChat, nullptr, true},
      {12, &R::SetManageVirtualMonitors, nullptr, true},
      {13, &R::SetRemoteTerminal, nullptr, true},
      {14, &R::SetPortForwarding, nullptr, true},
      {15, &R::SetBrightloomLogging, nullptr, true},
  };

  RCAccessControl result(RCAccessControl::FullAccess);
  ksbcommand::BCommand command;
  if (!command.TryDeserializeAll(bytes) || command.GetCommandType() != kAccessControlCommandType) {
    return result;
  }
  result.SetType(RCAccessControl::Custom);
  for (const Param& param : kParams) {
    if (param.onlyWhenPresent && !command.HasParam(param.id)) {
      continue;
    }
    const auto raw = std::get<1>(command.GetParamUInt(param.id));
    const auto value = static_cast<RCAccessControl::Access>(static_cast<std::int32_t>(raw));
    (result.*param.first)(value);
    if (param.second != nullptr) {
      (result.*param.second)(value);
    }
  }
  return result;
}

}  // namespace ksclientbase
