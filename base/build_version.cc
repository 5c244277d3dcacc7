#include "base/build_version.h"

#include "base/string_conversion.h"

#include <limits>
#include <optional>
#include <tuple>

namespace ksversion {

namespace {

bool IsDecimalDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// One "+" or "-", then decimal digits only, the digits' value within 32 bits.
std::optional<std::uint32_t> ParseNumberPiece(std::wstring_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == L'+' || piece.front() == L'-')) {
    negative = piece.front() == L'-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (wchar_t c : piece) {
    if (!IsDecimalDigit(c)) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
  }
  const auto number = static_cast<std::uint32_t>(value);
  return negative ? static_cast<std::uint32_t>(0u - number) : number;
}

}  // namespace

BuildVersion::BuildVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::wstring tag,
                           std::string revision, std::wstring productShortName)
    : m_Major(major),
      m_Minor(minor),
      m_Build(build),
      m_Tag(std::move(tag)),
      m_Revision(std::move(revision)),
      m_ProductShortName(std::move(productShortName)) {}

bool BuildVersion::IsLessThan(const BuildVersion& other) const {
  return std::tie(m_Major, m_Minor, m_Build) < std::tie(other.m_Major, other.m_Minor, other.m_Build);
}

std::string BuildVersion::ToNumberString() const {
  return std::to_string(m_Major) + "." + std::to_string(m_Minor) + "." + std::to_string(m_Build);
}

std::wstring BuildVersion::ToString() const {
  return ksstd::Utf8ToWide(ToNumberString()) + m_Tag + L" " + m_ProductShortName;
}

std::wstring BuildVersion::GetNarrowTextWide() const { return ksstd::Utf8ToWideChecked(m_Revision, false); }

VersionString::VersionString(const std::wstring& text) : m_Text(text) {
  std::size_t begin = 0;
  while (begin < text.size() && !IsDecimalDigit(text[begin])) {
    ++begin;
  }
  std::size_t end = text.size();
  while (end > begin && !IsDecimalDigit(text[end - 1])) {
    --end;
  }
  const std::wstring_view digits = std::wstring_view(text).substr(begin, end - begin);
  if (digits.empty()) {
    return;
  }

  // Pieces after the third are never looked at.
  std::size_t start = 0;
  for (int index = 0; index < 3; ++index) {
    const std::size_t dot = digits.find(L'.', start);
    const std::wstring_view piece =
        digits.substr(start, dot == std::wstring_view::npos ? std::wstring_view::npos : dot - start);
    if (const auto number = ParseNumberPiece(piece)) {
      if (index == 0) {
        SetMajor(*number);
      } else if (index == 1) {
        SetMinor(*number);
      } else {
        SetBuild(*number);
      }
    }
    if (dot == std::wstring_view::npos) {
      break;
    }
    start = dot + 1;
  }
}

const std::wstring& VersionString::GetText() {
  if (m_Text.empty()) {
    m_Text = ksstd::Utf8ToWide(ToNumberString());
  }
  return m_Text;
}

ProgramVersionNumbers GetProgramVersionNumbers() {
  return {KS_VERSION_MAJOR, KS_VERSION_MINOR, KS_VERSION_BUILD};
}

std::string GetProgramRevision() {
#ifdef KS_SOURCE_REVISION
  return KS_SOURCE_REVISION;
#else
  return {};
#endif
}

BuildVersion MakeProgramBuildVersion(std::wstring productShortName) {
  const ProgramVersionNumbers numbers = GetProgramVersionNumbers();
  return BuildVersion(numbers.major, numbers.minor, numbers.build, L"", GetProgramRevision(),
                      std::move(productShortName));
}

std::wstring GetBuildDate() { return L"" __DATE__ " " __TIME__; }

}  // namespace ksversion
