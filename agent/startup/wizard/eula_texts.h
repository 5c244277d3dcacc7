#pragma once

// Numbers of the language texts of the EULA dialogue (the wording lives in
// the language resource files).

#include <cstdint>

namespace ksviewlayer::ConfigurationWizard::EulaTexts {

inline constexpr std::int32_t kYesWord = 1582;
inline constexpr std::int32_t kNoWord = 1583;
inline constexpr std::int32_t kIntroduction = 5073;
inline constexpr std::int32_t kFirstQuestion = 5074;
// "%1%" the yes word, "%2%" the no word.
inline constexpr std::int32_t kAcceptQuestion = 1566;
inline constexpr std::int32_t kConfirmQuestion = 1589;
inline constexpr std::int32_t kConfirmations[] = {4804, 4806, 4809};
inline constexpr std::int32_t kAlreadyAccepted = 1617;
// "%1%" the agreement file's path.
inline constexpr std::int32_t kAgreementFileNote = 5129;
// "%1%", "%2%", "%3%": texts 5297, 5298, 4914.
inline constexpr std::int32_t kAgreementMissing = 5339;
inline constexpr std::int32_t kAgreementMissingParts[] = {5297, 5298, 4914};
inline constexpr std::int32_t kResourceTexts[] = {3992, 3993, 3994};

}  // namespace ksviewlayer::ConfigurationWizard::EulaTexts
