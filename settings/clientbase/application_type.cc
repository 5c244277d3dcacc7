#include "settings/clientbase/application_type.h"

#include "settings/clientbase/supported_feature_set.h"
#include "settings/core/settings_interfaces.h"

#include <atomic>
#include <initializer_list>

namespace ksclientbase {

namespace {

// No code is stored while this holds kNoCode. An atomic rather than a plain
// value: the code is meant to be set once before threads start, but a late
// set must not be a data race.
constexpr std::int64_t kNoCode = -1;
std::atomic<std::int64_t> g_ApplicationType{kNoCode};

constexpr std::uint32_t MaskOf(std::initializer_list<int> codes) {
  std::uint32_t mask = 0;
  for (int code : codes) {
    mask |= std::uint32_t{1} << code;
  }
  return mask;
}

// Codes outside 0..31 have no bit; they must not wrap into one.
bool InMask(std::uint32_t mask) {
  const std::int32_t code = GetApplicationType();
  return code >= 0 && code < 32 && (mask & (std::uint32_t{1} << code)) != 0;
}

bool Is(std::int32_t code) { return GetApplicationType() == code; }

}  // namespace

void SetApplicationType(std::int32_t code) {
  if (code == kApplicationTypeUnknown && IsApplicationTypeSet()) {
    return;
  }
  g_ApplicationType.store(code);
}

std::int32_t GetApplicationType() {
  const std::int64_t stored = g_ApplicationType.load();
  return stored == kNoCode ? kApplicationTypeUnknown : static_cast<std::int32_t>(stored);
}

bool IsApplicationTypeSet() { return g_ApplicationType.load() != kNoCode; }

std::wstring GetApplicationTypeShortName() {
  switch (GetApplicationType()) {
    case kApplicationTypeUnknown:
      return L"Unknown";
    case kApplicationTypeAgent:
      return L"Vornick";
    default:
      return {};
  }
}

void ResetApplicationTypeForTesting() { g_ApplicationType.store(kNoCode); }

int ApplicationTypeCategory() {
  if (IsApplicationTypeIn_2_3()) {
    return 1;
  }
  if (IsApplicationType5()) {
    return 2;
  }
  if (IsApplicationType26()) {
    return 3;
  }
  if (IsApplicationType25()) {
    return 4;
  }
  return 0;
}

std::vector<std::int32_t> GetApplicationTypesGroupI() { return {1, 4, 12, 24}; }

bool IsApplicationTypeIn_1_5_6_24() { return InMask(MaskOf({1, 5, 6, 24})); }
bool IsApplicationTypeIn_4_12_27() { return InMask(MaskOf({4, 12, 27})); }
bool IsApplicationTypeIn_3_12_24() { return InMask(MaskOf({3, 12, 24})); }
bool IsApplicationTypeIn_1_4_12_24_26_28_29() { return InMask(MaskOf({1, 4, 12, 24, 26, 28, 29})); }
bool IsApplicationTypeIn_2_3_5_6() { return InMask(MaskOf({2, 3, 5, 6})); }
bool IsApplicationTypeIn_21_23_25_27() { return InMask(MaskOf({21, 23, 25, 27})); }
bool IsApplicationTypeIn_2_3() { return InMask(MaskOf({2, 3})); }
bool IsApplicationTypeIn_21_27() { return InMask(MaskOf({21, 27})); }
bool IsApplicationType5() { return Is(5); }
bool IsApplicationType21() { return Is(21); }
bool IsApplicationType23() { return Is(23); }
bool IsApplicationType25() { return Is(25); }
bool IsApplicationType26() { return Is(26); }
bool IsApplicationType27() { return Is(27); }
bool IsApplicationType28() { return Is(28); }
bool IsApplicationType29() { return Is(29); }
bool IsApplicationType33() { return Is(33); }
bool IsApplicationType34() { return Is(34); }
bool IsApplicationType35() { return Is(35); }
bool IsApplicationType39() { return Is(39); }

bool IsApplicationTypeNotGroupB() { return !IsApplicationTypeIn_2_3() && !IsApplicationType28(); }

bool IsApplicationTypeGroupD() {
  return IsApplicationTypeNotGroupB() && !IsApplicationType34() && !IsApplicationType35() &&
         !IsApplicationType25();
}

bool IsApplicationTypeGroupE() {
  return IsApplicationTypeIn_1_5_6_24() || IsApplicationType23() || IsApplicationType29() ||
         IsApplicationType39();
}

bool IsApplicationTypeGroupDOrE() { return IsApplicationTypeGroupE() || IsApplicationTypeGroupD(); }

bool IsApplicationTypeGroupC() {
  return IsApplicationTypeIn_21_27() || IsApplicationType25() || IsApplicationType29() ||
         IsApplicationType34() || IsApplicationType35();
}

bool IsApplicationTypeGroupF() {
  return IsApplicationTypeIn_4_12_27() || IsApplicationTypeIn_1_5_6_24() || IsApplicationType29();
}

bool IsApplicationTypeGroupG() { return IsApplicationTypeGroupF() || IsApplicationType39(); }

bool IsApplicationTypeAnyOfGroupA() {
  return IsApplicationTypeIn_4_12_27() || IsApplicationTypeIn_1_5_6_24() || IsApplicationType27() ||
         IsApplicationType29() || IsApplicationType23() || IsApplicationType39();
}

bool IsApplicationTypeGroupH() {
  return IsApplicationTypeIn_1_5_6_24() || IsApplicationTypeIn_4_12_27() || IsApplicationTypeIn_2_3() ||
         IsApplicationType39();
}

bool IsApplicationTypeNot27() { return !IsApplicationType27(); }

std::uint32_t AdjustOwnBuddyFeatureMask(std::uint32_t firstMask,
                                        const std::function<bool(const std::wstring&)>& getBool) {
  constexpr std::uint32_t kHideOnlineState = 0x100000;
  constexpr std::uint32_t kChatToThisMachine = 0x40;
  constexpr std::uint32_t kManagementCapable = 0x2000000;
  constexpr std::uint32_t kManagedDevice = 0x8000000;

  std::uint32_t mask = firstMask;
  if (getBool(L"HideOnlineStateOfKS")) {
    mask |= kHideOnlineState;
  }
  if (!getBool(L"ChatToThisMachine")) {
    mask &= ~kChatToThisMachine;
  }
  if ((mask & kManagementCapable) != 0 && (getBool(L"IsManagedDevice") || getBool(L"IsManagedDeviceV2"))) {
    mask |= kManagedDevice;
  }
  return mask;
}

std::uint32_t GetOwnBuddyFeatureMask(kssettings::ISettings& settings) {
  return AdjustOwnBuddyFeatureMask(GetSupportedFeatureSet().GetFirstMask(),
                                   [&settings](const std::wstring& key) { return settings.GetBool(key); });
}

std::uint32_t GetBuddyFeatureMaskFor(bool /*flag*/) {
  // Second-mask bits 1, 14, 16, 25 and 26 are never offered to partners.
  constexpr std::uint32_t kWithheld = (1u << 1) | (1u << 14) | (1u << 16) | (1u << 25) | (1u << 26);
  return GetSupportedFeatureSet().GetSecondMask() & ~kWithheld;
}

}  // namespace ksclientbase
