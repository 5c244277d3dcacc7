#pragma once

// The process-wide application type and the switches derived from it.
//
// The code base serves several applications; the start-up code stores the
// code of the one it runs in (29, the agent) before any other code reads it
// and before any thread starts. From then on every predicate below has one
// fixed answer. Codes other than 0 and 29 belong to applications this system
// never builds; the predicates still answer for them so that shared code
// behaves the same wherever it runs.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kssettings {
class ISettings;
}

namespace ksclientbase {

inline constexpr std::int32_t kApplicationTypeUnknown = 0;
inline constexpr std::int32_t kApplicationTypeAgent = 29;

// Stores the code. A later 0 never wipes out a code that is already stored.
void SetApplicationType(std::int32_t code);
// 0 until a code is stored.
std::int32_t GetApplicationType();
bool IsApplicationTypeSet();
// "Unknown" for 0, "Vornick" for the agent, empty for codes without a name.
std::wstring GetApplicationTypeShortName();

// Forgets the stored code, so that tests can start from "never set".
void ResetApplicationTypeForTesting();

// 1 for 2 and 3, 2 for 5, 3 for 26, 4 for 25, else 0.
int ApplicationTypeCategory();
// 1, 4, 12, 24 in this order.
std::vector<std::int32_t> GetApplicationTypesGroupI();

// Simple sets: true exactly for the codes in the name.
bool IsApplicationTypeIn_1_5_6_24();
bool IsApplicationTypeIn_4_12_27();
bool IsApplicationTypeIn_3_12_24();
bool IsApplicationTypeIn_1_4_12_24_26_28_29();
bool IsApplicationTypeIn_2_3_5_6();
bool IsApplicationTypeIn_21_23_25_27();
bool IsApplicationTypeIn_2_3();
bool IsApplicationTypeIn_21_27();
bool IsApplicationType5();
bool IsApplicationType21();
bool IsApplicationType23();
bool IsApplicationType25();
bool IsApplicationType26();
bool IsApplicationType27();
bool IsApplicationType28();
bool IsApplicationType29();
bool IsApplicationType33();
bool IsApplicationType34();
bool IsApplicationType35();
bool IsApplicationType39();

// Compound sets.
// Every code except 2, 3, 28.
bool IsApplicationTypeNotGroupB();
// Every code except 2, 3, 25, 28, 34, 35.
bool IsApplicationTypeGroupD();
// 1, 5, 6, 23, 24, 29, 39.
bool IsApplicationTypeGroupE();
bool IsApplicationTypeGroupDOrE();
// 21, 25, 27, 29, 34, 35.
bool IsApplicationTypeGroupC();
// 1, 4, 5, 6, 12, 24, 27, 29.
bool IsApplicationTypeGroupF();
// Group F and 39.
bool IsApplicationTypeGroupG();
// 1, 4, 5, 6, 12, 23, 24, 27, 29, 39.
bool IsApplicationTypeAnyOfGroupA();
// 1, 2, 3, 4, 5, 6, 12, 24, 27, 39.
bool IsApplicationTypeGroupH();
bool IsApplicationTypeNot27();

// Fixed build decisions. They carry no state; each consumer documents which
// of the two it asks.
constexpr bool BuildPredicateTrue() { return true; }
constexpr bool BuildPredicateFalse() { return false; }

// The feature mask this device announces to its partners: the first mask of
// the supported feature set adjusted by the online-state, chat and managed
// device settings.
std::uint32_t GetOwnBuddyFeatureMask(kssettings::ISettings& settings);
// The same adjustment of a given first mask, with the settings read through
// getBool (key -> value).
std::uint32_t AdjustOwnBuddyFeatureMask(std::uint32_t firstMask,
                                        const std::function<bool(const std::wstring&)>& getBool);
// The second mask of the supported feature set without the bits that this
// build never offers to partners. The flag makes no difference in this build.
std::uint32_t GetBuddyFeatureMaskFor(bool flag);

}  // namespace ksclientbase
