#include "settings/clientbase/access_control.h"

#include "base/testing/capturing_log.h"
#include "base/testing/tuple_bytes.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ksclientbase {
namespace {

using R = RCAccessControl;

// One letter per item (A Allowed, C AfterConfirmation, D Denied, - absent) in
// the order RemoteControl, FileTransfer, AllowDisableRemoteInput, SwitchSides,
// ControlRemoteKS, AllowVPN, AllowPartnerViewDesktop, ShareMyFiles,
// ShareFilesWithMe, PrintOnMyPrinters, PrintOnRemotePrinters,
// SessionRecording, ExecuteScripts, RemoteTerminal, InSessionChat,
// ManageVirtualMonitors, PortForwarding, BrightloomLogging.
std::string Letters(const R& r) {
  auto letter = [](std::optional<R::Access> value) -> char {
    if (!value) {
      return '-';
    }
    switch (*value) {
      case R::Allowed:
        return 'A';
      case R::AfterConfirmation:
        return 'C';
      case R::Denied:
        return 'D';
    }
    return '?';
  };
  std::string text;
  for (std::optional<R::Access> value :
       {std::optional<R::Access>(r.GetRemoteControl()), std::optional<R::Access>(r.GetFileTransfer()),
        std::optional<R::Access>(r.GetAllowDisableRemoteInput()), std::optional<R::Access>(r.GetSwitchSides()),
        std::optional<R::Access>(r.GetControlRemoteKS()), std::optional<R::Access>(r.GetAllowVPN()),
        std::optional<R::Access>(r.GetAllowPartnerViewDesktop()), std::optional<R::Access>(r.GetShareMyFiles()),
        std::optional<R::Access>(r.GetShareFilesWithMe()), std::optional<R::Access>(r.GetPrintOnMyPrinters()),
        std::optional<R::Access>(r.GetPrintOnRemotePrinters()), std::optional<R::Access>(r.GetSessionRecording()),
        r.GetExecuteScripts(), std::optional<R::Access>(r.GetRemoteTerminal()),
        std::optional<R::Access>(r.GetInSessionChat()), std::optional<R::Access>(r.GetManageVirtualMonitors()),
        std::optional<R::Access>(r.GetPortForwarding()), r.GetBrightloomLogging()}) {
    text += letter(value);
  }
  return text;
}

R CustomWith(const std::map<R::WhatAccess, R::Access>& items) {
  R r(R::Custom, 0);
  for (const auto& [what, value] : items) {
    r.setAccess(what, value);
  }
  return r;
}

TEST(RCAccessControlTest, Presets) {
  const struct {
    R::AccessControlType type;
    std::uint8_t brightloom;
    const char* letters;
  } cases[] = {
      {R::FullAccess, 0, "AAAAAAAAAAAACAAAAC"},
      {R::FullAccess, 1, "AAAAAAAAAAAACAAAAA"},
      {R::FullAccess, 2, "AAAAAAAAAAAACAAAAC"},
      {R::ConfirmAll, 1, "CCCACCCAACCACCADDA"},
      {R::ConfirmAll, 0, "CCCACCCAACCACCADDC"},
      {R::ViewAndShow, 1, "DDDDDDCDDDDADDDDDD"},
      {R::Custom, 1, "DDDDDDDDDDDADDAADD"},
      {R::Presentation, 0, "CDACDDADDDDADDADDD"},
      {R::FileTransferFullAccess, 0, "DADDDDDDDDDADDADDD"},
      {R::FileTransferConfirmAll, 0, "DCDDDDDDDDDADDADDD"},
      {R::VPNFullAccess, 0, "DDDDDADDDDDADDADDD"},
      {R::VPNConfirmAll, 0, "DDDDDCDDDDDADDADDD"},
      {R::Undefined, 0, "DDDDDDDDDDDADDAADD"},
      {R::DenyAccess, 0, "DDDDDDDDDDDADDDDDD"},
      // Unknown types take the Custom items and keep their number.
      {static_cast<R::AccessControlType>(42), 0, "DDDDDDDDDDDADDAADD"},
      {static_cast<R::AccessControlType>(-1), 0, "DDDDDDDDDDDADDAADD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " brightloom " << int{c.brightloom});
    const R r(c.type, c.brightloom);
    EXPECT_EQ(r.GetType(), c.type);
    EXPECT_EQ(Letters(r), c.letters);
    EXPECT_FALSE(r.GetDisableRemoteInputAtStart());
  }
}

TEST(RCAccessControlTest, SettersChangeOnlyCustomRecords) {
  R confirmAll(R::ConfirmAll, 0);
  confirmAll.setAccess(R::RemoteControl, R::Allowed);
  confirmAll.SetExecuteScripts(R::Allowed);
  EXPECT_EQ(confirmAll.GetType(), R::ConfirmAll);
  EXPECT_EQ(Letters(confirmAll), Letters(R(R::ConfirmAll, 0)));
  // These two work under every type.
  confirmAll.setAccess(R::SessionRecording, R::Denied);
  confirmAll.SetDisableRemoteInputAtStart(true);
  EXPECT_EQ(confirmAll.GetSessionRecording(), R::Denied);
  EXPECT_TRUE(confirmAll.GetDisableRemoteInputAtStart());

  // SetType leaves the items alone, and then the setters work.
  R r(R::DenyAccess, 0);
  r.SetType(R::Custom);
  EXPECT_EQ(Letters(r), Letters(R(R::DenyAccess, 0)));
  r.setAccess(R::DisableRemoteInput, R::Allowed);
  EXPECT_EQ(r.GetAllowDisableRemoteInput(), R::Allowed);
  EXPECT_EQ(r.getAccess(R::AllowDisableRemoteInput), R::Allowed);
}

TEST(RCAccessControlTest, EveryItemNumberReachesItsItem) {
  const R::WhatAccess items[] = {R::FileTransfer,      R::RemoteControl,        R::AllowDisableRemoteInput,
                                 R::SwitchSides,       R::ControlRemoteKS,      R::AllowVPN,
                                 R::AllowPartnerViewDesktop, R::ShareMyFiles,   R::ShareFilesWithMe,
                                 R::PrintOnRemotePrinters,   R::PrintOnMyPrinters, R::SessionRecording,
                                 R::ExecuteScripts,    R::RemoteTerminal,       R::InSessionChat,
                                 R::ManageVirtualMonitors, R::PortForwarding,   R::BrightloomLogging};
  for (R::WhatAccess what : items) {
    R r(R::Custom, 0);
    const std::string before = Letters(r);
    r.setAccess(what, R::AfterConfirmation);
    EXPECT_EQ(r.getAccess(what), R::AfterConfirmation) << what;
    // Exactly one item changed.
    const std::string after = Letters(r);
    int changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      changed += before[i] != after[i] ? 1 : 0;
    }
    EXPECT_EQ(changed, 1) << what;
  }
}

TEST(RCAccessControlTest, UnknownItemNumbers) {
  const struct {
    int what;
    bool logged;
  } cases[] = {{7, false}, {10, false}, {21, true}, {-1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ksstd::testing::CapturingLog log;
    R r(R::Custom, 0);
    const std::string before = Letters(r);
    EXPECT_EQ(r.getAccess(static_cast<R::WhatAccess>(c.what)), R::Denied);
    r.setAccess(static_cast<R::WhatAccess>(c.what), R::AfterConfirmation);
    EXPECT_EQ(Letters(r), before);
    const std::wstring text = L"RCAccessControl::setAccess: Unknown WhatAccess " + std::to_wstring(c.what);
    EXPECT_EQ(log.Count(text), c.logged ? 2u : 0u);
    EXPECT_EQ(log.Contains(text, kslogging::Error), c.logged);
  }
}

TEST(RCAccessControlTest, AbsentOptionalItemsReadAsDenied) {
  R received(R::Custom, 0);
  ksbcommand::BCommand command(1);
  command.SetParamInt(R::kTypeParameterId, R::Custom);
  received.ReadFromBCommand(command, R::DefaultParameterIds(), R::kTypeParameterId);
  EXPECT_FALSE(received.GetExecuteScripts());
  EXPECT_FALSE(received.GetBrightloomLogging());
  EXPECT_EQ(received.getAccess(R::ExecuteScripts), R::Denied);
  EXPECT_EQ(received.getAccess(R::BrightloomLogging), R::Denied);
}

TEST(RCAccessControlTest, NormalizeType) {
  R withoutBrightloom = CustomWith({});
  {
    // A Custom record equal to FullAccess except for a missing optional item.
    ksbcommand::BCommand command(1);
    R(R::FullAccess, 0).WriteToBCommand(command, R::DefaultParameterIds(), R::kTypeParameterId);
    command.SetParamInt(R::kTypeParameterId, R::Custom);
    command.RemoveParam(R::DefaultParameterIds().at(R::BrightloomLogging));
    withoutBrightloom.ReadFromBCommand(command, R::DefaultParameterIds(), R::kTypeParameterId);
    ASSERT_FALSE(withoutBrightloom.GetBrightloomLogging());
  }
  R fullWithRecordingDenied = CustomWith({});
  for (R::WhatAccess what : {R::RemoteControl, R::FileTransfer, R::AllowDisableRemoteInput, R::SwitchSides,
                             R::ControlRemoteKS, R::AllowVPN, R::AllowPartnerViewDesktop, R::ShareMyFiles,
                             R::ShareFilesWithMe, R::PrintOnMyPrinters, R::PrintOnRemotePrinters,
                             R::RemoteTerminal, R::InSessionChat, R::ManageVirtualMonitors, R::PortForwarding}) {
    fullWithRecordingDenied.setAccess(what, R::Allowed);
  }
  fullWithRecordingDenied.setAccess(R::ExecuteScripts, R::AfterConfirmation);
  fullWithRecordingDenied.setAccess(R::BrightloomLogging, R::AfterConfirmation);
  fullWithRecordingDenied.setAccess(R::SessionRecording, R::Denied);
  R fullButStartDisabled = fullWithRecordingDenied;
  fullButStartDisabled.SetDisableRemoteInputAtStart(true);

  R confirmAll(R::ConfirmAll, 0);
  confirmAll.SetType(R::Custom);
  R viewAndShow(R::ViewAndShow, 0);
  viewAndShow.SetType(R::Custom);
  R almostView = viewAndShow;
  almostView.setAccess(R::InSessionChat, R::Allowed);
  // Presets other than the first three are never tried.
  R deny(R::DenyAccess, 0);
  deny.SetType(R::Custom);
  R preset(R::Presentation, 0);

  const struct {
    const char* name;
    R record;
    R::AccessControlType expected;
  } cases[] = {
      {"ConfirmAll items", confirmAll, R::ConfirmAll},
      {"ViewAndShow items", viewAndShow, R::ViewAndShow},
      {"FullAccess without Brightloom", withoutBrightloom, R::FullAccess},
      {"SessionRecording does not count", fullWithRecordingDenied, R::FullAccess},
      {"DisableRemoteInputAtStart counts", fullButStartDisabled, R::Custom},
      {"no match", almostView, R::Custom},
      {"DenyAccess items", deny, R::Custom},
      {"not Custom", preset, R::Presentation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R r = c.record;
    r.NormalizeType();
    EXPECT_EQ(r.GetType(), c.expected);
  }
}

TEST(RCAccessControlTest, MostRestrictive) {
  const R full(R::FullAccess, 0);
  const R deny(R::DenyAccess, 0);
  R merged = R::MostRestrictive(full, deny);
  EXPECT_EQ(merged.GetType(), R::Custom);
  EXPECT_EQ(Letters(merged), "DDDDDDDDDDDADDDDDD");
  EXPECT_FALSE(merged.GetDisableRemoteInputAtStart());

  // Optional items: b's absence wins; an absent a counts as Denied.
  ksbcommand::BCommand command(1);
  full.WriteToBCommand(command, R::DefaultParameterIds(), R::kTypeParameterId);
  command.SetParamInt(R::kTypeParameterId, R::Custom);
  command.RemoveParam(R::DefaultParameterIds().at(R::ExecuteScripts));
  R withoutScripts = CustomWith({});
  withoutScripts.ReadFromBCommand(command, R::DefaultParameterIds(), R::kTypeParameterId);
  ASSERT_FALSE(withoutScripts.GetExecuteScripts());

  EXPECT_FALSE(R::MostRestrictive(full, withoutScripts).GetExecuteScripts());
  EXPECT_EQ(R::MostRestrictive(withoutScripts, full).GetExecuteScripts(), R::Denied);
  EXPECT_EQ(R::MostRestrictive(full, R(R::ConfirmAll, 1)).GetBrightloomLogging(), R::AfterConfirmation);

  R started(R::Custom, 0);
  started.SetDisableRemoteInputAtStart(true);
  EXPECT_FALSE(R::MostRestrictive(started, started).GetDisableRemoteInputAtStart());
}

TEST(RCAccessControlTest, CommandRoundTripExchangesSharingAndPrinting) {
  R sent = CustomWith({{R::ShareMyFiles, R::Allowed},
                       {R::ShareFilesWithMe, R::Denied},
                       {R::PrintOnMyPrinters, R::AfterConfirmation},
                       {R::PrintOnRemotePrinters, R::Denied},
                       {R::RemoteControl, R::AfterConfirmation},
                       {R::ExecuteScripts, R::AfterConfirmation},
                       {R::SessionRecording, R::Denied}});
  ksbcommand::BCommand command(1);
  sent.WriteToBCommand(command, R::DefaultParameterIds(), R::kTypeParameterId);

  // Parameter IDs as peers expect them.
  EXPECT_EQ(std::get<1>(command.GetParamInt(0)), R::Custom);
  EXPECT_EQ(std::get<1>(command.GetParamUInt(2)), 1u);   // RemoteControl
  EXPECT_EQ(std::get<1>(command.GetParamUInt(8)), 0u);   // ShareMyFiles
  EXPECT_EQ(std::get<1>(command.GetParamUInt(9)), 2u);   // ShareFilesWithMe
  EXPECT_EQ(std::get<1>(command.GetParamUInt(10)), 1u);  // PrintOnMyPrinters
  EXPECT_EQ(std::get<1>(command.GetParamUInt(11)), 2u);  // PrintOnRemotePrinters
  EXPECT_EQ(std::get<1>(command.GetParamUInt(12)), 2u);  // SessionRecording
  EXPECT_EQ(std::get<0>(command.GetParamUInt(18)), 4u);  // BrightloomLogging
  EXPECT_FALSE(command.HasParam(19));

  const auto wire = command.Serialize();
  ksbcommand::BCommand received_command(wire);
  R received(R::Custom, 0);
  EXPECT_EQ(received.ReadFromBCommand(received_command, R::DefaultParameterIds(), R::kTypeParameterId), R::Custom);
  EXPECT_EQ(received.GetShareMyFiles(), R::Denied);
  EXPECT_EQ(received.GetShareFilesWithMe(), R::Allowed);
  EXPECT_EQ(received.GetPrintOnMyPrinters(), R::Denied);
  EXPECT_EQ(received.GetPrintOnRemotePrinters(), R::AfterConfirmation);
  EXPECT_EQ(received.GetRemoteControl(), R::AfterConfirmation);
  EXPECT_EQ(received.GetSessionRecording(), R::Denied);
  EXPECT_EQ(received.GetExecuteScripts(), R::AfterConfirmation);
}

TEST(RCAccessControlTest, ReadingIncompleteCommands) {
  const auto& ids = R::DefaultParameterIds();
  {
    SCOPED_TRACE("no type: nothing changes");
    R r = CustomWith({{R::RemoteControl, R::Denied}});
    ksbcommand::BCommand command(1);
    command.SetParamUInt(ids.at(R::RemoteControl), R::Allowed);
    command.SetParamUInt(ids.at(R::SessionRecording), R::Denied);
    EXPECT_EQ(r.ReadFromBCommand(command, ids, R::kTypeParameterId), R::Undefined);
    EXPECT_EQ(r.GetType(), R::Custom);
    EXPECT_EQ(r.GetRemoteControl(), R::Denied);
    EXPECT_EQ(r.GetSessionRecording(), R::Allowed);
  }
  {
    SCOPED_TRACE("a preset type wins over items, but not over session recording");
    R r = CustomWith({});
    ksbcommand::BCommand command(1);
    command.SetParamInt(R::kTypeParameterId, R::ConfirmAll);
    command.SetParamUInt(ids.at(R::RemoteControl), R::Allowed);
    command.SetParamUInt(ids.at(R::SessionRecording), R::Denied);
    EXPECT_EQ(r.ReadFromBCommand(command, ids, R::kTypeParameterId), R::ConfirmAll);
    EXPECT_EQ(r.GetType(), R::ConfirmAll);
    EXPECT_EQ(r.GetRemoteControl(), R::AfterConfirmation);
    EXPECT_EQ(r.GetBrightloomLogging(), R::AfterConfirmation);
    EXPECT_EQ(r.GetSessionRecording(), R::Denied);
  }
  {
    SCOPED_TRACE("Custom: missing plain items stay, missing optional items go");
    ksstd::testing::CapturingLog log;
    R r = CustomWith({{R::RemoteControl, R::AfterConfirmation}});
    ksbcommand::BCommand command(1);
    command.SetParamInt(R::kTypeParameterId, R::Custom);
    command.SetParamUInt(ids.at(R::FileTransfer), R::Allowed);
    // A value of the wrong width counts as missing.
    command.SetParamUInt16(ids.at(R::AllowVPN), R::AfterConfirmation);
    r.ReadFromBCommand(command, ids, R::kTypeParameterId);
    EXPECT_EQ(r.GetFileTransfer(), R::Allowed);
    EXPECT_EQ(r.GetRemoteControl(), R::AfterConfirmation);
    EXPECT_EQ(r.GetAllowVPN(), R::Denied);
    EXPECT_FALSE(r.GetExecuteScripts());
    EXPECT_FALSE(r.GetBrightloomLogging());
    EXPECT_TRUE(log.Contains(L"RCAccessControl::TryGetAccessParameterFromBCommand: No data for " +
                                 std::to_wstring(ids.at(R::RemoteControl)),
                             kslogging::Verbose));
  }
  {
    SCOPED_TRACE("items missing from the map are logged and skipped");
    ksstd::testing::CapturingLog log;
    R::ParameterIdMap partial = {{R::RemoteControl, 2}};
    ksbcommand::BCommand command(1);
    CustomWith({{R::RemoteControl, R::AfterConfirmation}}).WriteToBCommand(command, partial, 0);
    EXPECT_EQ(command.GetParams().size(), 2u);
    EXPECT_TRUE(log.Contains(L"RCAccessControl::TryGetParameterID: Unknown accessControlWhat 0", kslogging::Error));
    R r = CustomWith({});
    r.ReadFromBCommand(command, partial, 0);
    EXPECT_EQ(r.GetRemoteControl(), R::AfterConfirmation);
  }
}

TEST(RCAccessControlTest, Settings) {
  namespace k = accesscontrolkeys;
  std::map<std::wstring, std::int32_t> store = {
      {k::kFileTransfer, 2},   {k::kRemoteControl, 1},   {k::kSwitchSides, 2},     {k::kExecuteScripts, 0},
      {k::kBrightloomLogging, 1}, {k::kSessionRecording, 2}, {k::kType, R::ViewAndShow}};
  const R::GetIntFunction getInt = [&store](const std::wstring& key) {
    const auto it = store.find(key);
    return it == store.end() ? 0 : it->second;
  };

  EXPECT_EQ(R::ReadTypeFromSettings(getInt), R::ViewAndShow);
  R::WriteTypeToSettings(R::DenyAccess, [&store](const std::wstring& key, std::int32_t value) { store[key] = value; });
  EXPECT_EQ(store[k::kType], R::DenyAccess);

  R r = R::ReadCustomFromSettings(getInt);
  EXPECT_EQ(r.GetType(), R::Custom);
  EXPECT_EQ(Letters(r), "CDADAAAAAAAAAAAAAC");
  r.ReadSessionRecordingFromSettings(getInt);
  EXPECT_EQ(r.GetSessionRecording(), R::Denied);

  std::vector<std::pair<std::wstring, kssettings::PropertyValue>> written;
  r.WriteCustomToSettings(
      [&written](const std::wstring& key, const kssettings::PropertyValue& value) { written.emplace_back(key, value); });
  const std::vector<std::pair<std::wstring, std::int32_t>> expected = {
      {k::kFileTransfer, 2},           {k::kRemoteControl, 1},         {k::kAllowDisableRemoteInput, 0},
      {k::kSwitchSides, 2},            {k::kControlRemoteKS, 0},       {k::kAllowVPN, 0},
      {k::kAllowPartnerViewDesktop, 0}, {k::kShareMyFiles, 0},         {k::kShareFilesWithMe, 0},
      {k::kPrintOnMyPrinters, 0},      {k::kPrintOnRemotePrinters, 0}, {k::kExecuteScripts, 0},
      {k::kRemoteTerminal, 0},         {k::kInSessionChat, 0},         {k::kManageVirtualMonitors, 0},
      {k::kPortForwarding, 0},         {k::kBrightloomLogging, 1},     {k::kSessionRecording, 2},
  };
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(written[i].first, expected[i].first);
    EXPECT_EQ(written[i].second, kssettings::PropertyValue(expected[i].second)) << i;
  }

  // An absent optional item is stored as Denied.
  ksbcommand::BCommand command(1);
  command.SetParamInt(0, R::Custom);
  R received = CustomWith({});
  received.ReadFromBCommand(command, R::DefaultParameterIds(), 0);
  std::map<std::wstring, kssettings::PropertyValue> values;
  received.WriteCustomToSettings(
      [&values](const std::wstring& key, const kssettings::PropertyValue& value) { values[key] = value; });
  EXPECT_EQ(values[k::kExecuteScripts], kssettings::PropertyValue(std::int32_t{2}));
  EXPECT_EQ(values[k::kBrightloomLogging], kssettings::PropertyValue(std::int32_t{2}));

  EXPECT_THROW(R::ReadCustomFromSettings(R::GetIntFunction()), std::bad_function_call);
  EXPECT_THROW(r.WriteCustomToSettings(R::SetValueFunction()), std::bad_function_call);
}

TEST(RCAccessControlTest, LogText) {
  EXPECT_EQ(R(R::FullAccess, 1).ToString(),
            L"RCAccessControl: RemoteControl='Allowed', FileTransfer='Allowed', ControlRemoteKS = 'Allowed', "
            L"SwitchSides = 'Allowed', AllowDisableRemoteInput='Allowed', AllowVPN = 'Allowed', "
            L"AllowPartnerViewDesktop = 'Allowed', ShareMyFiles = 'Allowed', ShareFilesWithMe = 'Allowed', "
            L"PrintOnMyPrinters='Allowed', PrintOnRemotePrinters='Allowed', SessionRecording = 'Allowed', "
            L"ExecuteScripts = 'After confirmation', RemoteTerminal = 'Allowed', InSessionChat = 'Allowed', "
            L"ManageVirtualMonitors = 'Allowed', PortForwarding = 'Allowed', BrightloomLogging = 'Allowed' ");
  // The labels follow their items, not the record's field order.
  R r = CustomWith({{R::ControlRemoteKS, R::Denied}, {R::AllowDisableRemoteInput, R::AfterConfirmation}});
  const std::wstring text = r.ToString();
  EXPECT_NE(text.find(L"ControlRemoteKS = 'Denied', SwitchSides = 'Denied', AllowDisableRemoteInput='After "
                      L"confirmation'"),
            std::wstring::npos)
      << text;

  const struct {
    std::optional<R::Access> value;
    const wchar_t* text;
  } cases[] = {
      {std::nullopt, L"Not Supported"},
      {R::Allowed, L"Allowed"},
      {R::AfterConfirmation, L"After confirmation"},
      {R::Denied, L"Denied"},
      {static_cast<R::Access>(3), L"Unknown or invalid access value: 3"},
      {static_cast<R::Access>(-1), L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(R::AccessToString(c.value), c.text);
  }
}

// The command an incoming connection states its access controls in.
ksstd::ByteArrayTuple AccessCommandBytes(uint8_t type, const std::map<uint8_t, uint32_t>& params) {
  ksbcommand::BCommand command(type);
  for (const auto& [id, value] : params) {
    command.SetParamUInt(id, value);
  }
  return command.Serialize();
}

TEST(RCAccessControlTest, ReadFromAccessControlCommand) {
  constexpr uint32_t A = R::Allowed;
  constexpr uint32_t C = R::AfterConfirmation;
  constexpr uint32_t D = R::Denied;
  const std::string fullAccess = Letters(R(R::FullAccess));
  const ksstd::ByteArrayTuple typical = AccessCommandBytes(41, {{2, C}, {9, D}});
  const std::vector<unsigned char> typicalBytes = ksstd::testing::ToBytes(typical);

  // Bytes with one wrongly sized parameter each: 2 (always read, as Allowed)
  // and 15 (present, so read, as Allowed).
  ksbcommand::BCommand wrongWidths(41);
  wrongWidths.SetParamUInt(1, D);
  wrongWidths.SetParamUInt16(2, static_cast<uint16_t>(D));
  wrongWidths.SetParamByte(15, static_cast<uint8_t>(D));

  const struct {
    const char* name;
    ksstd::ByteArrayTuple bytes;
    R::AccessControlType type;
    std::string letters;
  } cases[] = {
      {"another command type", AccessCommandBytes(40, {{2, D}, {3, D}}), R::FullAccess, fullAccess},
      {"no bytes", ksstd::ByteArrayTuple(), R::FullAccess, fullAccess},
      {"trailing byte", ksstd::testing::ToTuple([&] {
         auto bytes = typicalBytes;
         bytes.push_back(0);
         return bytes;
       }()),
       R::FullAccess, fullAccess},
      {"truncated", ksstd::testing::ToTuple({typicalBytes.begin(), typicalBytes.end() - 1}), R::FullAccess,
       fullAccess},
      // Items of 1 to 10 are always set (absent: Allowed); those of 11 to 15
      // keep their FullAccess value; SessionRecording is never read.
      {"only remote control", AccessCommandBytes(41, {{2, C}}), R::Custom, "CAAAAAAAAAAAAAAAAC"},
      {"typical", typical, R::Custom, "CAAAAAAAAAAADAAAAC"},
      {"every parameter",
       AccessCommandBytes(41, {{1, D}, {2, C}, {3, D}, {4, C}, {5, D}, {6, C}, {7, D}, {8, C}, {9, D}, {10, C},
                               {11, D}, {12, C}, {13, D}, {14, C}, {15, A}, {16, D}}),
       R::Custom, "CDDCCCDDDCCADDDCCA"},
      {"wrong widths", wrongWidths.Serialize(), R::Custom, "AAAAAADAAAAAAAAAAA"},
  };
  for (const auto& c : cases) {
    const R r = ReadRCAccessControlFromCommand(c.bytes);
    EXPECT_EQ(r.GetType(), c.type) << c.name;
    EXPECT_EQ(Letters(r), c.letters) << c.name;
  }
}

}  // namespace
}  // namespace ksclientbase
