#include "base/build_version.h"

#include "base/string_conversion.h"

#include <tuple>

namespace ksversion {

BuildVersion::BuildVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t build,
                           std::wstring text, std::string narrowText, std::wstring secondText)
    : m_Major(major),
      m_Minor(minor),
      m_Build(build),
      m_Text(std::move(text)),
      m_NarrowText(std::move(narrowText)),
      m_SecondText(std::move(secondText)) {}

bool BuildVersion::IsLessThan(const BuildVersion& other) const {
  return std::tie(m_Major, m_Minor, m_Build) < std::tie(other.m_Major, other.m_Minor, other.m_Build);
}

std::string BuildVersion::ToString() const {
  return std::to_string(m_Major) + "." + std::to_string(m_Minor) + "." + std::to_string(m_Build);
}

std::wstring BuildVersion::GetNarrowTextWide() const {
  return ksstd::Utf8ToWideChecked(m_NarrowText, false);
}

ProgramVersionNumbers GetProgramVersionNumbers() {
  return {KS_VERSION_MAJOR, KS_VERSION_MINOR, KS_VERSION_BUILD};
}

std::wstring GetBuildDate() { return L"" __DATE__ " " __TIME__; }

}  // namespace ksversion
